#pragma once
// An unbounded first-in first-out channel between threads. The receiver waits with a
// time-out and learns when every sender is gone and the queue is drained.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace orvane::bridge {

template <class T>
class UnboundedChannel {
 public:
  enum class Status { Received, TimedOut, Disconnected };

  /// Any thread. False when the receiver is gone (the value is dropped).
  bool send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_) return false;
      queue_.push_back(std::move(value));
      queued_.fetch_add(1, std::memory_order_release);
    }
    ready_.notify_one();
    return true;
  }

  /// Marks the sending side finished; the receiver drains what is queued and then
  /// sees `Disconnected`. Any thread.
  void close_sender() {
    {
      std::lock_guard lock(mutex_);
      sender_gone_ = true;
      queued_.fetch_add(1, std::memory_order_release);  // ends a spinning receiver's look
    }
    ready_.notify_all();
  }

  /// Marks the receiving side gone; later sends fail. Any thread.
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    taken_ += queue_.size();
    queue_.clear();
  }

  /// Receiver thread. Waits at most `timeout` for a value. For the first `spin` of it
  /// the receiver looks without sleeping, so a value sent meanwhile costs the sender
  /// no wake-up and the receiver no trip through the scheduler.
  Status receive(T& out, std::chrono::nanoseconds timeout,
                 std::chrono::nanoseconds spin = std::chrono::nanoseconds::zero()) {
    if (spin > std::chrono::nanoseconds::zero() &&
        queued_.load(std::memory_order_acquire) == taken_) {
      const auto until = std::chrono::steady_clock::now() + std::min(spin, timeout);
      do {
        // Yielding, not pausing: the sender may be waiting for this very core.
        std::this_thread::yield();
      } while (queued_.load(std::memory_order_acquire) == taken_ &&
               std::chrono::steady_clock::now() < until);
    }
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return !queue_.empty() || sender_gone_; });
    if (!queue_.empty()) {
      out = std::move(queue_.front());
      queue_.pop_front();
      ++taken_;
      return Status::Received;
    }
    return sender_gone_ ? Status::Disconnected : Status::TimedOut;
  }

 private:
  std::mutex mutex_;
  // Values ever queued (and one more once the sender is gone) and values ever taken:
  // while they are equal there is nothing for the receiver. `taken_` is the receiver's.
  std::atomic<std::uint64_t> queued_{0};
  std::uint64_t taken_ = 0;
  std::condition_variable ready_;
  std::deque<T> queue_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

}  // namespace orvane::bridge
