// The newest value per id between threads: replacement in place, the order ids became
// pending, a full table, and producers racing a consumer.
#include "realtime/latest_values.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <utility>
#include <vector>

namespace orvane {
namespace {

std::vector<std::pair<std::uint32_t, double>> take_all(LatestValues& values) {
  std::vector<std::pair<std::uint32_t, double>> out;
  std::uint32_t id = 0;
  double value = 0.0;
  while (values.take(id, value)) out.emplace_back(id, value);
  return out;
}

TEST(LatestValues, keeps_the_newest_value_per_id_in_the_order_ids_became_pending) {
  LatestValues values(8);
  EXPECT_TRUE(values.set(5, 0.1));
  EXPECT_TRUE(values.set(0xFFFFFFFF, 0.2));  // every id is a key, the largest too
  EXPECT_TRUE(values.set(5, 0.3));
  EXPECT_EQ(values.pending(), 2u);
  EXPECT_EQ(take_all(values),
            (std::vector<std::pair<std::uint32_t, double>>{{5, 0.3}, {0xFFFFFFFF, 0.2}}));
  // Taken ids are pending again with their next value, behind the others.
  EXPECT_TRUE(values.set(9, 0.4));
  EXPECT_TRUE(values.set(5, 0.5));
  EXPECT_EQ(take_all(values), (std::vector<std::pair<std::uint32_t, double>>{{9, 0.4}, {5, 0.5}}));

  values.set(1, 1.0);
  values.set(2, 1.0);
  values.clear();
  EXPECT_EQ(values.pending(), 0u);
  EXPECT_TRUE(take_all(values).empty());
}

TEST(LatestValues, a_new_id_is_refused_only_when_every_slot_has_another) {
  LatestValues values(4);
  ASSERT_EQ(values.capacity(), 4u);
  for (std::uint32_t id = 0; id < 4; ++id) EXPECT_TRUE(values.set(id * 7, 0.0));
  EXPECT_FALSE(values.set(100, 1.0));
  EXPECT_TRUE(values.set(21, 1.0)) << "a known id always has its slot";
  (void)take_all(values);
  EXPECT_FALSE(values.set(100, 1.0)) << "slots keep their ids once claimed";
}

TEST(LatestValues, racing_producers_and_a_consumer_end_on_every_ids_last_value) {
  constexpr std::uint32_t kIds = 64;
  constexpr int kRounds = 20000;
  LatestValues values(kIds);
  std::map<std::uint32_t, double> seen;
  std::atomic<bool> done{false};
  std::thread consumer([&] {
    std::uint32_t id = 0;
    double value = 0.0;
    while (!done.load(std::memory_order_acquire)) {
      while (values.take(id, value)) {
        EXPECT_GE(value, seen[id]) << "a value never goes back to an older one";
        seen[id] = value;
      }
    }
  });
  // Each producer owns half the ids and counts up.
  std::vector<std::thread> producers;
  for (std::uint32_t half = 0; half < 2; ++half) {
    producers.emplace_back([&, half] {
      for (int round = 1; round <= kRounds; ++round) {
        for (std::uint32_t id = half; id < kIds; id += 2) ASSERT_TRUE(values.set(id, round));
      }
    });
  }
  for (std::thread& producer : producers) producer.join();
  done.store(true, std::memory_order_release);
  consumer.join();
  for (const auto& [id, value] : take_all(values)) seen[id] = value;
  ASSERT_EQ(seen.size(), kIds);
  for (const auto& [id, value] : seen) EXPECT_EQ(value, kRounds) << id;
}

}  // namespace
}  // namespace orvane
