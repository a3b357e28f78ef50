// The one rule for the events that cross between a block and a plug-in of any format.
#include <gtest/gtest.h>

#include <limits>

#include "realtime/event_ranges.h"

namespace orvane {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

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
  EXPECT_EQ(checked_event(Event::note_on(9, 1, 60, 0.5f), 0), Event::note_on(0, 1, 60, 0.5f))
      << "an empty block puts everything at its start";
}

TEST(CheckedEvent, plugin_numbers_outside_a_byte_are_refused_not_wrapped) {
  EXPECT_EQ(event_byte(60), 60);
  EXPECT_EQ(event_byte(-1), 255);
  EXPECT_EQ(event_byte(316), 255) << "316 would wrap to key 60";
  EXPECT_EQ(checked_event(Event::note_on(0, event_byte(-1), event_byte(316), 1.0f), 64),
            std::nullopt);
}

}  // namespace
}  // namespace orvane
