#pragma once
// The one rule for the events that cross between a block and a plug-in of any format,
// going in and coming out: every format passes each event through `checked_event`.

#include <cstdint>
#include <optional>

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

}  // namespace orvane
