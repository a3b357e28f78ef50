#pragma once
// Standard MIDI Files (format 0 and 1) read into the channel messages they play, in
// time order with their times in seconds: every track merged by time, tempo changes
// from any track applied to all, system-exclusive and other meta events skipped.
//
// Any bytes are safe to read: every length is checked against what is left, numbers
// have at most four bytes, and nothing is allocated beyond a small multiple of the
// input's size.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "wire/error.h"
#include "wire/midi.h"

namespace orvane::tool {

/// One channel message (status 0x80..0xEF, data bytes below 0x80) and when it plays.
struct MidiFileEvent {
  double seconds = 0.0;
  MidiMessage message;
};

/// The largest file `load_midi_file` reads.
inline constexpr std::size_t kMaxMidiFileSize = 16 * 1024 * 1024;

/// The events of a whole Standard MIDI File, sorted by time (events at the same time
/// in track order, then file order). Fails, saying where, on anything malformed.
/// Any thread.
[[nodiscard]] Result<std::vector<MidiFileEvent>> read_midi_file(
    std::span<const std::uint8_t> bytes);

/// Reads the regular file at `path` (at most kMaxMidiFileSize bytes) and its events.
[[nodiscard]] Result<std::vector<MidiFileEvent>> load_midi_file(const std::string& path);

}  // namespace orvane::tool
