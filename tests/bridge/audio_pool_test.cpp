// The worker pool in this process with the application side driving it, as Orvane
// would, over a real dispatch mapping, real block regions in /dev/shm and a real
// loopback connection as the audio socket; both wake-up modes.
#include "bridge/audio_pool.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>

#include "bridge/transport_support.h"
#include "formats/mock/mock.h"
#include "wire/descriptor.h"
#include "orvane/audio_transport.h"

namespace orvane::bridge {
namespace {

using app::BlockRegion;
using app::WaitMode;
using namespace std::chrono_literals;

// Deadline ten seconds ahead for every wait in these tests; a passing run never comes near it, so
// reaching it means a request or a wake-up was lost.
app::Clock::time_point soon() {
  return app::Clock::now() + 10s;
}

// The test hands blocks to the workers through memory that ThreadSanitizer sees at two
// different addresses (each side maps the files itself), so it cannot see that
// ordering; this counter, bumped before every request and read by the probe, shows it.
std::atomic<int> HANDOFF{0};

// Records what the worker handed it and emits programmed output events.
struct ProbeLog {
  // Copy of the block's input event list exactly as the worker handed it over, in order.
  std::vector<Event> events;
  // Events pushed to `block.out_events` on every call; filled by `prepare` before installation so
  // the workers only ever read it.
  std::vector<Event> emit;
  Transport transport;
  std::uint32_t frames = 0;
  bool had_input = false;
  bool had_aux = false;
  // Starts true and is cleared when any of the block's first `frames` output samples is non-zero
  // on entry, which shows whether the worker zeroed the outputs before calling `process`.
  bool outputs_were_zero = true;
  // Bumped as the last step of `process`, so a test that sees the count rise can read every other
  // field of this log.
  std::atomic<int> calls{0};
  std::atomic<int> resets{0};
  std::atomic<bool> inside{false};
  // Set when `process` is entered while `inside` is still true, that is, when two workers run one
  // processor at once.
  std::atomic<bool> overlapped{false};
  std::atomic<bool> hold{false};     // keeps `process` running while set
  std::atomic<bool> holding{false};  // `process` is being held
  // Time `process` sleeps before returning, to keep its slot busy while other entries arrive.
  std::chrono::milliseconds dwell{0};

  // What the last block recorded. The worker reaches this object through memory of
  // its own mapping, which ThreadSanitizer cannot relate to the test's; reading
  // `calls` first gives it the ordering the shared `completed` word provides.
  const ProbeLog& seen() const {
    (void)calls.load(std::memory_order_acquire);
    return *this;
  }
};

class ProbeProcessor final : public Processor {
 public:
  explicit ProbeProcessor(std::shared_ptr<ProbeLog> log) : log_(std::move(log)) {}
  // Records the block into the log, then emits, then dwells or holds, and only then leaves
  // `inside` and counts the call, so every observation a test waits on is complete once `calls`
  // moves.
  void process(ProcessBlock& block) override {
    (void)HANDOFF.load(std::memory_order_acquire);
    // `exchange` returns the old value: true means another call has not yet left.
    if (log_->inside.exchange(true)) log_->overlapped = true;
    log_->events.assign(block.events.begin(), block.events.end());
    log_->transport = block.transport;
    log_->frames = block.frames;
    // Input counts as present only when both main input channels are non-empty.
    log_->had_input = !block.input_left.empty() && !block.input_right.empty();
    log_->had_aux = block.aux.has_value();
    for (std::uint32_t i = 0; i < block.frames; ++i) {
      if (block.output_left[i] != 0.0f || block.output_right[i] != 0.0f) {
        log_->outputs_were_zero = false;
      }
    }
    // The worker turns these into output records afterwards; the clamping test emits seven and
    // gets five back.
    for (const Event& e : log_->emit) block.out_events->push(e);
    if (log_->dwell.count() > 0) std::this_thread::sleep_for(log_->dwell);
    // `holding` is set inside the loop, so a test that spins until it is true knows the call is
    // blocked here.
    while (log_->hold.load()) {
      log_->holding = true;
      std::this_thread::sleep_for(1ms);
    }
    log_->holding = false;
    log_->inside = false;
    // Counting last keeps `calls` from claiming a block whose fields are still being written.
    ++log_->calls;
  }
  // Reset touches nothing but the counter, so the reset test can check that it ran without a
  // block.
  void reset() override { ++log_->resets; }

