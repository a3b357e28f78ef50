/*
 * Applies the range rules to events crossing between blocks and plug-ins, and converts between
 * checked events and MIDI messages.
 */
#include "realtime/event_ranges.h"

#include <algorithm>

#include "wire/text.h"

namespace orvane {

std::optional<Event> checked_event(const Event& event, std::uint32_t frames) {
  Event checked = event;
  // Without the zero check, `frames - 1` would wrap to the largest value; in a 512-frame block a
  // time of 600 becomes 511.
  checked.time = frames == 0 ? 0 : std::min(event.time, frames - 1);
  switch (event.kind) {
    case EventKind::NoteOn:
    case EventKind::NoteOff:
      // A channel of 16 or above or a key of 128 or above, including 255 from `event_byte`,
      // refuses the event.
      if (event.b1 > 15 || event.b2 > 127) return std::nullopt;
      // Clamping brings velocity into 0..1 before any format reads it.
      checked.set_value_f32(static_cast<float>(clamp01(event.value_f32())));
      break;
    case EventKind::Expression:
      if (event.b1 > 15 || event.b2 > 127) return std::nullopt;
      break;
    case EventKind::Midi:
      // Data bytes stay as they are: a note on whose velocity byte is 0x80 is a note on
      // of velocity 0, told apart from a note off only by the eighth bit.
      if (event.b1 < 0x80) return std::nullopt;
      break;
    case EventKind::ParamValue:
      // Only the 64-bit value is clamped; parameter events need no channel or key check.
      checked.value64 = clamp01(event.value64);
      break;
  }
  return checked;
}

std::optional<MidiMessage> midi_message_of(const Event& checked) {
  switch (checked.kind) {
    case EventKind::NoteOn:
    case EventKind::NoteOff:
      return midi_note_message(checked.kind == EventKind::NoteOn, checked.b1, checked.b2,
                               checked.value_f32());
    case EventKind::Midi:
      // A MIDI event that decodes as a note is sent the same way as a note event.
      if (const auto note = decode_midi_note(checked.b1, checked.b2, checked.b3)) {
        return midi_note_message(note->on, note->channel, note->key, note->velocity);
      }
      // A controller value byte of 0x85 is sent as 0x05.
      return MidiMessage{checked.b1, static_cast<std::uint8_t>(checked.b2 & 0x7F),
                         static_cast<std::uint8_t>(checked.b3 & 0x7F)};
    case EventKind::Expression:
      return midi_expression(checked.b1, checked.b3, checked.value_f32());
    // A parameter value has no MIDI form, so none is returned.
    case EventKind::ParamValue:
      break;
  }
  return std::nullopt;
}

Event plugin_midi_event(std::uint32_t time, std::uint8_t status, std::uint8_t data1,
                        std::uint8_t data2) {
  const auto note = decode_midi_note(status, data1, data2);
  if (!note) return Event::midi(time, status, data1, data2);
  // A key byte of 0x85 becomes 255 here rather than key 5.
  const std::uint8_t key = data1 > 0x7F ? 255 : note->key;
  return note->on ? Event::note_on(time, note->channel, key, note->velocity)
                  : Event::note_off(time, note->channel, key, note->velocity);
}

}  // namespace orvane
