/*
 * Builds the one error for an oversized saved state and grows state buffers in doubling steps
 * capped at a limit.
 */
#include "wire/state_limit.h"

#include <algorithm>
#include <string>

namespace orvane {

Error state_too_large() {
  return Error("the plug-in's state is larger than the " + std::to_string(kMaxStateBytes) +
                   " bytes the link can carry",
               ErrorKind::InvalidData);
}

void reserve_state(std::vector<std::uint8_t>& bytes, std::size_t size, std::size_t limit) {
  if (size <= bytes.capacity()) return;
  // Reserves at least size, doubling capacity but capping at limit: capacity 600, size 700 and
  // limit 1000 give min(1200, 1000) = 1000.
  bytes.reserve(std::min(std::max(size, 2 * bytes.capacity()), std::max(size, limit)));
}

}  // namespace orvane
