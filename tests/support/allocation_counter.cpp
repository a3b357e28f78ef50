/*
 * Replaces every global operator new and delete, so that each allocation passes through one
 * counting function before reaching malloc or aligned_alloc, and each delete form releases with
 * free. Two counts are kept. One is a per-thread counter that grows only while that thread is
 * armed. The other is a process-wide atomic count of allocations made by threads whose kernel name
 * begins with a registered prefix. AllocationCounter arms its thread and snapshots the counter on
 * construction, then restores the previous armed state on destruction, so nested counters each
 * report their own difference.
 */
#include "support/allocation_counter.h"

#include <sys/prctl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Per thread, so arming one thread leaves allocations made on other threads uncounted.
thread_local bool ARMED = false;
// Never reset; counters read differences from it, so it only grows.
thread_local std::size_t COUNT = 0;
// Null until count_threads_named is called, and while null count_if_named returns at once.
std::atomic<const char*> NAME_PREFIX{nullptr};
std::atomic<std::size_t> NAMED_COUNT{0};

void count_if_named() {
  const char* prefix = NAME_PREFIX.load(std::memory_order_relaxed);
  if (prefix == nullptr) return;
  // Zero-filled and longer than the 16 bytes PR_GET_NAME writes, so the name is always terminated.
  char name[17] = {};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  // Compares only the prefix's length, so the prefix "rt" matches both "rt" and "rt-worker".
  if (std::strncmp(name, prefix, std::strlen(prefix)) == 0) {
    NAMED_COUNT.fetch_add(1, std::memory_order_relaxed);
  }
}

void* allocate(std::size_t size, std::size_t alignment) {
  // Counted before allocating, so an allocation that throws bad_alloc is still counted.
  if (ARMED) ++COUNT;
  count_if_named();
  // malloc(0) may return null, which the check below would turn into bad_alloc.
  if (size == 0) size = 1;
  // aligned_alloc needs a size that is a multiple of the alignment, so the size is rounded up:
  // size 100 at alignment 64 gives (163 / 64) * 64 = 128. Plain new passes 0 and goes to malloc.
  void* p = alignment > alignof(std::max_align_t)
                ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                : std::malloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size, 0);
}
void* operator new[](std::size_t size) {
  return allocate(size, 0);
}
void* operator new(std::size_t size, std::align_val_t a) {
  return allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return allocate(size, static_cast<std::size_t>(a));
}
// The nothrow forms too: left to the library (or a sanitizer's own), they would hand
// out memory that the replaced delete frees with a mismatching call.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // Counting is the same as for the throwing forms; only bad_alloc becomes nullptr.
  try {
    return allocate(size, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return allocate(size, static_cast<std::size_t>(a));
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return allocate(size, static_cast<std::size_t>(a));
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

namespace orvane::testing {

// Keeping the starting count and the prior armed state lets counters nest on one thread.
AllocationCounter::AllocationCounter() : start_(COUNT), previous_(ARMED) {
  ARMED = true;
}
AllocationCounter::~AllocationCounter() {
  // Restores rather than clears, so an enclosing counter stays armed.
  ARMED = previous_;
}
std::size_t AllocationCounter::count() const {
  // Includes allocations made while nested counters were alive.
  return COUNT - start_;
}

void count_threads_named(const char* prefix) {
  // The pointer itself is stored and read on every later allocation, hence the header's lifetime
  // rule.
  NAME_PREFIX.store(prefix, std::memory_order_relaxed);
}

std::size_t named_thread_allocations() {
  return NAMED_COUNT.load(std::memory_order_relaxed);
}

}  // namespace orvane::testing
