#pragma once
// Normalized values (0..1) to and from a control's own values, and its value texts.
// One home for the mapping the adapter, the processor and the editor use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "formats/lv2/ports.h"

namespace orvane::lv2 {

/// The range of the bypass parameter the enabled port stands for: a switch, on (1)
/// bypassing the plug-in. Any thread.
[[nodiscard]] const ControlRange& bypass_range();

/// The range `port` shows as a parameter: its own, the bypass switch for the enabled
/// port, none for a port that is no parameter (audio, atom, the other designated
/// ports). Control outputs have theirs, as read-only parameters. Any thread.
[[nodiscard]] const ControlRange* parameter_range(const Port& port);

/// The value `port` holds for its parameter's plain value, and back. The same number
/// for every port but the enabled port, whose bypass parameter is its inverse: bypass
/// 1 is enabled 0, and any enabled value above 0 is bypass 0. Any thread; no allocation.
[[nodiscard]] float port_value(const Port& port, float plain);
[[nodiscard]] float parameter_value(const Port& port, float port_value);

/// The number of steps of a stepped control (a toggle, an integer range, an
/// enumeration: its scale points less one), or nothing for a continuous one.
/// Any thread.
[[nodiscard]] std::optional<std::uint32_t> steps_of(const ControlRange& range, double rate);

/// A control value for `normalized` (clamped to 0..1): stepped controls land on a step
/// (an enumeration on a scale point), logarithmic ones follow the ratio of the bounds.
/// Any thread; no allocation.
[[nodiscard]] float to_plain(const ControlRange& range, double rate, double normalized);

/// The normalized value of the control value `plain` (clamped into the range).
/// Any thread; no allocation.
[[nodiscard]] double to_normalized(const ControlRange& range, double rate, float plain);

/// The display text of `plain`: the scale point's label when it sits on one, "On" or
/// "Off" for a toggle, else the number followed by the unit. Main thread.
[[nodiscard]] std::string value_text(const ControlRange& range, float plain);

/// The control value a text stands for: a scale point label (any case), "on"/"off"
/// for a toggle, or a number optionally followed by the unit. Main thread.
[[nodiscard]] std::optional<float> parse_text(const ControlRange& range, std::string_view text);

}  // namespace orvane::lv2
