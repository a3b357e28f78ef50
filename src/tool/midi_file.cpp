/*
 * Parses format 0 and format 1 Standard MIDI Files into channel messages timed in seconds.
 * read_midi_file checks the header, derives tick timing from the division, and walks the chunks.
 * It gives each MTrk chunk to read_track through a Cursor, which bounds reads to that chunk and
 * reports absolute byte positions. Events from all tracks, tempo changes included, are merged by a
 * stable sort on tick. They are then timed in one pass that starts a new linear segment at each
 * tempo change. load_midi_file reads the file under a size limit and adds its path to any error.
 */
#include "tool/midi_file.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "tool/common.h"

namespace orvane::tool {
namespace {

constexpr std::uint8_t kMeta = 0xFF, kSysEx = 0xF0, kEscape = 0xF7;
constexpr std::uint8_t kEndOfTrack = 0x2F, kTempo = 0x51;
constexpr std::uint32_t kDefaultTempo = 500'000;  // microseconds per quarter note: 120 bpm

// One event of a track before the tracks are merged: a channel message, or a tempo.
struct TrackEvent {
  // Absolute tick within its track: the sum of the delta times so far.
  std::uint64_t tick;
  MidiMessage message;      // status 0 for a tempo change
  std::uint32_t tempo = 0;  // microseconds per quarter note
};

// Reads count bytes, most significant first, for count up to 4: {0x01, 0x02} gives 258.
std::uint32_t big_endian(const std::uint8_t* p, std::size_t count) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = (value << 8) | p[i];
  return value;
}

// Reads within one chunk, failing with the byte's position in the file.
class Cursor {
 public:
  // offset is where this chunk's bytes start in the file, so an error position is offset plus the
  // bytes read so far.
  Cursor(std::span<const std::uint8_t> bytes, std::size_t offset, std::string where)
      : bytes_(bytes), offset_(offset), where_(std::move(where)) {}

  [[nodiscard]] bool done() const { return at_ >= bytes_.size(); }
  [[nodiscard]] std::size_t left() const { return bytes_.size() - at_; }

  Result<std::uint8_t> byte() {
    if (done()) return error("ends in the middle of an event");
    return bytes_[at_++];
  }
  // A variable-length number: seven bits a byte, at most four bytes.
  Result<std::uint32_t> number() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const auto b = ORVANE_TRY(byte());
      value = (value << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) return value;
    }
    return error("has a variable-length number longer than four bytes");
  }
  Result<std::span<const std::uint8_t>> take(std::uint32_t count) {
    // The length is checked before at_ moves, so a bad length never reads past the chunk.
    if (count > left()) return error("has an event longer than its track");
    const auto taken = bytes_.subspan(at_, count);
    at_ += count;
    return taken;
  }
  std::unexpected<Error> error(const std::string& what) const {
    // The position given is that of the next unread byte.
    return fail(where_ + " " + what + " (byte " + std::to_string(offset_ + at_) + ")");
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t offset_;
  std::size_t at_ = 0;
  std::string where_;
};

Result<void> read_track(Cursor& in, std::vector<TrackEvent>& out) {
  std::uint64_t tick = 0;
  std::uint8_t running = 0;  // the running status; 0 when none
  while (!in.done()) {
    tick += ORVANE_TRY(in.number());
    std::uint8_t status = ORVANE_TRY(in.byte());
    std::optional<std::uint8_t> first;
    // A byte under 0x80 is the first data byte of a message that reuses the running status.
    // Without one, the track is malformed.
    if (status < 0x80) {
      if (running == 0) return in.error("has a data byte where an event should start");
      first = status;
      status = running;
    }
    if (status == kMeta) {
      const auto type = ORVANE_TRY(in.byte());
      const auto length = ORVANE_TRY(in.number());
      const auto body = ORVANE_TRY(in.take(length));
      // Meta and system exclusive events cancel running status, so a following data byte is an
      // error.
      running = 0;
      // End of track stops this track. Any bytes after it in the chunk are ignored.
      if (type == kEndOfTrack) return {};
      if (type == kTempo) {
        if (length != 3) return in.error("has a tempo event that is not three bytes");
        const auto tempo = big_endian(body.data(), 3);
        if (tempo == 0) return in.error("has a tempo of zero");
        // A tempo is stored with status 0, which marks it for the timing pass.
        out.push_back({tick, {}, tempo});
      }
      continue;
    }
    if (status == kSysEx || status == kEscape) {
      (void)ORVANE_TRY(in.take(ORVANE_TRY(in.number())));
      running = 0;
      continue;
    }
    if (status >= 0xF0) return in.error("has a system message a file cannot hold");
    running = status;
    // Program change (0xC0) and channel pressure (0xD0) carry one data byte, and every other
    // channel message carries two.
    const bool one_byte = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0;
    const std::uint8_t data1 = first ? *first : ORVANE_TRY(in.byte());
    const std::uint8_t data2 = one_byte ? 0 : ORVANE_TRY(in.byte());
    if (data1 >= 0x80 || data2 >= 0x80) return in.error("has a status byte among data bytes");
    // Only channel messages reach this point, so status 0 stays unique to tempo entries.
    out.push_back({tick, {status, data1, data2}});
  }
  return {};  // a track may end without its end-of-track event
}

}  // namespace

