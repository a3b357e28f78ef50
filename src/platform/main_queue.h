#pragma once
// The main-thread task queue: work that must run on the main thread (completion
// callbacks, listener deliveries, deferred disposal) is posted here from any thread and
// runs when the main thread turns the queue: once per pass of the helper's main loop,
// and in short slices while a main-thread operation waits for a callback.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace orvane::platform {

/// A first-in first-out queue of tasks that one thread (the owner) runs. Tasks run one
/// at a time, each outside the lock, so a task may post further tasks or turn the queue
/// itself. Nothing posted is lost: a task runs, or is destroyed by the owner in `drain`.
class TaskQueue {
 public:
  using Task = std::move_only_function<void()>;

  TaskQueue() = default;
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  /// Queues `task` and wakes a waiting `turn`. Any thread; holds the lock for one
  /// append (allocates).
  void post(Task task);

  /// Runs the tasks that were queued when the call began, oldest first; tasks they
  /// post wait for the next call. Returns how many ran. Owner thread.
  std::size_t run_pending();

  /// Waits up to `timeout` for a task and runs at most one. True when one ran. Owner
  /// thread.
  bool turn(std::chrono::nanoseconds timeout);

  /// Runs tasks until none is left, those posted meanwhile included, for at most
  /// `max_rounds` rounds of `run_pending`; whatever is still queued then (a task that
  /// keeps posting itself) is destroyed without running. Owner thread.
  void drain(std::size_t max_rounds = 64);

  /// Tasks waiting. Any thread.
  [[nodiscard]] std::size_t size() const;

 private:
  bool pop(Task& task);

  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<Task> tasks_;
};

/// The process's main-thread queue. Never destroyed, so tasks posted while the process
/// exits meet a live queue.
[[nodiscard]] TaskQueue& main_queue();

/// Posts `task` to the main-thread queue. Any thread.
void post_main(TaskQueue::Task task);

/// Posts a C callback with its context to the main-thread queue. Any thread.
void post_main(void (*function)(void* context), void* context);

/// Runs the main-thread tasks pending now; the helper's main loop calls it every pass.
/// Main thread.
std::size_t run_main_tasks();

/// How long one slice of a main-thread wait turns the queue.
inline constexpr std::chrono::milliseconds kMainQueueSlice{5};

/// Turns the main-thread queue for up to `timeout`, returning as soon as one task ran
/// (true) or when the time is up (false). A main-thread operation that waits for a
/// callback calls it in a loop. Main thread.
bool turn_main_queue(std::chrono::nanoseconds timeout = kMainQueueSlice);

}  // namespace orvane::platform
