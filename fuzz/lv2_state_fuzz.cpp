// Fuzz target: reading an LV2 state of our own format from any bytes. Beyond not
// crashing, a state that reads must write back to exactly the bytes it came from.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "formats/lv2/state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto state = orvane::lv2::decode_state(bytes);
  if (!state) return 0;
  const auto again = orvane::lv2::encode_state(*state);
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  return 0;
}
