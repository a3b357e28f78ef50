#pragma once
// Counts heap allocations, to prove that real-time code allocates nothing: those of the
// calling thread while a scope is armed, or those of threads with a given name prefix.
// Linking this file replaces every C++ `new` of the program it is linked into.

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

/// From now on, counts the allocations of every thread whose name starts with
/// `prefix` (a string that must outlive the program, at most 15 characters).
void count_threads_named(const char* prefix);
/// Allocations counted on threads named as given to `count_threads_named`.
[[nodiscard]] std::size_t named_thread_allocations();

}  // namespace orvane::testing
