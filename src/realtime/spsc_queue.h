#pragma once
// A bounded single-producer single-consumer ring buffer of trivially copyable values.
// One thread pushes, one thread pops; both ends are wait-free and never allocate
// after construction.

#include <atomic>
#include <cassert>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

namespace orvane {

template <class T>
class SpscQueue {
  static_assert(std::is_trivially_copyable_v<T>, "SpscQueue holds trivially copyable values");

 public:
  /// Allocates room for `capacity` values. Any thread, before the ends are in use.
  explicit SpscQueue(std::size_t capacity)
      : capacity_(capacity + 1), slots_(std::make_unique<T[]>(capacity + 1)) {
    assert(capacity > 0 && "a queue needs room for at least one value");
  }
  SpscQueue(const SpscQueue&) = delete;
  SpscQueue& operator=(const SpscQueue&) = delete;

  /// Producer thread; wait-free. False when the queue is full and `value` was dropped.
  [[nodiscard]] bool try_push(const T& value) {
    const std::size_t write = write_.load(std::memory_order_relaxed);
    const std::size_t next = write + 1 == capacity_ ? 0 : write + 1;
    // The cached read index saves a load of the consumer's cache line on most pushes.
    if (next == read_cache_) {
      read_cache_ = read_.load(std::memory_order_acquire);
      if (next == read_cache_) return false;
    }
    slots_[write] = value;
    write_.store(next, std::memory_order_release);  // pairs with the acquire in try_pop
    return true;
  }

  /// Consumer thread; wait-free. False when the queue is empty.
  [[nodiscard]] bool try_pop(T& out) {
    const std::size_t read = read_.load(std::memory_order_relaxed);
    if (read == write_cache_) {
      write_cache_ = write_.load(std::memory_order_acquire);
      if (read == write_cache_) return false;
    }
    out = slots_[read];
    read_.store(read + 1 == capacity_ ? 0 : read + 1, std::memory_order_release);
    return true;
  }

  /// How many values fit.
  [[nodiscard]] std::size_t capacity() const { return capacity_ - 1; }

 private:
  static constexpr std::size_t kCacheLine = 64;

  const std::size_t capacity_;  // one slot stays free to tell full from empty
  std::unique_ptr<T[]> slots_;
  alignas(kCacheLine) std::atomic<std::size_t> write_{0};
  std::size_t read_cache_ = 0;  // producer's copy of read_
  alignas(kCacheLine) std::atomic<std::size_t> read_{0};
  std::size_t write_cache_ = 0;  // consumer's copy of write_
};

}  // namespace orvane
