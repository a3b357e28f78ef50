/*
 * Converts LV2 control port values between the plain number a port holds, the normalized 0 to 1
 * value of a host parameter, and text. parameter_range picks the range that governs a port. Bypass
 * ports use a toggled range, with their value inverted by port_value and parameter_value. steps_of
 * decides whether a range is stepped, and both to_plain and to_normalized consult it, so the two
 * directions agree.
 */
#include "formats/lv2/convert.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "wire/text.h"

namespace orvane::lv2 {
namespace {

const ControlRange kBypassRange{.toggled = true};

bool enumerated(const ControlRange& range) {
  // The scale points serve as the set of values only with the enumeration flag and at least two
  // points; otherwise an enumeration falls back to integer steps.
  return range.enumeration && range.scale_points.size() >= 2;
}

bool sits_on(float value, float point) {
  // The tolerance is relative, 1e-6 of the point's magnitude, but never less than 1e-6 absolute.
  return std::fabs(value - point) <= 1e-6f * std::max(1.0f, std::fabs(point));
}

}  // namespace

const ControlRange& bypass_range() {
  return kBypassRange;
}

const ControlRange* parameter_range(const Port& port) {
  if (!port.is_control()) return nullptr;
  if (port.is_bypass()) return &bypass_range();
  // A control port with any designation other than None yields null.
  return port.designation == Designation::None ? &port.range : nullptr;
}

float port_value(const Port& port, float plain) {
  if (!port.is_bypass()) return plain;
  // Parameter and port run opposite ways: a parameter of 0.5 or more writes 0 to the port, and
  // anything below writes 1. parameter_value maps a positive port value back to 0.
  return plain >= 0.5f ? 0.0f : 1.0f;
}

float parameter_value(const Port& port, float port_value) {
  if (!port.is_bypass()) return port_value;
  return port_value > 0.0f ? 0.0f : 1.0f;
}

std::optional<std::uint32_t> steps_of(const ControlRange& range, double rate) {
  if (range.toggled) return 1;
  if (enumerated(range)) return static_cast<std::uint32_t>(range.scale_points.size() - 1);
  if (range.integer || range.enumeration) {
    const double span =
        std::round(range.scaled_maximum(rate)) - std::round(range.scaled_minimum(rate));
    // An integer range of 0 to 10 gives 10 steps. A rounded span below 1, or of a billion or more,
    // counts as continuous.
    if (span >= 1.0 && span < 1e9) return static_cast<std::uint32_t>(span);
  }
  return std::nullopt;
}

float to_plain(const ControlRange& range, double rate, double normalized) {
  const double n = clamp01(std::isnan(normalized) ? 0.0 : normalized);
  if (range.toggled) return n >= 0.5 ? 1.0f : 0.0f;
  if (enumerated(range)) {
    const auto last = range.scale_points.size() - 1;
    // With 3 points and n = 0.7, the index is round(1.4) = 1.
    return range
        .scale_points[static_cast<std::size_t>(round_nearest(n * static_cast<double>(last)))]
        .value;
  }
  const double lo = range.scaled_minimum(rate);
  const double hi = range.scaled_maximum(rate);
  if (const auto steps = steps_of(range, rate)) {
    // Stepped values start at the rounded minimum: lo 0 with 10 steps and n = 0.34 give 3.
    return static_cast<float>(std::round(lo) + static_cast<double>(round_nearest(n * *steps)));
  }
  // The log scale needs lo and hi nonzero and of the same sign. For 20 to 20000, n = 0.5 gives 20
  // x 1000^0.5, about 632.5.
  if (range.logarithmic && lo * hi > 0.0) return static_cast<float>(lo * std::pow(hi / lo, n));
  return static_cast<float>(lo + n * (hi - lo));
}

double to_normalized(const ControlRange& range, double rate, float plain) {
  if (std::isnan(plain)) return 0.0;
  if (range.toggled) return plain > 0.0f ? 1.0 : 0.0;
  if (enumerated(range)) {
    // The nearest scale point.
    const auto& points = range.scale_points;
    std::size_t best = 0;
    for (std::size_t i = 1; i < points.size(); ++i) {
      // The strict comparison keeps the earlier point on a tie.
      if (std::fabs(points[i].value - plain) < std::fabs(points[best].value - plain)) best = i;
    }
    return static_cast<double>(best) / static_cast<double>(points.size() - 1);
  }
  double lo = range.scaled_minimum(rate);
  double hi = range.scaled_maximum(rate);
  if (steps_of(range, rate)) {
    lo = std::round(lo);
    hi = std::round(hi);
  }
  // An empty or inverted range maps every value to 0, which also avoids dividing by zero below.
  if (!(hi > lo)) return 0.0;
  const double v = std::clamp<double>(plain, lo, hi);
  // Stepped ranges always normalize linearly, to match the steps of to_plain.
  if (range.logarithmic && lo * hi > 0.0 && !steps_of(range, rate)) {
    return clamp01(std::log(v / lo) / std::log(hi / lo));
  }
  return clamp01((v - lo) / (hi - lo));
}

std::string value_text(const ControlRange& range, float plain) {
  for (const ScalePoint& point : range.scale_points) {
    if (sits_on(plain, point.value) && !point.label.empty()) return point.label;
  }
  if (range.toggled) return plain > 0.0f ? "On" : "Off";
  char text[64];
  const double v = plain;
  // Whole-number text covers integer ranges and magnitudes from 1e4 below 1e15: 12345.6 shows as
  // "12346", and 0.0042 falls to the %.3g branch.
  if (range.integer || range.enumeration || (std::fabs(v) >= 1e4 && std::fabs(v) < 1e15)) {
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(round_nearest(v)));
  } else if (std::fabs(v) >= 100.0) {
    std::snprintf(text, sizeof text, "%.1f", v);
  } else if (std::fabs(v) >= 1.0 || v == 0.0 || !std::isfinite(v)) {
    std::snprintf(text, sizeof text, "%.2f", v);
  } else {
    std::snprintf(text, sizeof text, "%.3g", v);
  }
  std::string number = text;
  // A small negative value prints as "-0.00" and is shown as zero.
  if (number == "-0.00") number = "0.00";
  if (!range.unit.empty()) number += " " + range.unit;
  return number;
}

std::optional<float> parse_text(const ControlRange& range, std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  const std::string lower = unicode_lower(trimmed);
  for (const ScalePoint& point : range.scale_points) {
    if (unicode_lower(trim_white_space(point.label)) == lower) return point.value;
  }
  if (range.toggled) {
    if (lower == "on") return 1.0f;
    if (lower == "off") return 0.0f;
  }
  // strtod needs a terminated string, so the view is copied.
  const std::string copy(trimmed);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (end == copy.c_str() || !std::isfinite(value)) return std::nullopt;
  const std::string_view rest = trim_white_space(std::string_view(end));
  // Text after the number must be the unit, compared case-insensitively: with unit dB, "3 db"
  // parses and "3 x" does not.
  if (!rest.empty() && unicode_lower(rest) != unicode_lower(range.unit)) return std::nullopt;
  return static_cast<float>(value);
}

}  // namespace orvane::lv2
