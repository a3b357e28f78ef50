// Orvane's side in this process, the helper's audio side in another (the
// transport_peer program): real files in /dev/shm, a real loopback connection.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <thread>

#include "bridge/transport_support.h"
#include "formats/mock/mock.h"
#include "orvane/audio_transport.h"

namespace orvane::app {
namespace {

using namespace std::chrono_literals;
using bridge::kCommandProcess;
using bridge::kCommandReset;

Clock::time_point soon() {
  return Clock::now() + 10s;
}

// Fixture for the helper's audio side in a separate process; each test runs once per WaitMode (see
// the instantiation below), and the parameter picks how the dispatch mapping waits.
class TransportAcrossProcesses : public testing::TestWithParam<WaitMode> {
 protected:
  // Starts the peer; its first line is returned ("ready" or an error).
  std::string start(std::vector<std::string> extra = {}) {
    // The mapping is created before the peer starts, because the peer opens it by the path passed
    // as its first argument.
    auto dispatch = Dispatch::create(unique_shm_path("dispatch"), GetParam());
    if (!dispatch) return "no dispatch mapping: " + dispatch.error().chain();
    dispatch_.emplace(std::move(*dispatch));
    std::vector<std::string> args{dispatch_->path(), std::to_string(listener_.port())};
    args.insert(args.end(), extra.begin(), extra.end());
    peer_.emplace(args);
    // read_line waits up to its 10-second default and gives an empty string if the peer printed
    // nothing, so a peer that died early shows up as a failed comparison with "ready".
    const std::string first = peer_->read_line();
    // The peer connects to the listener before it prints "ready", so the connection is already
    // pending here; it is accepted only on success.
    if (first == "ready") dispatch_->attach_audio_socket(listener_.accept_one());
    return first;
  }

  // The region is held through a unique_ptr so the returned reference stays valid when regions_
  // grows; the events cap doubles as the peer's max events.
  BlockRegion& open(std::uint32_t instance, const char* kind, std::uint32_t frames_cap = 64,
                    std::uint32_t events_cap = 16) {
    auto region = BlockRegion::create(unique_shm_path("block"), frames_cap, events_cap);
    // ASSERT macros need a void function, so a failure here throws instead.
    if (!region) throw std::runtime_error("no block region: " + region.error().chain());
    regions_.push_back(std::make_unique<BlockRegion>(std::move(*region)));
    EXPECT_EQ(peer_->command("open " + std::to_string(instance) + " " + kind + " " +
                             regions_.back()->path() + " " + std::to_string(events_cap)),
              "ok");
    return *regions_.back();
  }

  // One block round trip: mark the region with the command, submit the instance, then wait for
  // that region until the deadline from soon().
  Result<void> run(BlockRegion& region, std::uint32_t instance,
                   std::uint32_t command = kCommandProcess) {
    region.begin(command, true);
    ORVANE_TRY_VOID(dispatch_->submit(instance));
    return dispatch_->wait(region, instance, soon());
  }

  // Members are destroyed in reverse order: regions first, then the peer is killed, and only then
  // the dispatch mapping and the listener go.
  test::LoopbackListener listener_;
  std::optional<Dispatch> dispatch_;
  std::optional<test::PeerProcess> peer_;
  std::vector<std::unique_ptr<BlockRegion>> regions_;
};

INSTANTIATE_TEST_SUITE_P(BothModes, TransportAcrossProcesses,
                         testing::Values(WaitMode::Native, WaitMode::Socket), [](const auto& info) {
                           return info.param == WaitMode::Native ? "Native" : "Socket";
                         });

TEST_P(TransportAcrossProcesses, MockPluginsProcessBlocksInTheHelper) {
  ASSERT_EQ(start(), "ready");
  // Instance 4096 is the highest accepted; 4097 is a fatal failure in a later test.
  BlockRegion& gain = open(1, "gain");
  BlockRegion& sine = open(4096, "sine");

  // The input is a ramp 0.01·i, so at frame 50 the input is 0.5, and an output of 0.5 means the
  // mock's gain passes the signal through unchanged.
  gain.set_frames(64);
  gain.set_inputs(true, false);
  for (std::uint32_t i = 0; i < 64; ++i) gain.channel(BlockChannel::MainInLeft)[i] = 0.01f * i;
  ASSERT_TRUE(run(gain, 1));
  EXPECT_FLOAT_EQ(gain.channel(BlockChannel::OutLeft)[50], 0.5f);  // gain 0.5 is unity

  // Note 69 starts at frame 0, so frame 0 is still silent and frame 1 is one phase step of 440 Hz
  // at the 48000 Hz rate the peer opens processors with.
  sine.set_frames(2);
  const EventRecord note[] = {note_on_record(0, 0, 69, 1.0)};
  sine.set_input_events(note);
  ASSERT_TRUE(run(sine, 4096));
  EXPECT_EQ(sine.channel(BlockChannel::OutLeft)[0], 0.0f);
  EXPECT_FLOAT_EQ(sine.channel(BlockChannel::OutRight)[1],
                  static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 / 48000.0)));

