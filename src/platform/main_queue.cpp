#include "platform/main_queue.h"

#include <utility>

namespace orvane::platform {

void TaskQueue::post(Task task) {
  if (!task) return;
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  posted_.notify_one();
}

// One task at a time under the lock: a task that waits by turning the queue must see
// the tasks queued behind it, so no batch is ever held outside the queue.
bool TaskQueue::pop(Task& task) {
  std::lock_guard lock(mutex_);
  if (tasks_.empty()) return false;
  task = std::move(tasks_.front());
  tasks_.pop_front();
  return true;
}

std::size_t TaskQueue::run_pending() {
  std::size_t count = size();
  std::size_t ran = 0;
  Task task;
  while (ran < count && pop(task)) {
    std::exchange(task, nullptr)();
    ++ran;
  }
  return ran;
}

bool TaskQueue::turn(std::chrono::nanoseconds timeout) {
  Task task;
  {
    std::unique_lock lock(mutex_);
    if (!posted_.wait_for(lock, timeout, [&] { return !tasks_.empty(); })) return false;
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  task();
  return true;
}

void TaskQueue::drain(std::size_t max_rounds) {
  for (std::size_t round = 0; round < max_rounds; ++round) {
    if (run_pending() == 0) return;
  }
  std::deque<Task> rest;
  {
    std::lock_guard lock(mutex_);
    rest.swap(tasks_);
  }
  // `rest` goes out of scope here, destroying the tasks on this thread.
}

std::size_t TaskQueue::size() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

TaskQueue& main_queue() {
  static TaskQueue* const MAIN_QUEUE = new TaskQueue;
  return *MAIN_QUEUE;
}

void post_main(TaskQueue::Task task) {
  main_queue().post(std::move(task));
}

void post_main(void (*function)(void*), void* context) {
  if (function == nullptr) return;
  main_queue().post([function, context] { function(context); });
}

std::size_t run_main_tasks() {
  return main_queue().run_pending();
}

bool turn_main_queue(std::chrono::nanoseconds timeout) {
  return main_queue().turn(timeout);
}

}  // namespace orvane::platform
