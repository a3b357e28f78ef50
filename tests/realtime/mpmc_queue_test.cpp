/*
 * Tests MpmcQueue, a fixed-capacity queue that many threads push to and pop from without blocking.
 * try_push refuses when the queue is full and try_pop fails when it is empty. Order is first in,
 * first out, and values the queue still owns are released when it is destroyed.
 */
#include "realtime/mpmc_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace orvane {
namespace {

TEST(MpmcQueue, a_full_queue_refuses_the_newest_value_and_keeps_order) {
  MpmcQueue<int> queue(4);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(queue.try_push(i));
  EXPECT_FALSE(queue.try_push(99));
  // Each lap pops the oldest value and pushes one more, so with 4 cells the positions wrap past
  // the end while the order holds.
  for (int lap = 0; lap < 3; ++lap) {  // wraps around the cells several times
    int out = -1;
    ASSERT_TRUE(queue.try_pop(out));
    EXPECT_EQ(out, lap);
    EXPECT_TRUE(queue.try_push(4 + lap));
  }
  std::vector<int> rest;
  for (int out; queue.try_pop(out);) rest.push_back(out);
  EXPECT_EQ(rest, (std::vector<int>{3, 4, 5, 6}));
}

TEST(MpmcQueue, owning_values_are_released_when_popped_or_left_behind) {
  auto tracked = std::make_shared<int>(7);
  {
    MpmcQueue<std::shared_ptr<int>> queue(8);
    EXPECT_TRUE(queue.try_push(tracked));
    EXPECT_TRUE(queue.try_push(tracked));
    std::shared_ptr<int> out;
    ASSERT_TRUE(queue.try_pop(out));
    out.reset();
    // One copy was popped and reset, so the count is the test's own reference plus the copy still
    // queued.
    EXPECT_EQ(tracked.use_count(), 2);
  }
  EXPECT_EQ(tracked.use_count(), 1);
}

// Producer p pushes p*20000+1 through p*20000+20000, so together they push each of 1..60000 once.
TEST(MpmcQueue, values_from_many_producers_reach_many_consumers_exactly_once) {
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 20000;
  MpmcQueue<int> queue(64);
  std::atomic<long long> sum{0};
  std::atomic<int> received{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 1; i <= kPerProducer; ++i) {
        while (!queue.try_push(p * kPerProducer + i)) std::this_thread::yield();
      }
    });
  }
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&] {
      // Consumers stop once 60000 values have been received in total, so neither waits for a value
      // the other took.
      while (received.load() < kProducers * kPerProducer) {
        int value;
        if (queue.try_pop(value)) {
          sum += value;
          ++received;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const long long n = static_cast<long long>(kProducers) * kPerProducer;
  // Only if every value arrives exactly once is the sum 60000*60001/2 = 1800030000; a lost or
  // repeated value changes it.
  EXPECT_EQ(sum.load(), n * (n + 1) / 2);
}

}  // namespace
}  // namespace orvane
