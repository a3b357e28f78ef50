#pragma once
// The one rule for the events that cross between a block and a plug-in of any format,
// going in and coming out: every format passes each event through `checked_event`.

#include <cstdint>
#include <optional>

#include "wire/midi.h"
#include "wire/plugin.h"

namespace orvane {

/// `event` as it may cross in a block of `frames` frames; none when no plug-in can
/// take it. A note or an expression needs a channel below 16 and a key below 128, a
/// MIDI message a status byte with its high bit (each format reads its data bytes as 7
/// bits). The time becomes at most the block's last frame, a note's velocity and a
/// parameter value 0..1 (not a number: 0). Audio thread; no allocation.
[[nodiscard]] std::optional<Event> checked_event(const Event& event, std::uint32_t frames);

/// A plug-in's channel or key number as an event byte: one outside 0..255 becomes 255,
/// which `checked_event` refuses like any other out of range.
[[nodiscard]] constexpr std::uint8_t event_byte(std::int64_t number) {
  return number < 0 || number > 255 ? 255 : static_cast<std::uint8_t>(number);
}

/// The MIDI message a plug-in that takes MIDI receives for a checked event: a note, one
/// sent as a MIDI note message too, as `midi_note_message` makes it (so a note on keeps
/// sounding whatever its velocity byte), an expression as `midi_expression`, any other
/// message with its data bytes read as 7 bits; none for a parameter value. Audio
/// thread; no allocation.
[[nodiscard]] std::optional<MidiMessage> midi_message_of(const Event& checked);

/// A MIDI message a plug-in wrote, as the event to pass through `checked_event`: a note
/// on or off where it is one, else `Midi` with its bytes as they are. A key byte with
/// its eighth bit set becomes key 255, which `checked_event` refuses, never the key of
/// its low seven bits. Audio thread; no allocation.
[[nodiscard]] Event plugin_midi_event(std::uint32_t time, std::uint8_t status, std::uint8_t data1,
                                      std::uint8_t data2);

}  // namespace orvane
