/*
 * Converts Audio Unit parameter values between plain units, the normalized 0 to 1 range and
 * display text. `make_range` turns the bounds and flags a unit reports into a usable `Range`.
 * `to_normal` and `from_normal` map through the curve chosen by the display flag, and each curve
 * in one is undone by the same curve in the other. `value_text` and `text_value` check a
 * parameter's value strings first, then its boolean words, then numbers with unit suffixes.
 * `parse_number` is the number reader they share.
 */
#include "formats/au/params.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "wire/text.h"

namespace orvane::au {
namespace {

// e minus one, so the exponential curve sends 0 to 0 and 1 to 1 in both directions.
constexpr double kEMinusOne = 1.718281828459045;

// An infinite bound as the largest finite f32 of its sign; NaN stays NaN.
float finite_bound(float value) {
  constexpr float kLargest = std::numeric_limits<float>::max();
  if (std::isinf(value)) return value > 0 ? kLargest : -kLargest;
  return value;
}

// A value with 2, 1 or 0 decimals as its magnitude reaches 10 and 100.
std::string decimal(double value) {
  const double magnitude = std::fabs(value);
  // For example, 3.14159 gives "3.14", 42.51 gives "42.5" and 1234.6 gives "1235".
  const int places = magnitude < 10.0 ? 2 : magnitude < 100.0 ? 1 : 0;
  char text[64];
  const int length = std::snprintf(text, sizeof text, "%.*f", places, value);
  // snprintf returns the full length it needed. Very large values, such as 1e300 with no decimals,
  // outgrow the buffer, so the text is written again into a string with room for the terminator,
  // which is then dropped.
  if (length >= static_cast<int>(sizeof text)) {
    std::string long_text(static_cast<std::size_t>(length) + 1, '\0');
    std::snprintf(long_text.data(), long_text.size(), "%.*f", places, value);
    long_text.pop_back();
    return long_text;
  }
  return std::string(text, static_cast<std::size_t>(length));
}

std::string_view unit_suffix(const Param& param) {
  switch (param.param_unit) {
    case kAudioUnitParameterUnit_Percent:
    case kAudioUnitParameterUnit_EqualPowerCrossfade:
      return "%";
    case kAudioUnitParameterUnit_Seconds:
      return "s";
    case kAudioUnitParameterUnit_SampleFrames:
      return "smp";
    case kAudioUnitParameterUnit_Phase:
    case kAudioUnitParameterUnit_Degrees:
      return "\u00B0";
    case kAudioUnitParameterUnit_Rate:
      return "x";
    case kAudioUnitParameterUnit_Hertz:
      return "Hz";
    case kAudioUnitParameterUnit_Cents:
    case kAudioUnitParameterUnit_AbsoluteCents:
      return "ct";
    case kAudioUnitParameterUnit_RelativeSemiTones:
      return "st";
    case kAudioUnitParameterUnit_Decibels:
      return "dB";
    case kAudioUnitParameterUnit_Octaves:
      return "oct";
    case kAudioUnitParameterUnit_BPM:
      return "BPM";
    case kAudioUnitParameterUnit_Beats:
      return "beats";
    case kAudioUnitParameterUnit_Milliseconds:
      return "ms";
    case kAudioUnitParameterUnit_Ratio:
      return ":1";
    case kAudioUnitParameterUnit_CustomUnit:
      // The returned view refers to the parameter's own name, so it lives only as long as `param`.
      return param.unit_name;
    default:
      return {};
  }
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

}  // namespace

// Bounds are cleaned so later maths never sees NaN, infinity or min above max. A NaN min with max
// 5 gives 5..5, and min 10 with max 2 gives 10..10. Only the display bits of `flags` are kept, as
// the curve. Indexed and boolean units count as stepped.
Range make_range(std::uint32_t id, float min_value, float max_value, std::uint32_t flags,
                 std::uint32_t param_unit) {
  float lo = finite_bound(min_value);
  float hi = finite_bound(max_value);
  if (std::isnan(lo)) lo = std::isnan(hi) ? 0.0f : hi;
  if (std::isnan(hi) || hi < lo) hi = lo;
  return Range{id, lo, hi, flags & kAudioUnitParameterFlag_DisplayMask,
               param_unit == kAudioUnitParameterUnit_Indexed ||
                   param_unit == kAudioUnitParameterUnit_Boolean};
}

double to_normal(const Range& range, float plain) {
  const double lo = range.min;
  const double hi = range.max;
  const double d = hi - lo;
  // A zero-width range normalizes to 0, and this also avoids dividing by zero.
  if (!(d > 0.0)) return 0.0;
  const double x = std::isnan(plain) ? lo : std::clamp(static_cast<double>(plain), lo, hi);
  const double g = (x - lo) / d;
  // Stepped values are spread evenly, whatever curve flag they carry.
  if (range.stepped) return g;
  double normal;
  switch (range.curve) {
    case kAudioUnitParameterFlag_DisplaySquareRoot:
      normal = std::sqrt(g);
      break;
    case kAudioUnitParameterFlag_DisplaySquared:
      normal = g * g;
      break;
    case kAudioUnitParameterFlag_DisplayCubed:
      normal = g * g * g;
      break;
    case kAudioUnitParameterFlag_DisplayCubeRoot:
      normal = std::cbrt(g);
      break;
    case kAudioUnitParameterFlag_DisplayExponential:
      normal = (std::exp(g) - 1.0) / kEMinusOne;
      break;
    case kAudioUnitParameterFlag_DisplayLogarithmic:
      // Logarithmic needs a positive minimum and otherwise falls back to linear. For 20..20000 Hz,
      // about 632 Hz gives log(31.6)/log(1000), roughly 0.5.
      normal = lo > 0.0 ? std::log(x / lo) / std::log(hi / lo) : g;
      break;
    default:
      normal = g;
  }
  return clamp01(normal);
}

float from_normal(const Range& range, double normalized) {
  const double v = clamp01(normalized);
  const double lo = range.min;
  const double hi = range.max;
  const double d = hi - lo;
  // Stepped values are rounded to a whole number. With range 0..3 and v 0.5, 1.5 rounds away from
  // zero to 2.
  if (range.stepped) return static_cast<float>(std::round(lo + v * d));
  double plain;
  switch (range.curve) {
    case kAudioUnitParameterFlag_DisplaySquareRoot:
      plain = lo + d * v * v;
      break;
    case kAudioUnitParameterFlag_DisplaySquared:
      plain = lo + d * std::sqrt(v);
      break;
    case kAudioUnitParameterFlag_DisplayCubed:
      plain = lo + d * std::cbrt(v);
      break;
    case kAudioUnitParameterFlag_DisplayCubeRoot:
      plain = lo + d * v * v * v;
      break;
    case kAudioUnitParameterFlag_DisplayExponential:
      plain = lo + d * std::log(1.0 + v * kEMinusOne);
      break;
    case kAudioUnitParameterFlag_DisplayLogarithmic:
      // Same fallback as `to_normal`: linear unless lo is positive and below hi.
      plain = lo > 0.0 && hi > lo ? lo * std::pow(hi / lo, v) : lo + v * d;
      break;
    default:
      plain = lo + v * d;
  }
  // Rounding in the curves may step just past a bound; at the largest f32 that would
  // become infinite.
  return static_cast<float>(std::clamp(plain, lo, hi));
}

std::optional<std::uint32_t> steps(const Range& range) {
  if (!range.stepped) return std::nullopt;
  // The count is the span rounded, kept between 1 and the uint32 maximum. A stepped 0..0 range
  // reports 1 step.
  const double count = std::round(static_cast<double>(range.max) - range.min);
  return static_cast<std::uint32_t>(std::clamp(count, 1.0, 4294967295.0));
}

std::string value_text(const Param& param, float plain) {
  // The value string index is the plain value's offset from min, rounded, and never negative. With
  // min 1 and plain 3, the index is 2.
  const std::int64_t index =
      std::max<std::int64_t>(round_nearest(static_cast<double>(plain) - param.range.min), 0);
  if (static_cast<std::uint64_t>(index) < param.value_strings.size()) {
    return param.value_strings[static_cast<std::size_t>(index)];
  }
  if (param.param_unit == kAudioUnitParameterUnit_Boolean) return plain < 0.5f ? "Off" : "On";
  const double value = plain;
  // For example, 2500 Hz shows as "2.50 kHz".
  if (param.param_unit == kAudioUnitParameterUnit_Hertz && std::fabs(value) >= 1000.0) {
    return decimal(value / 1000.0) + " kHz";
  }
  const std::string_view suffix = unit_suffix(param);
  if (suffix.empty()) return decimal(value);
  // These suffixes attach without a space, as in "50.0%", while others get one, as in "3.00 dB".
  if (suffix == "%" || suffix == "x" || suffix == "\u00B0" || suffix == ":1") {
    return decimal(value) + std::string(suffix);
  }
  return decimal(value) + " " + std::string(suffix);
}

std::optional<double> text_value(const Param& param, std::string_view text) {
  // A match at index i stands for the plain value min + i, which is then normalized.
  for (std::size_t i = 0; i < param.value_strings.size(); ++i) {
    if (equals_ignoring_ascii_case(param.value_strings[i], text)) {
      return to_normal(param.range, static_cast<float>(param.range.min + static_cast<double>(i)));
    }
  }
  // Boolean words and numbers return 0 or 1 directly. A number at 0.5 or above counts as on.
  if (param.param_unit == kAudioUnitParameterUnit_Boolean) {
    const std::string word = ascii_lower(text);
    if (word == "on" || word == "yes" || word == "true") return 1.0;
    if (word == "off" || word == "no" || word == "false") return 0.0;
    const auto number = parse_number(text);
    if (!number) return std::nullopt;
    return *number >= 0.5 ? 1.0 : 0.0;
  }
  const auto number = parse_number(text);
  if (!number) return std::nullopt;
  return to_normal(param.range, static_cast<float>(*number));
}

// Reads an optional sign, then digits with at most one point, and ignores any trailing text except
// a leading k or K. For example, " -2.5 kHz" gives -2500, "3 dB" gives 3, and "." or "1.2.3" give
// nothing.
std::optional<double> parse_number(std::string_view text) {
  text = trim_white_space(text);
  std::size_t end = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    end = 1;
  }
  const std::size_t digits_begin = end;
  std::size_t points = 0;
  std::size_t digits = 0;
  while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) {
    if (text[end] == '.') {
      ++points;
    } else {
      ++digits;
    }
    ++end;
  }
  if (digits == 0 || points > 1) return std::nullopt;
  double number = 0.0;
  const char* first = text.data() + digits_begin;
  const char* last = text.data() + end;
  // Only the unsigned digits are parsed, and the sign is applied afterward.
  const auto [ptr, error] = std::from_chars(first, last, number, std::chars_format::fixed);
  if (error == std::errc::result_out_of_range) {
    // Too large, or so small that it is zero.
    const std::string_view whole = text.substr(digits_begin, end - digits_begin);
    // A non-zero digit before the point means the value was too large and becomes infinity.
    // Otherwise it underflowed to zero.
    const bool large =
        whole.substr(0, whole.find('.')).find_first_not_of('0') != std::string_view::npos;
    number = large ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (error != std::errc{} || ptr != last) {
    return std::nullopt;
  }
  if (negative) number = -number;
  const std::string_view after = trim_white_space(text.substr(end));
  // Only the first non-space character after the number is checked, so both "k" and "kHz" multiply
  // by 1000.
  if (!after.empty() && (after[0] == 'k' || after[0] == 'K')) number *= 1000.0;
  return number;
}

}  // namespace orvane::au
