/*
 * Converts notes and note expressions to three-byte MIDI messages, and MIDI note messages back to
 * notes. The high nibble of a status byte selects the message and the low nibble the channel.
 * Values are scaled between 0..1 and 7 bits, or 14 bits for pitch bend.
 */
#include "wire/midi.h"

#include <algorithm>
#include <cmath>

#include "wire/text.h"

namespace orvane {

std::optional<MidiNote> decode_midi_note(std::uint8_t status, std::uint8_t data1,
                                         std::uint8_t data2) {
  const std::uint8_t kind = status & 0xF0;
  if (kind != 0x80 && kind != 0x90) return std::nullopt;
  MidiNote note;
  // A 0x9n message with velocity 0 counts as a note off; the test looks at all eight bits of
  // data2.
  note.on = kind == 0x90 && data2 != 0;
  note.channel = status & 0x0F;
  note.key = data1 & 0x7F;
  // For example, a data2 of 64 gives a velocity of 64/127, about 0.504.
  note.velocity = static_cast<float>(data2 & 0x7F) / 127.0f;
  return note;
}

std::uint8_t midi_7bit(double value) {
  // Input is clamped first, so 1.5 gives 127. For example, 0.25 becomes 31.75, which rounds to 32.
  return static_cast<std::uint8_t>(round_nearest(clamp01(value) * 127.0));
}

MidiMessage midi_note_message(bool on, std::uint8_t channel, std::uint8_t key, float velocity) {
  const std::uint8_t v = midi_7bit(velocity);
  const auto ch = static_cast<std::uint8_t>(channel & 0x0F);
  if (on) return {static_cast<std::uint8_t>(0x90 | ch), static_cast<std::uint8_t>(key & 0x7F),
                  std::max<std::uint8_t>(v, 1)};
  return {static_cast<std::uint8_t>(0x80 | ch), static_cast<std::uint8_t>(key & 0x7F), v};
}

std::uint8_t midi_message_length(std::uint8_t status) {
  if (status < 0x80) return 0;
  // The mask matches 0xC0 to 0xDF: program change and channel pressure, which carry one data byte.
  if (status < 0xF0) return (status & 0xE0) == 0xC0 ? 2 : 3;  // 0xCn and 0xDn carry one byte
  switch (status) {
    case 0xF1:
    case 0xF3:
      return 2;
    case 0xF2:
      return 3;
    case 0xF0:
    case 0xF7:
      return 0;
    // 0xF4 to 0xFF, except 0xF7, stand alone as single-byte messages.
    default:
      return 1;
  }
}

MidiMessage midi_expression(std::uint8_t channel, std::uint8_t selector, float value) {
  const auto ch = static_cast<std::uint8_t>(channel & 0x0F);
  if (selector == 2) return {static_cast<std::uint8_t>(0xD0 | ch), midi_7bit(value), 0};
  if (selector == 1) return {static_cast<std::uint8_t>(0xB0 | ch), 74, midi_7bit(value)};
  // A tuning of 12 semitones gives 0.25 and then (1.25)*8192 = 10240, sent as data1 0 and data2
  // 80. A tuning of 48 gives 16384, which is clamped to 16383. NaN gives the centre value 8192.
  double bend = static_cast<double>(value) / 48.0;
  bend = std::isnan(bend) ? 0.0 : std::clamp(bend, -1.0, 1.0);
  const auto v = static_cast<std::uint16_t>(
      std::clamp<std::int64_t>(round_nearest((bend + 1.0) * 8192.0), 0, 16383));
  // The 14-bit bend value goes low 7 bits first, then high 7 bits.
  return {static_cast<std::uint8_t>(0xE0 | ch), static_cast<std::uint8_t>(v & 0x7F),
          static_cast<std::uint8_t>(v >> 7)};
}

}  // namespace orvane
