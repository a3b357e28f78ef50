/*
 * Tests Handover, which passes values built on the main thread to a reader thread. `publish` hands
 * over a new value, `current` gives the reader the newest one, and `hold` keeps the reader on the
 * value it already has. Every value is destroyed on the main thread, by `collect`, a later
 * `publish` or the Handover's own destruction.
 */
#include "realtime/handover.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace orvane {
namespace {

// Records which thread destroyed each value.
struct Freed {
  std::mutex mutex;
  std::vector<std::pair<int, std::thread::id>> log;
};

struct Tracked {
  Tracked(int id, Freed& freed) : id(id), freed(freed) {}
  ~Tracked() {
    std::lock_guard lock(freed.mutex);
    freed.log.emplace_back(id, std::this_thread::get_id());
  }
  int id;
  Freed& freed;
};

// Runs `f` on a thread of its own, as an audio worker would.
template <class F>
auto on_reader(F f) {
  // `result` is default-constructed and then assigned on the other thread; the join finishes
  // before the return, so capturing by reference is sound.
  decltype(f()) result;
  std::thread([&] { result = f(); }).join();
  return result;
}

TEST(Handover, the_reader_keeps_its_value_while_the_lock_is_busy_and_takes_the_newest_after) {
  Freed freed;
  Handover<Tracked> handover;
  EXPECT_EQ(handover.current(), nullptr);
  handover.publish(std::make_unique<Tracked>(1, freed));
  EXPECT_EQ(handover.current()->id, 1);

  handover.publish(std::make_unique<Tracked>(2, freed));
  {
    // While the hold is kept, the reader cannot swap, so it still sees 1 although 2 is published.
    auto held = handover.hold();
    EXPECT_EQ(on_reader([&] { return handover.current()->id; }), 1);
  }
  EXPECT_EQ(on_reader([&] { return handover.current()->id; }), 2);
  EXPECT_EQ(handover.current()->id, 2) << "nothing fresh: the same value again";
}

TEST(Handover, every_value_is_freed_on_the_main_thread) {
  Freed freed;
  const auto main = std::this_thread::get_id();
  {
    Handover<Tracked> handover;
    handover.publish(std::make_unique<Tracked>(1, freed));
    EXPECT_EQ(on_reader([&] { return handover.current()->id; }), 1);
    handover.publish(std::make_unique<Tracked>(2, freed));
    handover.publish(std::make_unique<Tracked>(3, freed));  // 2 was never taken
    EXPECT_EQ(on_reader([&] { return handover.current()->id; }), 3);
    // Only value 2 is freed so far, by the main thread's publish of 3; value 1, which the reader
    // swapped out, stays queued until collect.
    EXPECT_EQ(freed.log.size(), 1u) << "the swapped-out value waits for the main thread";
    handover.collect();
    handover.publish(std::make_unique<Tracked>(4, freed));
    EXPECT_EQ(on_reader([&] { return handover.current()->id; }), 4);
    handover.publish(std::make_unique<Tracked>(5, freed));  // frees 3, retired by the reader
  }
  std::vector<int> order;
  for (const auto& [id, thread] : freed.log) {
    order.push_back(id);
    EXPECT_EQ(thread, main) << "value " << id;
  }
  // 2 is freed by publishing 3, 1 by collect, 3 by publishing 5 after the reader retired it, then
  // 4 and 5 when the Handover is destroyed.
  EXPECT_EQ(order, (std::vector<int>{2, 1, 3, 4, 5}));
}

}  // namespace
}  // namespace orvane