  // Blocks of both instances alternate many times; closing leaves the other running.
  sine.set_input_count(0);
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(run(gain, 1));
    ASSERT_TRUE(run(sine, 4096));
  }
  // Closing an instance that is already gone still answers "ok".
  EXPECT_EQ(peer_->command("close 4096"), "ok");
  EXPECT_EQ(peer_->command("close 4096"), "ok");
  ASSERT_TRUE(run(gain, 1));
  EXPECT_EQ(gain.status(), bridge::kStatusDone);
}

// The whole worker loop, steps 5 to 11 included, runs without a heap allocation on
// the worker threads while the mock processors run blocks with events.
TEST_P(TransportAcrossProcesses, WorkersDoNotAllocateWhileProcessing) {
  ASSERT_EQ(start(), "ready");
  BlockRegion& gain = open(1, "gain");
  BlockRegion& sine = open(2, "sine");
  const EventRecord events[] = {
      note_on_record(0, 0, 60, 0.8),   param_record(3, mock::kGain, 0.4),
      midi_record(4, 0xB0, 1, 2),      expression_record(5, 0, 60, 2, 0.3),
      note_off_record(60, 0, 60, 0.0), {6, 9, 0, 0, 0, 0, 0, 0.0}};
  for (BlockRegion* region : {&gain, &sine}) {
    region->set_frames(64);
    region->set_inputs(true, true);
    region->set_input_events(events);
  }
  // One block runs before the count is read, and the count must already be 0 at that point.
  ASSERT_TRUE(run(gain, 1));
  const std::string before = peer_->command("allocs");

  std::vector<Pending> both{{&gain, 1}, {&sine, 2}};
  for (int i = 0; i < 2000; ++i) {
    // For example, i = 0 and i = 300 give a reset because i % 100 is tested first; i = 150 and i =
    // 450 give command 9; other values of i give a process block.
    const std::uint32_t command = i % 100 == 0 ? kCommandReset : i % 150 == 0 ? 9 : kCommandProcess;
    gain.begin(command, true);
    sine.begin(kCommandProcess, true);
    // Both instances are queued before the single wake, and one wait then covers both regions.
    ASSERT_TRUE(dispatch_->queue(1));
    ASSERT_TRUE(dispatch_->queue(2));
    ASSERT_TRUE(dispatch_->wake(2));
    ASSERT_TRUE(dispatch_->wait(both, soon()));
  }
  EXPECT_EQ(peer_->command("allocs"), before);
  EXPECT_EQ(before, "0") << "nothing at all since the workers started";
}

TEST_P(TransportAcrossProcesses, NativeWaitsAreRefusedByAHelperWithoutThem) {
  const std::string first = start({"--no-native-waits"});
  // Only Native mode needs the helper's native waits; in Socket mode the same helper starts
  // normally.
  if (GetParam() == WaitMode::Native) {
    EXPECT_EQ(first, "error native shared-address waits are unavailable in this helper");
    EXPECT_EQ(peer_->wait_exit(), 1);
  } else {
    EXPECT_EQ(first, "ready");
  }
}

// Every fatal failure of a worker ends the helper with status 1 and prints nothing.
TEST_P(TransportAcrossProcesses, FatalFailuresEndTheHelperSilently) {
  struct Case {
    const char* name;
    // Instance 0 is spelled 0xFFFFFFFF here because 0 already marks the closed-connection case;
    // the queue call maps it back to 0.
    std::uint32_t queued;  // 0: close the audio connection instead
  } cases[] = {{"instance 0", 0xFFFFFFFF},
               {"instance above 4096", 4097},
               {"empty slot", 9},
               {"audio connection closed", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.queued == 0 && GetParam() == WaitMode::Native) continue;  // the socket is unused
    ASSERT_EQ(start(), "ready");
    BlockRegion& region = open(1, "gain");
    // A good block runs first, so the fault arrives at a pool that is already processing instance
    // 1.
    ASSERT_TRUE(run(region, 1));
    if (c.queued == 0) {
      dispatch_->attach_audio_socket(-1);  // closes Orvane's end
    } else {
      ASSERT_TRUE(dispatch_->queue(c.queued == 0xFFFFFFFF ? 0 : c.queued));
      ASSERT_TRUE(dispatch_->wake());
    }
    EXPECT_EQ(peer_->wait_exit(), 1);
    EXPECT_EQ(peer_->error_output(), "");
    // In Socket mode, the next wait on Orvane's side notices that the helper is gone and reports
    // the closed connection.
    if (GetParam() == WaitMode::Socket && c.queued != 0) {
      region.begin(kCommandProcess, true);
      ASSERT_TRUE(dispatch_->queue(1));
      auto waited = dispatch_->wait(region, 1, soon());
      ASSERT_FALSE(waited);
      EXPECT_EQ(waited.error().chain(), "the helper closed the audio connection");
    }
    // The regions of this case are dropped; the next start() replaces the dispatch mapping and the
    // peer in place.
    regions_.clear();
  }
}

}  // namespace
}  // namespace orvane::app
