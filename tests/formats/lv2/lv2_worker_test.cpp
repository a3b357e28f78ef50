// The LV2 worker with a plug-in made of plain functions: requests from `run` reach the
// worker thread, responses come back on the audio thread, and a full ring refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "formats/lv2/worker.h"

namespace orvane::lv2 {
namespace {

using namespace std::chrono_literals;

// The plug-in side: `work` answers each 4-byte request with its value + 1.
struct FakePlugin {
  // Atomic because `work` increments it on the worker thread while the test reads it.
  std::atomic<int> works{0};
  std::vector<std::uint32_t> responses;  // audio thread only
  int end_runs = 0;
  // While true, `work` sleeps in a loop, holding the worker thread on one request so that later
  // ones pile up in the ring.
  std::atomic<bool> slow{false};
  // Records the thread of the latest `work` call, so a test can tell a worker-thread call from one
  // made on the test's own thread.
  std::thread::id work_thread;
};

// A 4-byte request holding 41 is answered with 42. Requests of any other size still count in
// `works` but get no response.
LV2_Worker_Status work(LV2_Handle handle, LV2_Worker_Respond_Function respond,
                       LV2_Worker_Respond_Handle respond_handle, std::uint32_t size,
                       const void* data) {
  auto* plugin = static_cast<FakePlugin*>(handle);
  plugin->work_thread = std::this_thread::get_id();
  plugin->works.fetch_add(1);
  while (plugin->slow.load()) std::this_thread::sleep_for(1ms);
  if (size != 4) return LV2_WORKER_SUCCESS;
  std::uint32_t value;
  std::memcpy(&value, data, 4);
  ++value;
  return respond(respond_handle, 4, &value);
}

LV2_Worker_Status work_response(LV2_Handle handle, std::uint32_t size, const void* body) {
  std::uint32_t value = 0;
  // A response of any size other than 4 is recorded as 0.
  if (size == 4) std::memcpy(&value, body, 4);
  static_cast<FakePlugin*>(handle)->responses.push_back(value);
  return LV2_WORKER_SUCCESS;
}

LV2_Worker_Status end_run(LV2_Handle handle) {
  ++static_cast<FakePlugin*>(handle)->end_runs;
  return LV2_WORKER_SUCCESS;
}

// Fields in the interface's order: work, work_response, end_run.
const LV2_Worker_Interface kInterface{work, work_response, end_run};

LV2_Worker_Status schedule(Worker& worker, std::uint32_t value) {
  return worker.schedule(4, &value);
}

// One block: responses first, then the plug-in's `run` (which schedules), then end_run.
template <class Run>
void block(Worker& worker, Run&& run) {
  // begin_run marks the plug-in as inside `run`, so schedule calls made there are queued for the
  // worker thread instead of worked at once.
  worker.begin_run();
  worker.deliver_responses();
  run();
  worker.end_run();
}

TEST(Lv2Worker, requests_from_run_are_answered_before_a_later_run) {
  FakePlugin plugin;
  Worker worker;
  worker.attach(&plugin, &kInterface);
  block(worker, [&] {
    EXPECT_EQ(schedule(worker, 41), LV2_WORKER_SUCCESS);
    EXPECT_EQ(schedule(worker, 9), LV2_WORKER_SUCCESS);
  });
  EXPECT_EQ(plugin.end_runs, 1);
  // Responses arrive only through deliver_responses in a later block, so empty blocks keep running
  // until both are back or 10 s pass.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (plugin.responses.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    block(worker, [] {});
  }
  // Responses come back in scheduling order: 41 then 9 give 42 then 10.
  EXPECT_EQ(plugin.responses, (std::vector<std::uint32_t>{42, 10}));
  EXPECT_NE(plugin.work_thread, std::this_thread::get_id()) << "work runs on its own thread";
  EXPECT_GE(plugin.end_runs, 2) << "end_run follows every run";
}

TEST(Lv2Worker, a_schedule_outside_run_works_at_once_and_responds_before_the_next_run) {
  FakePlugin plugin;
  Worker worker;
  worker.attach(&plugin, &kInterface);
  // Outside a block, `work` runs synchronously on the calling thread; its response is held until
  // the next block's deliver_responses.
  EXPECT_EQ(schedule(worker, 7), LV2_WORKER_SUCCESS);
  EXPECT_EQ(plugin.works.load(), 1);
  EXPECT_EQ(plugin.work_thread, std::this_thread::get_id());
  block(worker, [] {});
  EXPECT_EQ(plugin.responses, (std::vector<std::uint32_t>{8}));
}

TEST(Lv2Worker, a_plugin_scheduling_faster_than_its_worker_gets_failures) {
  FakePlugin plugin;
  Worker worker;
  worker.attach(&plugin, &kInterface);
  // The worker stays stuck on the first request, so the ring only fills.
  plugin.slow.store(true);
  std::vector<std::uint8_t> big(1000, 0);
  int refused = 0;
  block(worker, [&] {
    for (int i = 0; i < 1000; ++i) {
      const auto status = worker.schedule(1000, big.data());
      if (status == LV2_WORKER_ERR_NO_SPACE) ++refused;
    }
    // More than a whole ring in one message can never fit.
    std::vector<std::uint8_t> huge(Worker::kRingBytes, 0);
    EXPECT_EQ(worker.schedule(static_cast<std::uint32_t>(huge.size()), huge.data()),
              LV2_WORKER_ERR_NO_SPACE);
  });
  // The 64 KiB ring holds about 64 messages of 1000 bytes, so more than 900 of the 1000 are
  // refused.
  EXPECT_GT(refused, 900) << "a 64 KiB ring holds about 64 of them";
  // refused() counts every NO_SPACE, including the one oversized message.
  EXPECT_EQ(worker.refused(), static_cast<std::uint64_t>(refused) + 1);
  // Lets the sleeping `work` call return before the worker and the plug-in go out of scope.
  plugin.slow.store(false);
}

TEST(Lv2Worker, without_a_worker_interface_every_schedule_fails) {
  Worker worker;
  // With no interface, schedule gives ERR_UNKNOWN before attach, after attach with null, and
  // inside a block, and the plug-in's end_run is never called.
  EXPECT_EQ(schedule(worker, 1), LV2_WORKER_ERR_UNKNOWN) << "before attach";
  FakePlugin plugin;
  worker.attach(&plugin, nullptr);
  EXPECT_EQ(schedule(worker, 1), LV2_WORKER_ERR_UNKNOWN);
  block(worker, [&] { EXPECT_EQ(schedule(worker, 1), LV2_WORKER_ERR_UNKNOWN); });
  EXPECT_EQ(plugin.end_runs, 0);
}

TEST(Lv2Worker, messages_wrap_around_the_ring_intact) {
  // Message sizes run 0..22 through a 64-byte ring, and each is popped right after its push, so
  // the write position keeps wrapping past the end.
  MessageRing ring(64);
  std::vector<std::uint8_t> out(64);
  std::uint32_t size = 0;
  for (std::uint8_t round = 0; round < 50; ++round) {
    const std::vector<std::uint8_t> message(round % 23, round);
    ASSERT_TRUE(ring.try_push(message)) << int(round);
    ASSERT_TRUE(ring.try_pop(out, size));
    ASSERT_EQ(size, message.size());
    ASSERT_TRUE(std::equal(message.begin(), message.end(), out.begin())) << int(round);
  }
  EXPECT_FALSE(ring.try_pop(out, size));
  // Once one message of max_message bytes is in the ring, even an empty message is refused, so
  // each message costs space beyond its bytes.
  const std::vector<std::uint8_t> full(ring.max_message(), 1);
  EXPECT_TRUE(ring.try_push(full));
  EXPECT_FALSE(ring.try_push(std::vector<std::uint8_t>{}));
}

}  // namespace
}  // namespace orvane::lv2