 private:
  std::shared_ptr<ProbeLog> log_;
};

class TransportFixture : public testing::Test {
 protected:
  // Creates the dispatch region in the given wait mode, attaches the application end of a loopback
  // connection as its audio socket, then maps the same region path again for the pool, as the
  // helper would, and starts two workers on the helper end.
  void start(WaitMode mode) {
    auto dispatch = app::Dispatch::create(app::unique_shm_path("dispatch"), mode);
    ASSERT_TRUE(dispatch) << dispatch.error().chain();
    dispatch_.emplace(std::move(*dispatch));
    auto [orvane, helper] = test::loopback_connection();
    dispatch_->attach_audio_socket(orvane);
    auto mapping = open_dispatch(dispatch_->path());
    ASSERT_TRUE(mapping) << mapping.error().chain();
    // Two workers, so tests that queue one instance twice have a second worker that can find the
    // slot busy.
    auto pool = Pool::start(std::move(*mapping), helper, 2);
    ASSERT_TRUE(pool) << pool.error().chain();
    pool_ = std::move(*pool);
  }
  // `pool_` stays empty when an assertion in `start` returned early, so there is nothing to stop
  // then.
  void TearDown() override {
    if (pool_) pool_->stop();
  }

  // Throws instead of asserting, since gtest's fatal assertions only work in functions returning
  // void.
  BlockRegion make_region(std::uint32_t frames_cap = 64, std::uint32_t events_cap = 16) {
    auto region = BlockRegion::create(app::unique_shm_path("block"), frames_cap, events_cap);
    if (!region) throw std::runtime_error("no block region: " + region.error().chain());
    return std::move(*region);
  }

  // The pool opens the region file itself and maps it at its own address, the second mapping that
  // hides ordering from ThreadSanitizer.
  Result<void> install(std::uint32_t instance, const BlockRegion& region,
                       std::unique_ptr<Processor> processor, std::uint32_t max_events = 16) {
    Shm shm = ORVANE_TRY(Shm::open(region.path()));
    return pool_->install(instance, std::move(shm), std::move(processor), max_events);
  }

  // `prepare` sets the log up before the workers can see it.
  std::shared_ptr<ProbeLog> install_probe(std::uint32_t instance, const BlockRegion& region,
                                          std::uint32_t max_events = 16,
                                          const std::function<void(ProbeLog&)>& prepare = {}) {
    // The log is filled before installation because from then on a worker may read it.
    auto log = std::make_shared<ProbeLog>();
    if (prepare) prepare(*log);
    EXPECT_TRUE(install(instance, region, std::make_unique<ProbeProcessor>(log), max_events));
    return log;
  }

  // One request, queued, woken and waited for.
  Result<void> run(BlockRegion& region, std::uint32_t instance,
                   std::uint32_t command = kCommandProcess) {
    // Released before the region is touched, so the probe's acquire load orders everything below
    // it.
    HANDOFF.fetch_add(1, std::memory_order_release);
    // `true` asks for a wake-up on completion, which `wait` then relies on.
    region.begin(command, true);
    ORVANE_TRY_VOID(dispatch_->submit(instance));
    return dispatch_->wait(region, instance, soon());
  }

