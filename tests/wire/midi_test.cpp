/*
 * Checks the MIDI conversions in wire/midi.h. Expression values become pitch-bend, controller 74
 * or channel-pressure messages. Note messages are decoded and built. Message lengths come from the
 * status byte. Each case compares a whole three-byte MidiMessage, so the status, the order of the
 * data bytes and any clamping are checked together.
 */
#include "wire/midi.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvane {
namespace {

TEST(Midi, ExpressionsBecomeChannelMessages) {
  struct Case {
    std::uint8_t channel, selector;
    float value;
    MidiMessage expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const Case& c : {
           // Bend is 14 bits, sent low seven bits first, with 8192 as centre and 48 semitones as
           // full scale. For example, 24 semitones gives 8192 + 4096 = 12288 = 0x3000, so the low
           // byte is 0x00 and the high byte is 0x60.
           Case{1, 0, 48.0f, {0xE1, 0x7F, 0x7F}},   // +48 semitones: the top of the bend
           Case{1, 0, -48.0f, {0xE1, 0x00, 0x00}},  // -48: the bottom
           Case{1, 0, 0.0f, {0xE1, 0x00, 0x40}},    // centre, 8192
           Case{1, 0, 96.0f, {0xE1, 0x7F, 0x7F}},   // beyond the range: clamped
           Case{1, 7, 24.0f, {0xE1, 0x00, 0x60}},   // other selectors tune: 12288
           Case{2, 0, nan, {0xE2, 0x00, 0x40}},     // not a number bends nothing
           Case{3, 1, 0.5f, {0xB3, 74, 64}},        // brightness: controller 74, 63.5 rounds up
           Case{3, 1, 2.0f, {0xB3, 74, 127}},
           Case{0x1F, 2, 1.0f, {0xDF, 127, 0}},  // pressure; the channel keeps 4 bits
           Case{0, 2, -1.0f, {0xD0, 0, 0}},
       }) {
    // The streamed channel, selector and value name the failing case, because every case reports
    // from this one line.
    EXPECT_EQ(midi_expression(c.channel, c.selector, c.value), c.expected)
        << int(c.channel) << " " << int(c.selector) << " " << c.value;
  }
}

TEST(Midi, NoteOnWithVelocityZeroIsANoteOff) {
  // 0x93 is a note-on on channel 3, and with velocity 0 it must read as a note-off.
  const auto off = decode_midi_note(0x93, 60, 0);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->on);
  EXPECT_EQ(off->channel, 3);
  // Key 0xBC shows that the high bit is masked off to give 0x3C, and velocity 127 maps to exactly
  // 1.0.
  const auto on = decode_midi_note(0x90, 0xBC, 127);
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->on);
  EXPECT_EQ(on->key, 0x3C);
  EXPECT_EQ(on->velocity, 1.0f);
  // 0xB0 is a controller status, so no note is decoded.
  EXPECT_FALSE(decode_midi_note(0xB0, 7, 100));
}

TEST(Midi, NotesBecomeMessagesWhoseNoteOnNeverReadsAsANoteOff) {
  EXPECT_EQ(midi_note_message(true, 3, 60, 0.5f), (MidiMessage{0x93, 60, 64}));
  // A velocity of 0 is raised to 1, because a note-on with velocity 0 would decode as a note-off;
  // on the line above, 0.5 gives 63.5, which rounds to 64.
  EXPECT_EQ(midi_note_message(true, 3, 60, 0.0f), (MidiMessage{0x93, 60, 1}));
  // Note-off keeps only four bits of channel 0x13 and seven bits of key 0xBC.
  EXPECT_EQ(midi_note_message(false, 0x13, 0xBC, 0.0f), (MidiMessage{0x83, 0x3C, 0}));
  // A velocity above 1.0 clamps to 127.
  EXPECT_EQ(midi_note_message(false, 0, 1, 2.0f), (MidiMessage{0x80, 1, 127}));
}

TEST(Midi, MessageLengthsFollowTheStatusByte) {
  struct Case {
    std::uint8_t status, length;
  };
  // Data bytes below 0x80 and the sysex bytes 0xF0 and 0xF7 give 0. Program change and channel
  // pressure give 2, the other channel messages give 3, and the system bytes have their own
  // counts.
  for (const Case& c : {Case{0x00, 0}, Case{0x7F, 0}, Case{0x80, 3}, Case{0x9F, 3},
                        Case{0xB0, 3}, Case{0xC5, 2}, Case{0xDF, 2}, Case{0xE0, 3},
                        Case{0xF0, 0}, Case{0xF1, 2}, Case{0xF2, 3}, Case{0xF3, 2},
                        Case{0xF6, 1}, Case{0xF7, 0}, Case{0xF8, 1}, Case{0xFF, 1}}) {
    EXPECT_EQ(midi_message_length(c.status), c.length) << std::hex << int(c.status);
  }
}

}  // namespace
}  // namespace orvane
