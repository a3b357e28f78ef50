#pragma once
// MIDI forms of notes and note expressions, one home for every format that speaks MIDI.

#include <cstdint>
#include <optional>

namespace orvane {

/// One three-byte MIDI channel message.
struct MidiMessage {
  std::uint8_t status = 0;
  std::uint8_t data1 = 0;
  std::uint8_t data2 = 0;

  bool operator==(const MidiMessage&) const = default;
};

/// A note on or off decoded from a MIDI message.
struct MidiNote {
  bool on = false;
  std::uint8_t channel = 0;
  std::uint8_t key = 0;
  float velocity = 0.0f;
};

/// 0x8n is a note off, and so is 0x9n with a second data byte of 0 (all eight bits);
/// any other 0x9n is a note on with velocity (data2 & 0x7F) / 127. None for the rest.
[[nodiscard]] std::optional<MidiNote> decode_midi_note(std::uint8_t status, std::uint8_t data1,
                                                       std::uint8_t data2);

/// The MIDI form of a note: 0x9n for a note on, with a velocity byte of at least 1
/// (a 0 would read as a note off), 0x8n for a note off; the velocity (clamped to 0..1)
/// scaled to 7 bits.
[[nodiscard]] MidiMessage midi_note_message(bool on, std::uint8_t channel, std::uint8_t key,
                                            float velocity);

/// The length of the short MIDI message a status byte starts (1 to 3), or 0 when it
/// starts none: a data byte, and system exclusive (0xF0, 0xF7) whose length is open.
[[nodiscard]] std::uint8_t midi_message_length(std::uint8_t status);

/// `value` (clamped to 0..1) scaled to a 7-bit MIDI value, rounded to nearest.
[[nodiscard]] std::uint8_t midi_7bit(double value);

/// The MIDI form of a note expression for an `Expression` selector: 2 pressure as
/// channel pressure, 1 brightness as controller 74, anything else a tuning in
/// semitones as pitch bend over +-48 semitones (a tuning that is not a number bends
/// nothing).
[[nodiscard]] MidiMessage midi_expression(std::uint8_t channel, std::uint8_t selector, float value);

}  // namespace orvane
