/*
 * Builds Standard MIDI File bytes for the tests. Chunks carry a four-byte big-endian length and
 * event times are variable-length numbers, so a file is written as cat of a header chunk and track
 * chunks.
 */
#pragma once
// Standard MIDI Files written byte by byte for the tests.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace orvane::testing {

using Bytes = std::vector<std::uint8_t>;

inline void append_u32(Bytes& out, std::uint32_t v) {
  // Most significant byte first: 6 gives 00 00 00 06.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

/// A variable-length number.
inline Bytes vlq(std::uint32_t v) {
  // Seven bits a byte, with the low group last and each higher group put in front with its top bit
  // set. So 240 gives 0x81 0x70, and 0 gives a single 0x00.
  Bytes out{static_cast<std::uint8_t>(v & 0x7F)};
  while (v >>= 7) out.insert(out.begin(), static_cast<std::uint8_t>(0x80 | (v & 0x7F)));
  return out;
}

/// Concatenated byte groups.
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

/// A chunk with its length.
inline Bytes chunk(const char* id, const Bytes& body) {
  Bytes out(id, id + 4);
  append_u32(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A six-byte body holding format, track count and division, each big-endian.
inline Bytes header(std::uint16_t format, std::uint16_t tracks, std::uint16_t division) {
  return chunk("MThd",
               {static_cast<std::uint8_t>(format >> 8), static_cast<std::uint8_t>(format),
                static_cast<std::uint8_t>(tracks >> 8), static_cast<std::uint8_t>(tracks),
                static_cast<std::uint8_t>(division >> 8), static_cast<std::uint8_t>(division)});
}

inline Bytes tempo(std::uint32_t delta, std::uint32_t microseconds_per_quarter) {
  // Delta time, then meta type 0x51 of three bytes holding the tempo's lower 24 bits, high byte
  // first.
  return cat({vlq(delta),
              {0xFF, 0x51, 0x03, static_cast<std::uint8_t>(microseconds_per_quarter >> 16),
               static_cast<std::uint8_t>(microseconds_per_quarter >> 8),
               static_cast<std::uint8_t>(microseconds_per_quarter)}});
}

inline Bytes end_of_track() {
  return {0x00, 0xFF, 0x2F, 0x00};
}

}  // namespace orvane::testing