Result<std::vector<MidiFileEvent>> read_midi_file(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 14 || std::memcmp(bytes.data(), "MThd", 4) != 0) {
    return fail("not a MIDI file (no MThd header)");
  }
  const auto header_length = big_endian(bytes.data() + 4, 4);
  // The file is at least 14 bytes, so the format and division are readable, and the declared
  // header must fit in the file.
  if (header_length < 6 || header_length > bytes.size() - 8) {
    return fail("the MIDI file's header has a bad length");
  }
  const auto format = big_endian(bytes.data() + 8, 2);
  const auto division = big_endian(bytes.data() + 12, 2);
  if (format > 1) {
    return fail("MIDI file format " + std::to_string(format) +
                " is not supported (formats 0 and 1 are)");
  }
  // Seconds per tick: from the tempo for a musical division, fixed for a timecode one.
  double ticks_per_quarter = 0;
  std::optional<double> timecode_tick;
  // With the top bit clear, the division is ticks per quarter note, and seconds per tick depend on
  // the tempo.
  if ((division & 0x8000) == 0) {
    if (division == 0) return fail("the MIDI file has zero ticks per quarter note");
    ticks_per_quarter = division;
  } else {
    // The high byte is a negative frame rate: 0xE728 gives frames 25 and 40 ticks per frame, so
    // 1/1000 s per tick. A rate of 29 means 30000/1001 frames per second.
    const int frames = -static_cast<int>(static_cast<std::int8_t>(division >> 8));
    const auto per_frame = division & 0xFF;
    if ((frames != 24 && frames != 25 && frames != 29 && frames != 30) || per_frame == 0) {
      return fail("the MIDI file has a bad timecode division");
    }
    const double rate = frames == 29 ? 30000.0 / 1001.0 : frames;
    timecode_tick = 1.0 / (rate * per_frame);
  }

  // Each track's events, then all merged by tick, tracks in file order.
  std::vector<TrackEvent> events;
  std::size_t tracks = 0;
  for (std::size_t at = 8 + header_length; at < bytes.size();) {
    if (bytes.size() - at < 8) return fail("the MIDI file ends inside a chunk header");
    const auto length = big_endian(bytes.data() + at + 4, 4);
    // The chunk length is checked against the remaining bytes before the chunk is used.
    if (length > bytes.size() - at - 8) {
      return fail("the MIDI file is truncated: a chunk of " + std::to_string(length) +
                  " bytes at byte " + std::to_string(at) + " runs past its end");
    }
    if (std::memcmp(bytes.data() + at, "MTrk", 4) == 0) {
      ++tracks;
      // Tracks are numbered from 1, counting only MTrk chunks, for error messages.
      Cursor track(bytes.subspan(at + 8, length), at + 8, "track " + std::to_string(tracks));
      ORVANE_TRY_VOID(read_track(track, events));
    }
    at += 8 + length;  // other chunk types are skipped
  }
  if (tracks == 0) return fail("the MIDI file holds no track");
  // A stable sort keeps ties in track order, then file order. A tempo at the same tick as a note
  // cannot change that note's time, since only ticks after the segment start are scaled.
  std::stable_sort(events.begin(), events.end(),
                   [](const TrackEvent& a, const TrackEvent& b) { return a.tick < b.tick; });

  std::vector<MidiFileEvent> result;
  result.reserve(events.size());
  std::uint64_t segment_tick = 0;
  double segment_seconds = 0.0;
  double seconds_per_tick =
      timecode_tick ? *timecode_tick : kDefaultTempo / 1e6 / ticks_per_quarter;
  for (const auto& event : events) {
    const double seconds =
        segment_seconds + static_cast<double>(event.tick - segment_tick) * seconds_per_tick;
    if (event.message.status == 0) {
      // A timecode division fixes seconds per tick, so tempo events are dropped.
      if (timecode_tick) continue;
      segment_tick = event.tick;
      segment_seconds = seconds;
      // Later events are timed from this tick at the new rate, so earlier times are unchanged.
      seconds_per_tick = event.tempo / 1e6 / ticks_per_quarter;
      continue;
    }
    result.push_back({seconds, event.message});
  }
  return result;
}

Result<std::vector<MidiFileEvent>> load_midi_file(const std::string& path) {
  const auto bytes = ORVANE_TRY(read_regular_file(path, kMaxMidiFileSize, "a MIDI file"));
  // Parse errors are wrapped with the file's path. Read errors already name it.
  return ORVANE_TRY_CTX(read_midi_file(bytes), path);
}

}  // namespace orvane::tool
