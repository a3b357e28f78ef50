#pragma once
// Counts heap allocations made on the calling thread while a scope is armed, to prove
// that real-time code allocates nothing. Covers every C++ `new` in the test binary.

#include <cstddef>

namespace orvane::testing {

/// Counts the allocations of the current thread for its lifetime.
class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  /// Allocations made on this thread since construction.
  [[nodiscard]] std::size_t count() const;

 private:
  std::size_t start_;
  bool previous_;
};

}  // namespace orvane::testing