  std::optional<app::Dispatch> dispatch_;
  std::shared_ptr<Pool> pool_;
};

class AudioPool : public TransportFixture, public testing::WithParamInterface<WaitMode> {
 protected:
  void SetUp() override { start(GetParam()); }
};

// The name generator gives each instantiation a readable "Native" or "Socket" suffix.
INSTANTIATE_TEST_SUITE_P(BothModes, AudioPool, testing::Values(WaitMode::Native, WaitMode::Socket),
                         [](const auto& info) {
                           return info.param == WaitMode::Native ? "Native" : "Socket";
                         });

TEST_P(AudioPool, MockGainProcessesBlocksAndParameterEventsTakeEffectFromTheirSample) {
  BlockRegion region = make_region();
  auto plugin = mock::open(infos()[0]);
  ASSERT_TRUE(plugin);
  (*plugin)->set_value(mock::kGain, 0.25);  // half level
  ASSERT_TRUE(install(1, region, *(*plugin)->processor(48000, 64)));

  for (std::uint32_t i = 0; i < 64; ++i) {
    region.channel(BlockChannel::MainInLeft)[i] = static_cast<float>(i);
    region.channel(BlockChannel::MainInRight)[i] = -static_cast<float>(i);
  }
  region.set_frames(64);
  region.set_inputs(true, false);
  // A note at sample 0 and a gain change to 1.0 at sample 10: sample 10 then gives 20 and sample
  // 63 gives 126, so the new value applies from exactly its own sample.
  const EventRecord records[] = {app::note_on_record(0, 2, 60, 0.5),
                                 app::param_record(10, mock::kGain, 1.0)};
  region.set_input_events(records);
  ASSERT_TRUE(run(region, 1));

  EXPECT_EQ(region.status(), kStatusDone);
  // The completion word must carry this request's number, not just a done status.
  EXPECT_EQ(region.header().completed, region.request());
  const auto left = region.channel(BlockChannel::OutLeft);
  const auto right = region.channel(BlockChannel::OutRight);
  EXPECT_FLOAT_EQ(left[9], 4.5f);
  EXPECT_FLOAT_EQ(right[9], -4.5f);
  EXPECT_FLOAT_EQ(left[10], 20.0f);
  EXPECT_FLOAT_EQ(left[63], 126.0f);
  // The effect echoes notes.
  ASSERT_EQ(region.output_events().size(), 1u);
  const EventRecord& echo = region.output_events()[0];
  EXPECT_EQ(echo.kind, kRecordNoteOn);
  EXPECT_EQ(echo.b1, 2);
  EXPECT_EQ(echo.b2, 60);
  EXPECT_EQ(echo.value, 0.5);

  // Many blocks in a row keep completing.
  region.set_input_count(0);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(run(region, 1));
  EXPECT_EQ(region.output_events().size(), 0u);
}

TEST_P(AudioPool, EventRecordsConvertBothWays) {
  BlockRegion region = make_region(64, 16);
  auto log = install_probe(1, region, 16, [](ProbeLog& log) {
    log.emit = {Event::note_on(1, 3, 64, 0.75f), Event::note_off(2, 4, 65, 0.25f),
                Event::midi(3, 0x90, 60, 127), Event::param_value(4, 77, 0.625),
                Event::expression(5, 1, 2, 2, 0.5f)};
    // The output record's value is expected to be 0.0 whatever this holds.
    log.emit[2].value64 = 9.0;  // MIDI values are not carried out
  });
  // Records of kinds 0 and 6 are dropped without leaving a gap in the converted list, and an
  // expression whose type byte is 9 arrives as type 2.
  const EventRecord input[] = {
      app::note_on_record(1, 3, 64, 0.75),
      {2, 0, 1, 2, 3, 0, 0, 0.5},  // kind 0: skipped, takes no place
      app::note_off_record(3, 4, 65, 0.25),
      app::midi_record(4, 0xB0, 7, 100),
      {5, 6, 1, 2, 3, 0, 9, 0.5},  // kind 6: skipped
      app::param_record(6, 1234, 0.125),
      app::expression_record(7, 5, 66, 0, -1.5),
      app::expression_record(8, 5, 66, 1, 0.5),
      app::expression_record(9, 5, 66, 9, 0.25),
  };
  region.set_input_events(input);
  // Every output record byte starts as 0xFF, so any field the worker leaves unwritten, `reserved`
  // included, fails `expect_record`.
  std::fill_n(
      reinterpret_cast<std::uint8_t*>(const_cast<EventRecord*>(region.output_events().data())),
      sizeof(EventRecord) * 16, 0xFF);
  ASSERT_TRUE(run(region, 1));

  // The MIDI event the processor receives carries a `value64` of zero even though the record had a
  // value.
  Event midi = Event::midi(4, 0xB0, 7, 100);
  midi.value64 = 0.0;
  const std::vector<Event> expected = {Event::note_on(1, 3, 64, 0.75f),
                                       Event::note_off(3, 4, 65, 0.25f),
                                       midi,
                                       Event::param_value(6, 1234, 0.125),
                                       Event::expression(7, 5, 66, 0, -1.5f),
                                       Event::expression(8, 5, 66, 1, 0.5f),
                                       Event::expression(9, 5, 66, 2, 0.25f)};
  // The comparison covers the whole vector, so order and every field must match.
  EXPECT_EQ(log->seen().events, expected);

  const auto out = region.output_events();
  ASSERT_EQ(out.size(), 5u);
  auto expect_record = [](const EventRecord& r, std::uint32_t time, std::uint32_t kind,
                          std::uint8_t b1, std::uint8_t b2, std::uint8_t b3, std::uint32_t param,
                          double value) {
    EXPECT_EQ(r.time, time);
    EXPECT_EQ(r.kind, kind);
    EXPECT_EQ(r.b1, b1);
    EXPECT_EQ(r.b2, b2);
    EXPECT_EQ(r.b3, b3);
    EXPECT_EQ(r.reserved, 0);
    EXPECT_EQ(r.param, param);
    EXPECT_EQ(r.value, value);
  };
  expect_record(out[0], 1, kRecordNoteOn, 3, 64, 0, 0, 0.75);
  expect_record(out[1], 2, kRecordNoteOff, 4, 65, 0, 0, 0.25);
  expect_record(out[2], 3, kRecordMidi, 0x90, 60, 127, 0, 0.0);
  expect_record(out[3], 4, kRecordParamValue, 0, 0, 0, 77, 0.625);
  expect_record(out[4], 5, kRecordExpression, 1, 2, 2, 0, 0.5);
}

TEST_P(AudioPool, BlockSizesAndEventCountsAreClampedToTheRegionAndTheLists) {
  // Room for 32 frames and 12 events, while the slot below is installed with a limit of five
  // events.
  BlockRegion region = make_region(32, 12);
  auto log = install_probe(1, region, /*max_events=*/5, [](ProbeLog& log) {
    for (std::uint32_t i = 0; i < 7; ++i) log.emit.push_back(Event::param_value(i, i, 0.5));
  });
  // 132 frames are requested; the worker clamps them to the region's 32.
  region.set_frames(32 + 100);
  std::vector<EventRecord> many;
  for (std::uint32_t i = 0; i < 8; ++i) many.push_back(app::param_record(i, i, 0.5));
  region.set_input_events(many);
  // A canary in the event array right after the channel buffers: frames beyond the
  // cap never reach it.
  region.input_events()[11] = app::param_record(99, 99, 99.0);
  ASSERT_TRUE(run(region, 1));

  EXPECT_EQ(log->seen().frames, 32u);
  EXPECT_EQ(log->events.size(), 5u);  // the list holds min(max_events, events_cap)
  EXPECT_EQ(region.output_events().size(), 5u);
  EXPECT_EQ(region.header().out_events, 5u);
  // The canary is still intact, so neither the clamped frames nor the eight input records spilled
  // into it.
  EXPECT_EQ(region.input_events()[11].param, 99u);

  // `in_events` far beyond the array is clamped, not trusted.
  region.header().in_events = 0xFFFFFFFF;
  // An input count of 0xFFFFFFFF still yields the same five events.
  ASSERT_TRUE(run(region, 1));
  EXPECT_EQ(log->seen().events.size(), 5u);
}

TEST_P(AudioPool, TransportFlagsAndZeroedOutputsReachTheProcessor) {
  BlockRegion region = make_region();
  auto log = install_probe(1, region);
  // The range runs from the start of OutLeft to the end of OutRight, so both output channels start
  // at 7.0 beyond the block too.
  std::fill(region.channel(BlockChannel::OutLeft).begin(),
            region.channel(BlockChannel::OutRight).end(), 7.0f);
  region.set_frames(16);
  region.set_inputs(false, false);
  // 0x10007 masked to its low 16 bits gives a numerator of 7.
  region.header().numerator = 0x10007;  // only the low 16 bits count
  app::BlockTransport transport;
  transport.playing = true;
  transport.looping = true;
  transport.denominator = 8;
  transport.tempo = 93.5;
  transport.position = 12.25;
  transport.loop_start = 4.0;
  transport.loop_end = 20.0;
  region.set_transport(transport);
  // Written again after `set_transport`, so the worker reads this value whatever `set_transport`
  // stored.
  region.header().numerator = 0x10007;
  ASSERT_TRUE(run(region, 1));
  EXPECT_FALSE(log->seen().had_input);
  EXPECT_FALSE(log->had_aux);
  // The 16 frames were zeroed before `process` saw them, even though they held 7.0.
  EXPECT_TRUE(log->outputs_were_zero);
  EXPECT_TRUE(log->transport.playing);
  EXPECT_FALSE(log->transport.recording);
  EXPECT_TRUE(log->transport.looping);
  EXPECT_EQ(log->transport.numerator, 7);
  EXPECT_EQ(log->transport.denominator, 8);
  EXPECT_EQ(log->transport.tempo, 93.5);
  EXPECT_EQ(log->transport.position, 12.25);
  EXPECT_EQ(log->transport.loop_start, 4.0);
  EXPECT_EQ(log->transport.loop_end, 20.0);
  // Past the block nothing was zeroed.
  EXPECT_EQ(region.channel(BlockChannel::OutLeft)[16], 7.0f);

  // Main input and aux input are both flagged this time, and both must reach the processor.
  region.set_inputs(true, true);
  ASSERT_TRUE(run(region, 1));
  EXPECT_TRUE(log->seen().had_input);
  EXPECT_TRUE(log->had_aux);
}

TEST_P(AudioPool, ResetAndUnknownCommandsCompleteWithTheirStatus) {
  BlockRegion region = make_region();
  auto log = install_probe(1, region);
  ASSERT_TRUE(run(region, 1, kCommandReset));
  EXPECT_EQ(region.status(), kStatusDone);
  EXPECT_EQ(log->resets, 1);
  EXPECT_EQ(log->calls, 0);

  // Command 7 is not a known command; it still completes, with its own status, and runs neither
  // `process` nor `reset`.
  ASSERT_TRUE(run(region, 1, 7));
  EXPECT_EQ(region.status(), kStatusUnknownCommand);
  EXPECT_TRUE(region.done());
  EXPECT_EQ(log->calls, 0);
  EXPECT_EQ(log->resets, 1);
}

TEST_P(AudioPool, WithoutAWaiterTheRequestCompletesButNothingIsSignalled) {
  BlockRegion region = make_region();
  install_probe(1, region);
  DispatchLayout& layout = dispatch_->layout();
  // Snapshot of slot 0's completion count, to tell the completion of this request from any earlier
  // one.
  const std::uint32_t completions_before = layout.slot_wake[0].completions;
  region.begin(kCommandProcess, /*wake_me=*/false);
  ASSERT_TRUE(dispatch_->submit(1));
  const auto deadline = soon();
  while (!region.done() && app::Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(region.done());

  if (GetParam() == WaitMode::Native) {
    // Completions are counted all the same; only the wake-up is skipped.
    while (shared_load(layout.slot_wake[0].completions) == completions_before) {
      // In native mode the count rising is the only sign of completion; the loop relies on the
      // ten-second test timeout.
      std::this_thread::yield();
    }
    return;
  }
  // In socket mode no completion byte may arrive within 100 ms, and the queue, signal and sequence
  // words stay zero.
  pollfd socket{dispatch_->audio_socket(), POLLIN, 0};
  EXPECT_EQ(poll(&socket, 1, 100), 0) << "no completion byte";
  EXPECT_EQ(shared_load(layout.slot_wake[0].queued), 0u);
  EXPECT_EQ(shared_load(layout.completion_signal), 0u);
  EXPECT_EQ(shared_load(layout.completion[0].sequence), 0u) << "nothing was queued";
}

TEST_P(AudioPool, TwoEntriesForOneInstanceRunOneAfterTheOther) {
  BlockRegion region = make_region();
  // Long enough for the second worker to find the slot busy.
  auto log = install_probe(1, region, 16, [](ProbeLog& log) { log.dwell = 20ms; });
  // One request begun but queued twice, with a wake count matching the two entries.
  region.begin(kCommandProcess, true);
  ASSERT_TRUE(dispatch_->queue(1));
  ASSERT_TRUE(dispatch_->queue(1));
  ASSERT_TRUE(dispatch_->wake(2));
  const auto deadline = soon();
  while (log->calls < 2 && app::Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // Both entries ran, and never at once on the same processor.
  EXPECT_EQ(log->calls, 2);
  EXPECT_FALSE(log->overlapped);
  EXPECT_TRUE(dispatch_->wait(region, 1, soon()));
}

TEST_P(AudioPool, AHungProcessorCostsOnlyItsOwnWorker) {
  // Instance 1 hangs in its block and is queued twice more meanwhile; of the two
  // workers, the one that finds it busy must go on serving instance 2.
  BlockRegion stuck = make_region();
  auto stuck_log = install_probe(1, stuck, 16, [](ProbeLog& log) { log.hold = true; });
  BlockRegion healthy = make_region();
  auto healthy_log = install_probe(2, healthy);
  stuck.begin(kCommandProcess, true);
  ASSERT_TRUE(dispatch_->submit(1));
  while (!stuck_log->holding) std::this_thread::sleep_for(1ms);
  // Two more entries for the held instance, which whichever worker picks them up finds busy.
  ASSERT_TRUE(dispatch_->queue(1));
  ASSERT_TRUE(dispatch_->queue(1));
  ASSERT_TRUE(dispatch_->wake(1));
  // Twenty blocks on instance 2 complete while instance 1 is still held.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(run(healthy, 2)) << "block " << i;
  EXPECT_EQ(healthy_log->calls, 20);

  // Once the slot is free, the entries that found it busy still run, one at a time.
  stuck_log->hold = false;
  const auto deadline = soon();
  while (stuck_log->calls < 3 && app::Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // One call for the held block plus one for each of the two entries queued while it was held.
  EXPECT_EQ(stuck_log->calls, 3);
  EXPECT_FALSE(stuck_log->overlapped);
  EXPECT_TRUE(dispatch_->wait(stuck, 1, soon()));
  EXPECT_TRUE(run(healthy, 2));
}

TEST_P(AudioPool, ManyInstancesQueuedTogetherAllComplete) {
  constexpr std::uint32_t kInstances = 256;
  std::vector<BlockRegion> regions;
  std::vector<app::Pending> pending;
  regions.reserve(kInstances);
  for (std::uint32_t n = 1; n <= kInstances; ++n) {
    regions.push_back(make_region(64, 4));
    auto plugin = mock::open(infos()[0]);
    ASSERT_TRUE(install(n, regions.back(), *(*plugin)->processor(48000, 64)));
    regions.back().set_frames(64);
    regions.back().set_inputs(true, false);
    // Sample 5 of each region's input holds its instance number, and after each block sample 5 of
    // its output must hold that number.
    regions.back().channel(BlockChannel::MainInLeft)[5] = static_cast<float>(n);
  }
  // Built after every `push_back`, so each pointer is taken once the vector has stopped growing.
  for (std::uint32_t n = 1; n <= kInstances; ++n) pending.push_back({&regions[n - 1], n});
  for (int cycle = 0; cycle < 10; ++cycle) {
    for (std::uint32_t n = 1; n <= kInstances; ++n) {
      // Resetting the output to -1 before each cycle proves the number seen afterwards comes from
      // this cycle's block.
      regions[n - 1].channel(BlockChannel::OutLeft)[5] = -1.0f;
      regions[n - 1].begin(kCommandProcess, true);
      ASSERT_TRUE(dispatch_->queue(n));
    }
    ASSERT_TRUE(dispatch_->wake(kInstances));
    // One wait covers all 256 pending requests against the same deadline.
    ASSERT_TRUE(dispatch_->wait(pending, soon()));
    for (std::uint32_t n = 1; n <= kInstances; ++n) {
      ASSERT_EQ(regions[n - 1].channel(BlockChannel::OutLeft)[5], static_cast<float>(n));
    }
  }
}

TEST_P(AudioPool, InstancesComeAndGoWhileOthersRun) {
  BlockRegion steady = make_region();
  auto steady_log = install_probe(1, steady);
  std::atomic<bool> done{false};
  // A fatal assertion here only leaves this lambda, not the test.
  std::thread audio([&] {
    while (!done) ASSERT_TRUE(run(steady, 1));
  });
  // Each round installs a fresh instance in slot 2, runs it once and removes it, while instance 1
  // keeps running on the other thread.
  for (int i = 0; i < 50; ++i) {
    BlockRegion region = make_region();
    auto plugin = mock::open(infos()[1]);
    ASSERT_TRUE(install(2, region, *(*plugin)->processor(48000, 64)));
    ASSERT_TRUE(run(region, 2));
    ASSERT_TRUE(pool_->remove(2));
  }
  done = true;
  audio.join();
  EXPECT_GT(steady_log->calls, 0);
  EXPECT_FALSE(steady_log->overlapped);
}

// Installing and removing; the mode does not matter here.
class AudioPoolSlots : public TransportFixture {
 protected:
  void SetUp() override { start(WaitMode::Socket); }
};

TEST_F(AudioPoolSlots, InstallRefusesBadAndTakenSlots) {
  BlockRegion region = make_region(64, 8);
  auto probe = [] { return std::make_unique<ProbeProcessor>(std::make_shared<ProbeLog>()); };
  // Slots run from 1 to 4096, so 0 and 4097 are both refused.
  for (std::uint32_t bad : {0u, 4097u}) {
    auto result = install(bad, region, probe());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "invalid instance slot");
  }
  ASSERT_TRUE(install(4096, region, probe()));
  auto again = install(4096, region, probe());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().chain(), "the processor was already taken");
  ASSERT_TRUE(run(region, 4096));

  // Removing a slot empties it, and installing again makes it idle.
  ASSERT_TRUE(pool_->remove(4096));
  EXPECT_EQ(pool_->slot_state(4096), Pool::kEmpty);
  ASSERT_TRUE(install(4096, region, probe()));
  EXPECT_EQ(pool_->slot_state(4096), Pool::kIdle);
}

TEST_F(AudioPoolSlots, RemovalOfEmptyAndInvalidSlots) {
  // Removing a slot that holds nothing succeeds; only slot numbers out of range fail.
  EXPECT_TRUE(pool_->remove(17));
  auto invalid = pool_->remove(0);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().chain(), "invalid instance slot");
  EXPECT_EQ(pool_->remove(4097).error().chain(), "invalid instance slot");
}

TEST_F(AudioPoolSlots, ClosingWithAQueuedRequestTimesOutAfterHalfASecond) {
  BlockRegion region = make_region();
  install_probe(3, region);
  region.begin(kCommandProcess, true);  // started but never queued
  // The request has begun but was never queued, so the slot looks busy and removal gives up,
  // leaving the slot idle and still usable.
  auto removed = pool_->remove(3);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().chain(), "queued processor request did not finish before close");
  EXPECT_EQ(pool_->slot_state(3), Pool::kIdle);

