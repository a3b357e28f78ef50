#pragma once
// Between normalized values (0..1) and a CLAP parameter's plain range, and the
// records that carry parameter changes between the main and audio threads.

#include <cstdint>
#include <span>

#include "formats/clap/abi.h"

namespace orvane::clap {

/// The plain range of one parameter.
struct Range {
  double min = 0.0;
  double max = 0.0;
  clap_id id = 0;
  bool stepped = false;

  bool operator==(const Range&) const = default;
};

/// The plain value of normalized `value` (clamped to 0..1), rounded to the nearest
/// integer for a stepped range. Any thread; no allocation.
[[nodiscard]] double to_plain(const Range& range, double value);

/// (plain - min) / (max - min) clamped to 0..1, or 0 when min >= max. Any thread.
[[nodiscard]] double to_normalized(const Range& range, double plain);

/// Binary search in a table sorted by id; null when the id is absent. Any thread.
[[nodiscard]] const Range* find_range(std::span<const Range> sorted, clap_id id);

/// A main-thread parameter change on its way to the processor.
struct PluginParam {
  std::uint64_t sequence = 0;
  double plain = 0.0;
  clap_id id = 0;
};

/// A parameter change or gesture the plug-in reported while processing.
struct UiParam {
  enum class Kind : std::uint8_t { Value, Gesture };
  Kind kind = Kind::Value;
  bool begin = false;  // gestures: true at the start
  clap_id id = 0;
  double plain = 0.0;
};

}  // namespace orvane::clap
