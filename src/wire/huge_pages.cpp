#include "wire/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace orvane::platform {

void advise_huge_pages(void* data, std::size_t size) {
  constexpr std::uintptr_t kHugePage = 2 << 20;
  // Below this the few faults saved are not worth a system call.
  constexpr std::size_t kMinSize = 4 * kHugePage;
  if (data == nullptr || size < kMinSize) return;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (start + size) & ~(kHugePage - 1);
  if (last <= first) return;
#ifdef MADV_HUGEPAGE
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

}  // namespace orvane::platform