  // The slot still works, and once the request is done removal succeeds.
  ASSERT_TRUE(dispatch_->submit(3));
  ASSERT_TRUE(dispatch_->wait(region, 3, soon()));
  EXPECT_TRUE(pool_->remove(3));
}

TEST_F(AudioPoolSlots, ClosingWhileTheProcessorRunsTimesOutAfterHalfASecond) {
  BlockRegion region = make_region();
  auto log = install_probe(3, region);
  log->hold = true;
  region.begin(kCommandProcess, true);
  ASSERT_TRUE(dispatch_->submit(3));
  while (!log->holding) std::this_thread::sleep_for(1ms);
  // With `process` held, removal gives up with its own message; the slot can be removed once the
  // block has been released and waited for.
  auto removed = pool_->remove(3);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().chain(), "processor did not finish before close");

  log->hold = false;
  ASSERT_TRUE(dispatch_->wait(region, 3, soon()));
  EXPECT_TRUE(pool_->remove(3));
  EXPECT_EQ(pool_->slot_state(3), Pool::kEmpty);
}

TEST(AudioPoolStart, StartsWorkersNamedAfterTheirIndexWithSocketTimeOuts) {
  auto dispatch = app::Dispatch::create(app::unique_shm_path("dispatch"), WaitMode::Socket);
  ASSERT_TRUE(dispatch);
  auto [orvane, helper] = test::loopback_connection();
  dispatch->attach_audio_socket(orvane);
  // No worker count is given, so it follows the online processors, clamped to 2..8: 16 processors
  // give 8 workers and 1 gives 2.
  auto pool = Pool::start(*open_dispatch(dispatch->path()), helper);
  ASSERT_TRUE(pool);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  EXPECT_EQ((*pool)->worker_count(), static_cast<unsigned>(std::clamp<long>(online, 2, 8)));

  // One `length` serves both calls because both options fill a `timeval`.
  timeval receive{}, send{};
  socklen_t length = sizeof receive;
  getsockopt(helper, SOL_SOCKET, SO_RCVTIMEO, &receive, &length);
  getsockopt(helper, SOL_SOCKET, SO_SNDTIMEO, &send, &length);
  // A zero receive time-out means receives on the helper end block without a limit.
  EXPECT_EQ(receive.tv_sec * 1'000'000 + receive.tv_usec, 0);
  // The kernel keeps the time-out in clock ticks and reports it rounded up.
  EXPECT_GE(send.tv_sec * 1'000'000 + send.tv_usec, 50'000);
  // The send time-out is 50 ms, read back as at least 50 ms and under 60 ms.
  EXPECT_LT(send.tv_sec * 1'000'000 + send.tv_usec, 60'000);

  std::set<std::string> names;
  // Each entry of /proc/self/task is one thread of this process, and its "comm" file holds the
  // thread's name.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("bridge-audio-")) names.insert(name);
  }
  EXPECT_TRUE(names.contains("bridge-audio-0"));
  EXPECT_TRUE(names.contains("bridge-audio-1"));
  (*pool)->stop();
}

TEST(AudioPoolStart, WorkerSpinComesFromTheEnvironmentOrTheModesDefault) {
  const char* variable = Pool::kSpinVariable;
  struct Case {
    const char* value;  // null: unset
    bool native;
    std::chrono::nanoseconds spin;
  };
  // Unset, unparsable or trailing-garbage values, and one as large as 2000000, fall back to the
  // mode's default; "0" and "25" are taken as microseconds.
  const Case cases[] = {
      {nullptr, false, Pool::kDefaultSocketSpin}, {nullptr, true, Pool::kDefaultNativeSpin},
      {"0", false, 0ns},                          {"25", true, 25us},
      {"junk", false, Pool::kDefaultSocketSpin},  {"12x", true, Pool::kDefaultNativeSpin},
      {"2000000", false, Pool::kDefaultSocketSpin},
  };
  for (const Case& c : cases) {
    if (c.value != nullptr) {
      setenv(variable, c.value, 1);
    } else {
      unsetenv(variable);
    }
    EXPECT_EQ(Pool::worker_spin(c.native), c.spin) << (c.value ? c.value : "unset");
  }
  // Unset again so later tests see no spin setting from this one.
  unsetenv(variable);

  // An explicit spin wins.
  auto dispatch = app::Dispatch::create(app::unique_shm_path("dispatch"), WaitMode::Socket);
  ASSERT_TRUE(dispatch);
  auto [orvane, helper] = test::loopback_connection();
  dispatch->attach_audio_socket(orvane);
  // A fourth argument of 7 µs overrides both the environment and the mode's default.
  auto pool = Pool::start(*open_dispatch(dispatch->path()), helper, 2, 7us);
  ASSERT_TRUE(pool);
  EXPECT_EQ((*pool)->spin(), 7us);
  (*pool)->stop();
}

TEST(AudioPoolStart, RefusesNativeWaitsThatAreNotThere) {
  auto dispatch = app::Dispatch::create(app::unique_shm_path("dispatch"), WaitMode::Native);
  ASSERT_TRUE(dispatch);
  auto mapping = open_dispatch(dispatch->path());
  ASSERT_TRUE(mapping);
  auto [orvane, helper] = test::loopback_connection();
  // The application end is never attached in this test, so it is closed at once.
  close(orvane);
  // For its lifetime native waits look absent, so starting a pool in native mode must fail with
  // the message below.
  address_wait::ScopedAbsentForTesting hidden;
  auto pool = Pool::start(std::move(*mapping), helper, 2);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().chain(), "native shared-address waits are unavailable in this helper");
}

}  // namespace
}  // namespace orvane::bridge
