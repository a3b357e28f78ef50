/*
 * Tests a task queue that any thread can post closures to and whose tasks run on the thread that
 * calls its run methods. run_pending runs the tasks queued when it is called and returns how many
 * ran. turn waits up to a timeout for one task, runs it and reports whether it ran one. drain
 * keeps running tasks that tasks post, and the process-wide post_main, turn_main_queue and
 * run_main_tasks do the same on a shared queue.
 */
#include "platform/main_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(TaskQueue, TasksFromManyThreadsRunOnTheOwnerInPostingOrderPerThread) {
  TaskQueue queue;
  // ran and threads need no lock because all posters are joined before run_pending runs any task
  // on this thread.
  std::vector<std::pair<int, int>> ran;  // (poster, sequence), touched by the owner only
  std::vector<std::thread::id> threads;
  std::vector<std::thread> posters;
  for (int poster = 0; poster < 4; ++poster) {
    // poster is captured by value so that each thread tags its tasks with its own index.
    posters.emplace_back([&, poster] {
      for (int i = 0; i < 200; ++i) {
        queue.post([&, poster, i] {
          ran.emplace_back(poster, i);
          threads.push_back(std::this_thread::get_id());
        });
      }
    });
  }
  // Joining first guarantees all 800 tasks are queued before run_pending, so the count is exact.
  for (auto& thread : posters) thread.join();
  EXPECT_EQ(queue.run_pending(), 800u);
  ASSERT_EQ(ran.size(), 800u);
  std::vector<int> next(4, 0);
  // Only the order within each poster is checked, because tasks from different posters may
  // interleave; poster 2's entries must read 0, 1, 2 and so on up to 199.
  for (auto [poster, i] : ran) EXPECT_EQ(i, next[poster]++);
  for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_EQ(queue.size(), 0u);
}

TEST(TaskQueue, RunPendingLeavesTasksPostedByTasksForTheNextPass) {
  TaskQueue queue;
  std::vector<int> ran;
  queue.post([&] {
    ran.push_back(1);
    queue.post([&] { ran.push_back(3); });
  });
  queue.post([&] { ran.push_back(2); });
  // The task posted by the first task is not part of this batch, so this call returns 2, not 3.
  EXPECT_EQ(queue.run_pending(), 2u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(queue.run_pending(), 1u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(queue.run_pending(), 0u);
}

TEST(TaskQueue, TurnRunsOneTaskPostedDuringTheWaitOrTimesOut) {
  TaskQueue queue;
  // On an empty queue, turn gives up after the timeout and returns false.
  EXPECT_FALSE(queue.turn(1ms));

  std::atomic<int> ran{0};
  std::thread poster([&] {
    std::this_thread::sleep_for(20ms);
    queue.post([&] { ++ran; });
    queue.post([&] { ++ran; });
  });
  // Whether the poster has posted one task or both by the time turn wakes, turn runs exactly one;
  // 10s is only an upper bound.
  EXPECT_TRUE(queue.turn(10s));
  poster.join();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(queue.size(), 1u);
}

// A task that waits for a later task by turning the queue (an asynchronous creation
// started from a main-thread task) must find it, not deadlock behind a held batch.
TEST(TaskQueue, ATaskWaitingOnTheQueueRunsTheTasksBehindIt) {
  TaskQueue queue;
  bool completed = false;
  bool saw_completion = false;
  queue.post([&] {
    // At most 100 slices of 5ms, so a queue that never yields the second task fails the test
    // instead of hanging.
    for (int slice = 0; slice < 100 && !completed; ++slice) (void)queue.turn(5ms);
    saw_completion = completed;
  });
  queue.post([&] { completed = true; });
  queue.run_pending();
  EXPECT_TRUE(saw_completion);
  // The second task already ran inside the first, so the outer run_pending leaves nothing queued.
  EXPECT_EQ(queue.size(), 0u);
}

// Counts its destructions and the threads they happened on.
struct Tracked {
  // Shared so the log outlives every moved-from copy of the token.
  std::shared_ptr<std::vector<std::thread::id>> destroyed;
  Tracked(const Tracked&) = delete;
  // The source is left with a null pointer, so only the current owner logs a destruction.
  Tracked(Tracked&& other) noexcept : destroyed(std::move(other.destroyed)) {}
  explicit Tracked(std::shared_ptr<std::vector<std::thread::id>> log) : destroyed(std::move(log)) {}
  ~Tracked() {
    if (destroyed) destroyed->push_back(std::this_thread::get_id());
  }
};

TEST(TaskQueue, DrainRunsWhatTasksPostAndDestroysATaskThatNeverStops) {
  TaskQueue queue;
  int chain = 0;
  queue.post([&] {
    ++chain;
    queue.post([&] { ++chain; });
  });
  // The task posted by the first task also runs, so chain reaches 2.
  queue.drain();
  EXPECT_EQ(chain, 2);

  // A task that always posts itself again: after the rounds, the last copy is destroyed
  // on the draining thread, never run elsewhere and never leaked.
  auto log = std::make_shared<std::vector<std::thread::id>>();
  int runs = 0;
  std::function<void(Tracked)> repost;
  // Each run moves the token into a newly posted task, so the queue is never empty of it.
  repost = [&](Tracked tracked) {
    ++runs;
    queue.post([&, t = std::move(tracked)]() mutable { repost(std::move(t)); });
  };
  queue.post([&, t = Tracked(log)]() mutable { repost(std::move(t)); });
  // Eight rounds run; the copy queued by the eighth run is destroyed without running, which
  // empties the queue.
  queue.drain(8);
  EXPECT_EQ(runs, 8);
  EXPECT_EQ(queue.size(), 0u);
  ASSERT_FALSE(log->empty());
  for (auto id : *log) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(MainQueue, CallbacksWithContextRunWhenTheMainThreadTurnsTheQueue) {
  int value = 0;
  std::thread([&] {
    // Joining ensures the post has finished before the checks below.
    post_main([](void* context) { *static_cast<int*>(context) = 42; }, &value);
  }).join();
  // Posting alone runs nothing; the callback waits for the main thread to turn the queue.
  EXPECT_EQ(value, 0);
  EXPECT_TRUE(turn_main_queue(1s));
  EXPECT_EQ(value, 42);
  post_main([&] { value = 7; });
  // Closures are accepted as well as callbacks with a context, and run_main_tasks reports one task
  // run.
  EXPECT_EQ(run_main_tasks(), 1u);
  EXPECT_EQ(value, 7);
}

}  // namespace
}  // namespace orvane::platform
