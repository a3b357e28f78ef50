#pragma once
// An unbounded first-in first-out channel between threads. The receiver waits with a
// time-out and learns when every sender is gone and the queue is drained.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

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
    }
    ready_.notify_all();
  }

  /// Marks the receiving side gone; later sends fail. Any thread.
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    queue_.clear();
  }

  /// Receiver thread. Waits at most `timeout` for a value.
  Status receive(T& out, std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return !queue_.empty() || sender_gone_; });
    if (!queue_.empty()) {
      out = std::move(queue_.front());
      queue_.pop_front();
      return Status::Received;
    }
    return sender_gone_ ? Status::Disconnected : Status::TimedOut;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> queue_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

}  // namespace orvane::bridge
