#pragma once
// A bounded multi-producer multi-consumer queue. Any number of threads push and pop;
// both ends are lock-free and never allocate after construction. Each cell carries a
// sequence number that tells producers and consumers whose turn it is (the classic
// array-of-sequenced-cells design), so a slow thread never blocks another's progress
// on a different cell.

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace orvane {

template <class T>
class MpmcQueue {
  static_assert(std::is_nothrow_move_constructible_v<T>,
                "MpmcQueue moves values in and out without a way to report failure");

 public:
  /// Allocates room for `capacity` values. Any thread, before the queue is shared.
  explicit MpmcQueue(std::size_t capacity)
      : capacity_(capacity), cells_(std::make_unique<Cell[]>(capacity)) {
    assert(capacity > 0 && "a queue needs room for at least one value");
    for (std::size_t i = 0; i < capacity_; ++i)
      cells_[i].sequence.store(i, std::memory_order_relaxed);
  }
  MpmcQueue(const MpmcQueue&) = delete;
  MpmcQueue& operator=(const MpmcQueue&) = delete;
  ~MpmcQueue() {
    T discarded;
    while (try_pop(discarded)) {
    }
  }

  /// Any thread; lock-free, no allocation. False when the queue is full; `value` is
  /// then left untouched.
  [[nodiscard]] bool try_push(T&& value) { return emplace(std::move(value)); }
  [[nodiscard]] bool try_push(const T& value) { return emplace(T(value)); }

  /// Any thread; lock-free, no allocation. False when the queue is empty.
  [[nodiscard]] bool try_pop(T& out) {
    std::size_t pos = read_.load(std::memory_order_relaxed);
    while (true) {
      Cell& cell = cells_[pos % capacity_];
      // Pairs with the release store of the producer that filled this cell.
      const std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
      const auto diff =
          static_cast<std::ptrdiff_t>(sequence) - static_cast<std::ptrdiff_t>(pos + 1);
      if (diff == 0) {
        if (read_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          T* stored = std::launder(reinterpret_cast<T*>(cell.storage));
          out = std::move(*stored);
          stored->~T();
          // Hands the cell to the producer one lap later (its acquire load above).
          cell.sequence.store(pos + capacity_, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;
      } else {
        pos = read_.load(std::memory_order_relaxed);
      }
    }
  }

  /// How many values fit.
  [[nodiscard]] std::size_t capacity() const { return capacity_; }

  /// Any thread. How many values are queued: exact when nobody pushes or pops
  /// meanwhile, otherwise an estimate. A consumer that pops at most this many takes
  /// no more than was there when it looked.
  [[nodiscard]] std::size_t size() const {
    const std::size_t read = read_.load(std::memory_order_acquire);
    const std::size_t write = write_.load(std::memory_order_acquire);
    return write > read ? std::min(write - read, capacity_) : 0;
  }

 private:
  static constexpr std::size_t kCacheLine = 64;

  struct Cell {
    std::atomic<std::size_t> sequence{0};
    alignas(T) unsigned char storage[sizeof(T)];
  };

  template <class U>
  bool emplace(U&& value) {
    std::size_t pos = write_.load(std::memory_order_relaxed);
    while (true) {
      Cell& cell = cells_[pos % capacity_];
      // Pairs with the release store of the consumer that emptied this cell.
      const std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
      const auto diff = static_cast<std::ptrdiff_t>(sequence) - static_cast<std::ptrdiff_t>(pos);
      if (diff == 0) {
        if (write_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          new (cell.storage) T(std::forward<U>(value));
          cell.sequence.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;
      } else {
        pos = write_.load(std::memory_order_relaxed);
      }
    }
  }

  const std::size_t capacity_;
  std::unique_ptr<Cell[]> cells_;
  // Producers and consumers each hammer their own index: keep them on separate lines.
  alignas(kCacheLine) std::atomic<std::size_t> write_{0};
  alignas(kCacheLine) std::atomic<std::size_t> read_{0};
};

}  // namespace orvane
