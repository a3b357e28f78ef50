// Standard MIDI Files: tracks merged by time, tempo maps, running status, skipped
// system-exclusive and meta events, and hostile files refused with a reason.

#include "tool/midi_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smf.h"

namespace orvane::tool {
namespace {

using namespace orvane::testing;

// One event the reader must produce: its time in seconds from the start of the file, and its
// message.
struct Expected {
  double seconds;
  MidiMessage message;
};

// Reads the file and stops with the error chain if it was refused. Then it checks the event count
// and each event in order, allowing 1e-12 s on times and printing the index to locate a mismatch.
void expect_events(const Bytes& file, const std::vector<Expected>& expected) {
  const auto events = read_midi_file(file);
  ASSERT_TRUE(events) << events.error().chain();
  ASSERT_EQ(events->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR((*events)[i].seconds, expected[i].seconds, 1e-12) << i;
    EXPECT_EQ((*events)[i].message, expected[i].message) << i;
  }
}

TEST(MidiFile, TracksMergeByTimeUnderTheTempoMapOfAnyTrack) {
  // 480 ticks a quarter: 120 bpm (1/960 s a tick), then 60 bpm from tick 960 (1 s).
  const auto file =
      cat({header(1, 2, 480),
           chunk("MTrk", cat({tempo(0, 500'000), tempo(960, 1'000'000), end_of_track()})),
           chunk("MTrk", cat({
                             // A text meta event and a system-exclusive one.
                             {0x00, 0xFF, 0x01, 0x03, 'a', 'b', 'c'},
                             {0x00, 0xF0, 0x03, 0x7E, 0x7F, 0xF7},
                             vlq(240),
                             {0x90, 60, 100},
                             // Running status: a note-on of velocity 0.
                             vlq(240),
                             {60, 0},
                             vlq(720),
                             {0x80, 62, 64},
                             vlq(0),
                             {0xC0, 5},
                             vlq(240),
                             {0xE0, 0x00, 0x40},
                             end_of_track(),
                             // Bytes after the end of the track are ignored.
                             {0x00, 0x90},
                         })),
           chunk("XYZW", {1, 2, 3})});
  // The meta and system-exclusive events yield nothing, and the XYZW chunk is passed over. A
  // velocity-0 note-on stays a 0x90 message, and the two-byte program change reads with a zero
  // third byte.
  expect_events(file, {{0.25, {0x90, 60, 100}},
                       {0.5, {0x90, 60, 0}},
                       {1.0 + 240.0 / 480, {0x80, 62, 64}},
                       {1.5, {0xC0, 5, 0}},
                       {2.0, {0xE0, 0x00, 0x40}}});
}

// The high byte 0xE7 is -25 as a signed byte and the low byte is 40 ticks a frame, so 1000 ticks a
// second. The tempo event must not change that, and the delta of 500 lands at 0.5 s.
TEST(MidiFile, EventsAtOneTimeKeepTrackThenFileOrderAndATimecodeDivisionIgnoresTempo) {
  // 25 frames of 40 ticks a second: a millisecond a tick.
  const std::uint16_t timecode = static_cast<std::uint16_t>((0x100 - 25) << 8 | 40);
  const auto file =
      cat({header(1, 2, timecode), chunk("MTrk", cat({tempo(0, 1'000), vlq(500), {0x91, 1, 1}})),
           chunk("MTrk", cat({vlq(500), {0x92, 2, 2}, vlq(0), {0x93, 3, 3}}))});
  // All three events share 0.5 s: the first track's comes first, then the second track's in their
  // own order. The format-0 file has no tempo event, so its 96 ticks at 96 a quarter give 0.5 s,
  // one quarter at 120 bpm.
  expect_events(file, {{0.5, {0x91, 1, 1}}, {0.5, {0x92, 2, 2}}, {0.5, {0x93, 3, 3}}});
  // Format 0, a track without its end event.
  expect_events(cat({header(0, 1, 96), chunk("MTrk", cat({vlq(96), {0x90, 1, 1}}))}),
                {{0.5, {0x90, 1, 1}}});
}

TEST(MidiFile, HostileFilesAreRefusedWithAReason) {
  // Wraps a track body in a format-0, one-track, 96-tick file, so each case below changes only the
  // track's bytes.
  const auto track = [](const Bytes& body) { return cat({header(0, 1, 96), chunk("MTrk", body)}); };
  // The chunk still claims four bytes of body, but only two remain.
  auto truncated = track({0x00, 0x90, 60, 100});
  truncated.resize(truncated.size() - 2);
  // A track chunk whose length claims 0xFFFFFFF0 bytes, with a single byte behind it.
  auto huge = header(0, 1, 96);
  huge.insert(huge.end(), {'M', 'T', 'r', 'k', 0xFF, 0xFF, 0xFF, 0xF0, 0x00});
  struct Case {
    const char* name;
    Bytes file;
    const char* message;
  };
  // Each message is a fragment looked for in the error chain. For example, the long header claims
  // 0x7F000000 bytes but only eight follow, and 0xE700 is -25 frames with zero ticks a frame. The
  // sysex length 0x8F 0xFF 0xFF 0x7F is a legal four-byte number far beyond the track.
  const Case cases[] = {
      {"empty", {}, "not a MIDI file"},
      {"only a header id", {'M', 'T', 'h', 'd'}, "not a MIDI file"},
      {"header longer than the file", cat({{'M', 'T', 'h', 'd', 0x7F, 0, 0, 0}, Bytes(8)}),
       "header has a bad length"},
      {"format 2", cat({header(2, 1, 96), chunk("MTrk", end_of_track())}), "format 2"},
      {"no ticks", cat({header(0, 1, 0), chunk("MTrk", end_of_track())}), "zero ticks"},
      {"bad timecode", cat({header(0, 1, 0xE700), chunk("MTrk", end_of_track())}), "timecode"},
      {"no track", header(0, 1, 96), "no track"},
      {"truncated chunk", truncated, "truncated"},
      {"huge chunk length", huge, "truncated"},
      {"chunk header cut", cat({header(0, 1, 96), {'M', 'T', 'r'}}), "inside a chunk header"},
      {"five-byte number", track({0x81, 0x82, 0x83, 0x84, 0x05, 0x90, 1, 1}), "longer than four"},
      {"number cut", track({0x81}), "middle of an event"},
      {"data without status", track({0x00, 0x40, 0x40}), "data byte where an event"},
      {"event cut", track({0x00, 0x90, 0x40}), "middle of an event"},
      {"status among data", track({0x00, 0x90, 0x40, 0x90}), "status byte among data"},
      {"meta past the track", track({0x00, 0xFF, 0x01, 0x7F, 'a'}), "longer than its track"},
      {"huge sysex", track({0x00, 0xF0, 0x8F, 0xFF, 0xFF, 0x7F}), "longer than its track"},
      {"short tempo", track({0x00, 0xFF, 0x51, 0x02, 0x07, 0xA1}), "tempo event"},
      {"zero tempo", track({0x00, 0xFF, 0x51, 0x03, 0, 0, 0}), "tempo of zero"},
      {"system message", track({0x00, 0xF2, 0x00, 0x00}), "system message"},
      // Running status does not survive a meta event.
      {"running after meta", track({0x00, 0x90, 1, 1, 0x00, 0xFF, 0x01, 0x00, 0x00, 2, 2}),
       "data byte where an event"},
  };
  for (const auto& c : cases) {
    const auto events = read_midi_file(c.file);
    ASSERT_FALSE(events) << c.name;
    EXPECT_NE(events.error().chain().find(c.message), std::string::npos)
        << c.name << ": " << events.error().chain();
  }
}

}  // namespace
}  // namespace orvane::tool
