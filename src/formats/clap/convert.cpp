/*
 * Converts CLAP parameter values between normalized 0..1 and plain form, and finds a parameter's
 * range in an id-sorted table.
 */
#include "formats/clap/convert.h"

#include <algorithm>

#include "wire/text.h"

namespace orvane::clap {

double to_plain(const Range& range, double value) {
  const double plain = range.min + clamp01(value) * (range.max - range.min);
  // Stepped example: min 0, max 4, value 0.6 gives 2.4, which rounds to 2.
  return range.stepped ? static_cast<double>(round_nearest(plain)) : plain;
}

double to_normalized(const Range& range, double plain) {
  // A collapsed or inverted range, or NaN bounds that fail this comparison, yield 0 rather than a
  // division by zero.
  if (!(range.min < range.max)) return 0.0;
  return clamp01((plain - range.min) / (range.max - range.min));
}

const Range* find_range(std::span<const Range> sorted, clap_id id) {
  // lower_bound requires the table sorted by ascending id; an unsorted table can miss ids that are
  // present.
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), id,
                                   [](const Range& r, clap_id key) { return r.id < key; });
  return it != sorted.end() && it->id == id ? &*it : nullptr;
}

}  // namespace orvane::clap
