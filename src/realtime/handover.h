#pragma once
// Hands a value the main thread rebuilds (a parameter range list, a MIDI map) to one
// real-time reader without ever making the reader wait or lose its data. The main
// thread builds a whole new value and publishes it; the reader swaps it in under a
// try-lock when one is fresh, and while the lock is busy it keeps using the value it
// has. The value the reader swapped out is freed on the main thread, at the next
// `publish` or `collect`, so the reader never frees memory.
//
// Thread contract: `publish`, `collect` and `hold` belong to one main thread;
// `current` to one reader thread at a time (successive readers need a happens-before
// between them, as an audio pool's slot state gives). Destroy it where freeing is
// allowed, after the reader's last call.

#include <atomic>
#include <cassert>
#include <memory>
#include <mutex>
#include <utility>

namespace orvane {

template <class T>
class Handover {
 public:
  Handover() = default;
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;

  /// Main thread; takes the lock briefly, frees outside it. Makes `value` the newest:
  /// the reader takes it at its next `current`. An older value the reader never took,
  /// and one it retired, are freed here.
  void publish(std::unique_ptr<T> value) {
    std::unique_ptr<T> stale, retired;
    {
      std::lock_guard lock(mutex_);
      stale = std::exchange(pending_, std::move(value));
      retired = std::move(retired_);
      fresh_.store(pending_ != nullptr, std::memory_order_release);  // pairs with `current`
    }
  }

  /// Main thread. Frees the value the reader swapped out, if there is one.
  void collect() {
    std::unique_ptr<T> retired;
    std::lock_guard lock(mutex_);
    retired = std::move(retired_);
  }

  /// Reader thread; wait-free apart from a try-lock, no allocation, never frees. The
  /// newest published value when the lock is free, otherwise the value the reader
  /// already had; null only before anything was published.
  [[nodiscard]] const T* current() {
    if (!fresh_.load(std::memory_order_acquire)) return active_.get();
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return active_.get();
    if (pending_) {
      // Every swap needs a publish since the last one, and publishing empties
      // `retired_`: the reader never drops a value it would have to free.
      assert(!retired_ && "a retired value was not collected");
      retired_ = std::exchange(active_, std::move(pending_));
    }
    fresh_.store(false, std::memory_order_relaxed);
    return active_.get();
  }

  /// Main thread. Holds the lock as a publish in progress does: until the lock is
  /// released the reader keeps the value it has. For tests of the reader's side.
  [[nodiscard]] std::unique_lock<std::mutex> hold() { return std::unique_lock(mutex_); }

 private:
  std::mutex mutex_;
  std::unique_ptr<T> pending_;  // under mutex_: published, not yet taken
  std::unique_ptr<T> retired_;  // under mutex_: swapped out by the reader
  std::atomic<bool> fresh_{false};
  std::unique_ptr<T> active_;  // the reader's own
};

}  // namespace orvane
