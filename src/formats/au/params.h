#pragma once
// Audio Unit parameters as this host keeps them: the range conversions between a
// unit's plain values and normalized values along its display curve, and the value
// texts with their units. Pure functions; the range conversions are real-time safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/plugin.h"
#include "platform/audio_toolbox.h"

namespace orvane::au {

/// What the conversions need of one parameter. The bounds are always finite numbers
/// with `min <= max` (see `make_range`).
struct Range {
  std::uint32_t id = 0;
  float min = 0.0f;
  float max = 0.0f;
  std::uint32_t curve = 0;  // flags & kAudioUnitParameterFlag_DisplayMask
  bool stepped = false;     // indexed or Boolean unit

  bool operator==(const Range&) const = default;
};

/// The range of a parameter as a unit describes it. Bounds that are not numbers are
/// made safe so that no conversion can produce a NaN: a NaN bound takes the other
/// bound's value (0 when both are NaN), an infinite bound becomes the largest finite
/// f32 of its sign, and a maximum below the minimum becomes the minimum (every value
/// then normalizes to 0 and denormalizes to the minimum).
[[nodiscard]] Range make_range(std::uint32_t id, float min_value, float max_value,
                               std::uint32_t flags, std::uint32_t unit);

/// A plain value as a normalized value in 0..1 along the range's curve; a NaN plain
/// value counts as the minimum. Any thread; no allocation.
[[nodiscard]] double to_normal(const Range& range, float plain);

/// A normalized value (clamped to 0..1, NaN as 0) as a plain value; stepped ranges
/// give whole steps. Any thread; no allocation.
[[nodiscard]] float from_normal(const Range& range, double normalized);

/// The step count of a stepped range (at least 1), absent for continuous ones.
[[nodiscard]] std::optional<std::uint32_t> steps(const Range& range);

/// One parameter as the adapter keeps it.
struct Param {
  ParamInfo info;
  std::string unit_name;                   // custom unit label, else empty
  std::vector<std::string> value_strings;  // names of an indexed parameter's values
  Range range;
  std::uint32_t flags = 0;
  std::uint32_t param_unit = 0;
};

/// The value text of a plain value, for everything but the unit's own texts: a value
/// name, "On"/"Off", or a number with the unit's suffix.
[[nodiscard]] std::string value_text(const Param& param, float plain);

/// The normalized value a (trimmed) text names, for everything but the unit's own
/// texts: a value name, a Boolean word, or a number.
[[nodiscard]] std::optional<double> text_value(const Param& param, std::string_view text);

/// The number at the start of a text: an optional sign, digits and at most one
/// decimal point; a following "k" (after optional white space) multiplies by 1000;
/// everything after is ignored ("2.5 kHz" is 2500).
[[nodiscard]] std::optional<double> parse_number(std::string_view text);

}  // namespace orvane::au
