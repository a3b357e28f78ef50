// The one rule for the events that cross between a block and a plug-in of any format.
#include <gtest/gtest.h>

#include <limits>

#include "realtime/event_ranges.h"

namespace orvane {
namespace {

// A velocity that is not a number comes back as 0 instead of being refused.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Every case is checked against a 64-frame block. Out-of-range velocities, parameter values and
// times are clamped: a velocity of 2 becomes 1, and time 500 becomes frame 63, the last one. A key
// past 127, a channel past 15, or MIDI whose first byte lacks the high status bit is refused with
// nullopt.
TEST(CheckedEvent, keeps_what_a_plugin_can_take_and_refuses_the_rest) {
  struct Case {
    const char* what;
    Event event;
    std::optional<Event> expected;
  };
  const Case cases[] = {
      {"a note as it is", Event::note_on(3, 15, 127, 0.5f), Event::note_on(3, 15, 127, 0.5f)},
      {"a key past 127", Event::note_on(3, 1, 200, 0.5f), std::nullopt},
      {"a channel past 15", Event::note_off(3, 16, 60, 0.5f), std::nullopt},
      {"an expression's key past 127", Event::expression(3, 1, 128, 0, 2.0f), std::nullopt},
      {"a tuning keeps its semitones", Event::expression(3, 1, 60, 0, 96.0f),
       Event::expression(3, 1, 60, 0, 96.0f)},
      {"velocities within 0..1", Event::note_on(3, 1, 60, 2.0f), Event::note_on(3, 1, 60, 1.0f)},
      {"a velocity that is not a number", Event::note_off(3, 1, 60, kNaN),
       Event::note_off(3, 1, 60, 0.0f)},
      {"MIDI data bytes as they are", Event::midi(3, 0x93, 0xBC, 0x80),
       Event::midi(3, 0x93, 0xBC, 0x80)},
      {"a MIDI message without a status byte", Event::midi(3, 0x40, 1, 2), std::nullopt},
      {"a parameter value within 0..1", Event::param_value(3, 9, 1.5),
       Event::param_value(3, 9, 1.0)},
      {"a time past the block", Event::note_on(500, 1, 60, 0.5f), Event::note_on(63, 1, 60, 0.5f)},
  };
  for (const Case& c : cases) EXPECT_EQ(checked_event(c.event, 64), c.expected) << c.what;
  // With 0 frames there is no last frame, so the time clamps to 0.
  EXPECT_EQ(checked_event(Event::note_on(9, 1, 60, 0.5f), 0), Event::note_on(0, 1, 60, 0.5f))
      << "an empty block puts everything at its start";
}

// event_byte turns a plug-in's int into a byte and gives 255 for anything outside 0..255. The
// checks then refuse 255 as a channel or key, where a plain cast would turn 316 into 60.
TEST(CheckedEvent, plugin_numbers_outside_a_byte_are_refused_not_wrapped) {
  EXPECT_EQ(event_byte(60), 60);
  EXPECT_EQ(event_byte(-1), 255);
  EXPECT_EQ(event_byte(316), 255) << "316 would wrap to key 60";
  EXPECT_EQ(checked_event(Event::note_on(0, event_byte(-1), event_byte(316), 1.0f), 64),
            std::nullopt);
}

// midi_message_of maps velocity 0.5 to 64. A note on never gets velocity 0, which would read as a
// note off, so 0 becomes 1. Data bytes keep their low 7 bits: 0xC7 becomes 0x47, and 0x80 becomes
// 0 and then 1.
TEST(CheckedEvent, midi_forms_going_in_and_coming_out) {
  struct In {
    const char* what;
    Event checked;
    std::optional<MidiMessage> expected;
  };
  const In ins[] = {
      {"a note on", Event::note_on(0, 2, 60, 0.5f), MidiMessage{0x92, 60, 64}},
      {"a note on of velocity 0 still sounds", Event::note_on(0, 2, 60, 0.0f),
       MidiMessage{0x92, 60, 1}},
      {"so does a MIDI one with velocity byte 0x80", Event::midi(0, 0x93, 60, 0x80),
       MidiMessage{0x93, 60, 1}},
      {"other data bytes read as 7 bits", Event::midi(0, 0xB0, 0xC7, 0x40),
       MidiMessage{0xB0, 0x47, 0x40}},
      {"pressure", Event::expression(0, 1, 60, 2, 1.0f), MidiMessage{0xD1, 127, 0}},
      {"a parameter value is no MIDI", Event::param_value(0, 3, 0.5), std::nullopt},
  };
  for (const In& c : ins) EXPECT_EQ(midi_message_of(c.checked), c.expected) << c.what;

  // plugin_midi_event reads bytes a plug-in wrote at frame 5. Velocity 0 turns a note on into a
  // note off, and a key byte with the high bit set is refused, not masked.
  struct Out {
    const char* what;
    MidiMessage written;
    std::optional<Event> expected;
  };
  const Out outs[] = {
      {"a note on", {0x91, 60, 127}, Event::note_on(5, 1, 60, 1.0f)},
      {"velocity 0 is a note off", {0x91, 60, 0}, Event::note_off(5, 1, 60, 0.0f)},
      {"key byte 0xBC is not key 60", {0x91, 0xBC, 100}, std::nullopt},
      {"nor in a note off", {0x81, 0xBC, 0}, std::nullopt},
      {"a controller as it is", {0xB1, 7, 100}, Event::midi(5, 0xB1, 7, 100)},
  };
  for (const Out& c : outs) {
    const Event event = plugin_midi_event(5, c.written.status, c.written.data1, c.written.data2);
    EXPECT_EQ(checked_event(event, 64), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace orvane
