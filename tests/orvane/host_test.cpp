// Hosts over several helpers against the real helper: placement, crashes and hangs
// named and recorded, quarantine, the hang watchdog, restarts that keep what went
// through the host (and what the plug-in reported), and project loads, with the mocks'
// crash and hang hooks, plug-ins that crash or hang while loading, and the CLAP
// recorder test plug-in.

#include "orvane/host.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <set>
#include <thread>

#include "support/allocation_counter.h"
#include "support/process.h"

namespace orvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const PluginInfo& mock(std::string_view id) {
  static const std::vector<PluginInfo> all = infos();
  for (const auto& info : all) {
    if (info.plugin.id == id) return info;
  }
  throw std::runtime_error("no such mock");
}

// A plug-in that crashes or hangs as soon as its library is loaded.
PluginInfo misbehaving(std::string_view kind) {
  PluginInfo info;
  info.plugin.format = Format::Clap;
  info.plugin.path = (fs::path(test::host_binary()).parent_path().parent_path() /
                      "misbehaving-plugins" / (std::string(kind) + ".clap"))
                         .string();
  info.plugin.id = "misbehaving." + std::string(kind);
  info.plugin.name = std::string(kind);
  info.plugin.vendor = "Misbehaving";
  return info;
}

// The CLAP recorder test plug-in that takes MIDI. It echoes the parameter values a
// block brings as changes of its own, which reach the host in the idle notices as an
// editor's changes do, and keeps a MIDI program change in its state ("RCDR", two
// doubles, the program byte) while reporting it only as a dirty state.
const PluginInfo& recorder() {
  static const PluginInfo info = [] {
    auto found =
        scan(test::host_binary(), std::string(ORVANE_TEST_PLUGIN_DIR) + "/clap/instruments.clap");
    if (!found) throw std::runtime_error(found.error().chain());
    for (const auto& candidate : *found) {
      if (candidate.plugin.id == "org.orvane.test.recorder-midi") return candidate;
    }
    throw std::runtime_error("no recorder");
  }();
  return info;
}
constexpr std::uint32_t kLevel = 5;  // -10..10
constexpr std::uint32_t kSteps = 6;  // 0..10, stepped
constexpr std::size_t kProgramAt = 20;

const std::vector<float> kIn(64, 0.5f);

ProcessInput block(std::span<const EventRecord> events = {}) {
  return {.frames = 64, .left = kIn, .right = kIn, .events = events};
}

class HostFixture {
 protected:
  HostFixture() : record_(unique_shm_path("crash-record.json")) {}
  ~HostFixture() { std::remove(record_.c_str()); }

  Host make(HostOptions options) {
    options.helper = test::host_binary();
    options.crash_record = record_;
    auto host = Host::create(std::move(options));
    if (!host) throw std::runtime_error(host.error().chain());
    return std::move(*host);
  }

  InstanceId open_gain(Host& host, double gain) {
    auto id = host.open(mock(kMockGainId));
    EXPECT_TRUE(id) << id.error().chain();
    EXPECT_TRUE(host.set_value(*id, 0, gain));
    EXPECT_TRUE(host.prepare(*id, 48000, 64, 8));
    return *id;
  }

  // Idles until `done` holds (or a minute passes).
  static void idle_until(Host& host, const std::function<bool()>& done) {
    for (int i = 0; i < 6000 && !done(); ++i) {
      (void)host.idle();
      std::this_thread::sleep_for(10ms);
    }
  }

  // Opens the recorder with a processor.
  static InstanceId open_recorder(Host& host) {
    auto id = host.open(recorder());
    EXPECT_TRUE(id) << id.error().chain();
    EXPECT_TRUE(host.prepare(*id, 48000, 64, 8));
    return *id;
  }

  // Runs one block with `events` through `id`.
  static void run(Host& host, InstanceId id, std::span<const EventRecord> events = {}) {
    EXPECT_EQ(host.process(id, block(events), 10s).health, BlockHealth::Done);
  }

  // Crashes the helper of `culprit`, a mock gain, in a block.
  static void crash_block(Host& host, InstanceId culprit) {
    const EventRecord hook[] = {param_record(0, 98, 1.0)};
    run(host, culprit, hook);
    EXPECT_EQ(host.process(culprit, block(), 10s).health, BlockHealth::Crashed);
  }

  // The same, and waits until the host handled it.
  static void crash(Host& host, InstanceId culprit, const std::vector<CrashReport>& reports) {
    crash_block(host, culprit);
    idle_until(host, [&] { return !reports.empty(); });
  }

  // The program byte of the instance's state now.
  static int program(Host& host, InstanceId id) {
    auto state = host.save_state(id);
    if (!state || state->size() <= kProgramAt) return -1;
    return (*state)[kProgramAt];
  }

  // The first sample of a block through `id`, or NaN when it did not process.
  static float level(Host& host, InstanceId id) {
    const BlockResult result = host.process(id, block(), 10s);
    return result.health == BlockHealth::Done ? result.output.left[10]
                                              : std::numeric_limits<float>::quiet_NaN();
  }

  std::string record_;
};

class HostTest : public HostFixture, public ::testing::TestWithParam<WaitMode> {};

INSTANTIATE_TEST_SUITE_P(BothModes, HostTest, ::testing::Values(WaitMode::Native, WaitMode::Socket),
                         [](const auto& info) {
                           return info.param == WaitMode::Native ? "Native" : "Socket";
                         });

TEST_P(HostTest, ACrashInASharedHelperNamesTheCulpritAndTheOthersResumeWithTheirValues) {
  std::vector<CrashReport> reports;
  Host host = make({.mode = GetParam(),
                    .on_crash = [&](const CrashReport& report) { reports.push_back(report); }});
  const InstanceId culprit = open_gain(host, 0.5);
  const InstanceId saved = open_gain(host, 0.25);
  ASSERT_TRUE(host.save_state(saved));
  ASSERT_TRUE(host.set_value(saved, 0, 0.375));  // after the save: must survive too
  const InstanceId other = open_gain(host, 0.125);
  EXPECT_EQ(host.helper_count(), 1u);
  const pid_t first = host.helper_pid(saved);
  EXPECT_FLOAT_EQ(level(host, saved), 0.375f);

  const EventRecord crash[] = {param_record(0, 98, 1.0)};
  EXPECT_EQ(host.process(culprit, block(crash), 10s).health, BlockHealth::Done);
  EXPECT_EQ(host.process(culprit, block(), 10s).health, BlockHealth::Crashed);
  idle_until(host, [&] { return !reports.empty(); });

  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].culprit, culprit);
  EXPECT_FALSE(reports[0].hang);
  EXPECT_EQ(reports[0].exit_status, 70);
  EXPECT_EQ(std::set(reports[0].instances.begin(), reports[0].instances.end()),
            (std::set{culprit, saved, other}));
  EXPECT_FALSE(reports[0].restart_error);
  EXPECT_EQ(host.status(culprit), InstanceStatus::Crashed);
  EXPECT_EQ(host.process(culprit, block(), 10s).health, BlockHealth::Unavailable);
  const std::string key = plugin_key(mock(kMockGainId));
  EXPECT_EQ(host.crash_record().entries().at(key), (CrashCounts{1, 0}));

  // The others are back in a new helper with the values set after their last save.
  EXPECT_EQ(host.status(saved), InstanceStatus::Alive);
  EXPECT_NE(host.helper_pid(saved), first);
  EXPECT_FLOAT_EQ(level(host, saved), 0.375f);
  EXPECT_FLOAT_EQ(level(host, other), 0.125f);

  // The culprit comes back when asked, alone, with its own values.
  ASSERT_TRUE(host.restart(culprit));
  EXPECT_EQ(host.status(culprit), InstanceStatus::Alive);
  EXPECT_NE(host.helper_pid(culprit), host.helper_pid(saved));
  EXPECT_FLOAT_EQ(level(host, culprit), 0.5f);
  EXPECT_EQ(host.helper_count(), 2u);
}

TEST_P(HostTest, SurvivorsComeBackWithTheStateThenTheValuesSetThenThePluginsOwnChanges) {
  std::vector<CrashReport> reports;
  Host host = make({.mode = GetParam(),
                    .on_crash = [&](const CrashReport& report) { reports.push_back(report); }});
  const InstanceId culprit = open_gain(host, 0.5);
  const InstanceId survivor = open_recorder(host);
  ASSERT_TRUE(host.set_value(survivor, kLevel, 0.25));
  ASSERT_TRUE(host.set_value(survivor, kSteps, 0.3));
  const EventRecord program_change[] = {midi_record(0, 0xC0, 7, 0)};
  run(host, survivor, program_change);
  ASSERT_TRUE(host.save_state(survivor));  // Level 0.25, Steps 0.3, program 7

  // Since the save: values set here, then the plug-in moves Level itself (in a block
  // of its own, after the value set here has reached it).
  ASSERT_TRUE(host.set_value(survivor, kLevel, 0.5));
  ASSERT_TRUE(host.set_value(survivor, kSteps, 0.6));
  run(host, survivor);
  const EventRecord edit[] = {param_record(0, kLevel, 0.75)};
  run(host, survivor, edit);
  idle_until(host, [&] {
    const Instance* instance = host.instance(survivor);
    if (instance == nullptr) return false;
    const auto level = instance->changes_since_state().find(kLevel);
    return level != instance->changes_since_state().end() && level->second == 0.75;
  });
  const pid_t before = host.helper_pid(survivor);

  crash(host, culprit, reports);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].culprit, culprit);
  ASSERT_EQ(host.status(survivor), InstanceStatus::Alive);
  EXPECT_NE(host.helper_pid(survivor), before);
  // The plug-in's own change is newest, the value set here next, the program comes
  // from the state alone.
  EXPECT_EQ(host.value(survivor, kLevel), 0.75);
  EXPECT_NEAR(*host.value(survivor, kSteps), 0.6, 1e-12);
  EXPECT_EQ(program(host, survivor), 7);
  run(host, survivor);
}

TEST_P(HostTest, DirtySnapshotsKeepWhatThePluginChangedWithoutAParameter) {
  std::vector<CrashReport> reports;
  Host host = make({.mode = GetParam(),
                    .snapshot_interval = 20ms,
                    .on_crash = [&](const CrashReport& report) { reports.push_back(report); }});
  const InstanceId culprit = open_gain(host, 0.5);
  const InstanceId survivor = open_recorder(host);
  ASSERT_TRUE(host.save_state(survivor));  // program 0
  // The application watches the instance's notices itself, as one that shows them does.
  std::vector<Notice::Kind> seen;
  host.instance(survivor)->on_notice([&](const Notice& notice) { seen.push_back(notice.kind); });

  // The program is in no parameter: only a snapshot taken on the dirty notice keeps it.
  const EventRecord program_change[] = {midi_record(0, 0xC0, 9, 0)};
  run(host, survivor, program_change);
  const auto snapshot_program = [&] {
    const Instance* instance = host.instance(survivor);
    if (instance == nullptr || !instance->last_state()) return -1;
    const auto& state = *instance->last_state();
    return state.size() > kProgramAt ? int{state[kProgramAt]} : -1;
  };
  idle_until(host, [&] { return snapshot_program() == 9; });
  ASSERT_EQ(snapshot_program(), 9);
  EXPECT_NE(std::ranges::find(seen, Notice::Kind::StateDirty), seen.end());
  // A change the plug-in reports after the snapshot comes back on top of it.
  const EventRecord edit[] = {param_record(0, kLevel, 0.75)};
  run(host, survivor, edit);
  idle_until(host, [&] {
    const Instance* instance = host.instance(survivor);
    return instance != nullptr && instance->changes_since_state().contains(kLevel);
  });

  crash(host, culprit, reports);
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_EQ(host.status(survivor), InstanceStatus::Alive);
  EXPECT_EQ(host.value(survivor, kLevel), 0.75);
  EXPECT_EQ(program(host, survivor), 9);
}

TEST_P(HostTest, SurvivorsCanWaitForTheApplicationToRestartThem) {
  std::vector<CrashReport> reports;
  Host host = make({.mode = GetParam(),
                    .restart_survivors = false,
                    .on_crash = [&](const CrashReport& report) { reports.push_back(report); }});
  const InstanceId culprit = open_gain(host, 0.5);
  const InstanceId first = open_gain(host, 0.25);
  const InstanceId second = open_gain(host, 0.125);
  const EventRecord crash[] = {param_record(0, 98, 1.0)};
  (void)host.process(culprit, block(crash), 10s);
  (void)host.process(culprit, block(), 10s);
  idle_until(host, [&] { return !reports.empty(); });
  for (int i = 0; i < 3; ++i) (void)host.idle();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(host.status(first), InstanceStatus::Crashed);
  EXPECT_EQ(host.process(first, block(), 10s).health, BlockHealth::Unavailable);

  // Restarting one of them brings back the helper with all of them.
  ASSERT_TRUE(host.restart(first));
  EXPECT_EQ(host.status(second), InstanceStatus::Alive);
  EXPECT_FLOAT_EQ(level(host, first), 0.25f);
  EXPECT_FLOAT_EQ(level(host, second), 0.125f);
  EXPECT_EQ(host.status(culprit), InstanceStatus::Crashed);
  (void)host.idle();
  EXPECT_EQ(reports.size(), 1u);
}

TEST_P(HostTest, NeitherABlockInFlightBesideTheCrashNorACallAfterItIsBlamed) {
  std::vector<CrashReport> reports;
  Host host =
      make({.mode = GetParam(), .hang_timeout = 60s, .on_crash = [&](const CrashReport& report) {
              reports.push_back(report);
            }});
  const InstanceId crashing = open_gain(host, 0.5);
  const InstanceId beside = open_gain(host, 0.25);
  const InstanceId called = *host.open(mock(kMockSineId));
  // `beside` sits in a block on another audio thread while `crashing` brings the
  // helper down.
  const EventRecord hang[] = {param_record(0, 99, 1.0)};
  run(host, beside, hang);
  std::thread audio([&] { (void)host.process(beside, block(), 60s); });
  idle_until(host, [&] {
    const Instance* instance = host.instance(beside);
    return instance != nullptr && instance->block_pending();
  });
  crash_block(host, crashing);
  audio.join();
  // Before the next idle the application calls another instance: its request is
  // refused without reaching any plug-in.
  for (int i = 0; i < 6000 && host.helper_count() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(host.value(called, 0));
  idle_until(host, [&] { return !reports.empty(); });

  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].culprit, beside);
  EXPECT_NE(reports[0].culprit, called);
  EXPECT_FALSE(host.crash_record().quarantined(plugin_key(mock(kMockSineId))));
  EXPECT_EQ(host.status(called), InstanceStatus::Alive);
  EXPECT_EQ(host.value(called, 0), 0.5);
  EXPECT_FLOAT_EQ(level(host, beside), 0.25f);
}

TEST_P(HostTest, ProcessDoesNotAllocate) {
  Host host = make({.mode = GetParam()});
  const InstanceId gain = open_gain(host, 0.5);
  ASSERT_EQ(host.process(gain, block(), 10s).health, BlockHealth::Done);
  orvane::testing::AllocationCounter counter;
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(host.process(gain, block(), 10s).health, BlockHealth::Done);
  EXPECT_EQ(counter.count(), 0u);
}

TEST_P(HostTest, AHangInProcessIsKilledAfterTheHangTimeOutAndTheOthersResume) {
  std::vector<CrashReport> reports;
  Host host =
      make({.mode = GetParam(), .hang_timeout = 1s, .on_crash = [&](const CrashReport& report) {
              reports.push_back(report);
            }});
  const InstanceId hung = open_gain(host, 0.5);
  const InstanceId other = open_gain(host, 0.25);
  const EventRecord hang[] = {param_record(0, 99, 1.0)};
  ASSERT_EQ(host.process(hung, block(hang), 10s).health, BlockHealth::Done);

  // Short waits come back late until the block has been out for the hang time-out.
  std::vector<BlockHealth> seen;
  for (int i = 0; i < 1000; ++i) {
    seen.push_back(host.process(hung, block(), 20ms).health);
    if (seen.back() != BlockHealth::Late) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.back(), BlockHealth::Hung);
  EXPECT_GE(host.late_blocks(hung), 1u);
  idle_until(host, [&] { return !reports.empty(); });
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].culprit, hung);
  EXPECT_TRUE(reports[0].hang);
  EXPECT_EQ(host.status(hung), InstanceStatus::Hung);
  EXPECT_EQ(host.crash_record().entries().at(plugin_key(mock(kMockGainId))), (CrashCounts{0, 1}));
  EXPECT_FLOAT_EQ(level(host, other), 0.25f);
}

TEST_P(HostTest, AHungBlockNobodyWaitsForIsFoundByIdle) {
  std::vector<CrashReport> reports;
  Host host =
      make({.mode = GetParam(), .hang_timeout = 500ms, .on_crash = [&](const CrashReport& report) {
              reports.push_back(report);
            }});
  const InstanceId hung = open_gain(host, 0.5);
  const InstanceId other = open_gain(host, 0.25);
  const EventRecord hang[] = {param_record(0, 99, 1.0)};
  ASSERT_EQ(host.process(hung, block(hang), 10s).health, BlockHealth::Done);
  EXPECT_EQ(host.process(hung, block(), 1ms).health, BlockHealth::Late);
  idle_until(host, [&] { return !reports.empty(); });
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].culprit, hung);
  EXPECT_TRUE(reports[0].hang);
  EXPECT_FLOAT_EQ(level(host, other), 0.25f);
}

TEST_P(HostTest, LateBlocksAreCountedAndNothingIsKilled) {
  std::vector<CrashReport> reports;
  Host host = make({.mode = GetParam(),
                    .hang_timeout = 10s,
                    .late_after = 50ms,
                    .on_crash = [&](const CrashReport& report) { reports.push_back(report); }});
  const InstanceId slow = open_gain(host, 0.5);
  const pid_t helper = host.helper_pid(slow);
  ASSERT_TRUE(host.set_value(slow, 96, 1.0));  // the next block sleeps 200 ms, once
  BlockHealth first = host.process(slow, block(), 20ms).health;
  EXPECT_EQ(first, BlockHealth::Late);
  BlockResult result;
  for (int i = 0; i < 1000; ++i) {
    result = host.process(slow, block(), 20ms);
    if (result.health != BlockHealth::Late) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(result.health, BlockHealth::Done);
  EXPECT_GE(host.late_blocks(slow), 1u);
  for (int i = 0; i < 5; ++i) (void)host.idle();
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(host.status(slow), InstanceStatus::Alive);
  EXPECT_EQ(host.helper_pid(slow), helper);
  EXPECT_FLOAT_EQ(level(host, slow), 0.5f);
}

TEST_P(HostTest, AProjectLoadFailsOnlyTheInstancesThatFailOrCrash) {
  std::vector<CrashReport> reports;
  Host host = make({.mode = GetParam(),
                    .on_crash = [&](const CrashReport& report) { reports.push_back(report); }});
  // A state saved elsewhere: gain 0.25.
  std::vector<std::uint8_t> quarter;
  {
    const InstanceId donor = open_gain(host, 0.25);
    quarter = *host.save_state(donor);
    ASSERT_TRUE(host.close(donor));
  }
  const std::vector<std::uint8_t> junk{1, 2, 3};
  const orvane::Setup setup{48000, 64};
  const std::vector<LoadItem> items = {
      {.info = mock(kMockGainId), .state = quarter, .setup = setup}, {.info = misbehaving("crash")},
      {.info = mock(kMockGainId), .state = junk, .setup = setup},    {.info = mock(kMockSineId)},
      {.info = mock(kMockGainId), .state = quarter, .setup = setup},
  };
  const auto loaded = host.load(items);
  ASSERT_EQ(loaded.size(), items.size());
  ASSERT_TRUE(loaded[0]) << loaded[0].error().chain();
  ASSERT_FALSE(loaded[1]);
  ASSERT_FALSE(loaded[2]);
  EXPECT_EQ(loaded[2].error().chain(), "loading Mock Gain: not a mock state");
  ASSERT_TRUE(loaded[3]) << loaded[3].error().chain();
  ASSERT_TRUE(loaded[4]) << loaded[4].error().chain();

  (void)host.idle();
  ASSERT_EQ(reports.size(), 1u);
  const InstanceId crashed = reports[0].culprit;
  EXPECT_NE(crashed, 0u);
  EXPECT_EQ(host.status(crashed), InstanceStatus::Crashed);
  EXPECT_TRUE(host.crash_record().quarantined(plugin_key(misbehaving("crash"))));
  EXPECT_EQ(host.status(*loaded[0]), InstanceStatus::Alive);
  EXPECT_FLOAT_EQ(level(host, *loaded[0]), 0.25f);
  EXPECT_FLOAT_EQ(level(host, *loaded[4]), 0.25f);
  EXPECT_EQ(host.value(*loaded[3], 0), 0.5);
}

TEST_P(HostTest, ARequestThatHangsKillsItsHelperAndTheOthersResume) {
  std::vector<CrashReport> reports;
  Host host =
      make({.mode = GetParam(), .load_timeout = 1s, .on_crash = [&](const CrashReport& report) {
              reports.push_back(report);
            }});
  const InstanceId other = open_gain(host, 0.25);
  auto hung = host.open(misbehaving("hang"));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().kind(), ErrorKind::TimedOut);
  (void)host.idle();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].hang);
  EXPECT_EQ(host.status(reports[0].culprit), InstanceStatus::Hung);
  EXPECT_EQ(host.crash_record().entries().at(plugin_key(misbehaving("hang"))), (CrashCounts{0, 1}));
  EXPECT_EQ(host.status(other), InstanceStatus::Alive);
  EXPECT_FLOAT_EQ(level(host, other), 0.25f);
}

class HostPlacement : public HostFixture, public ::testing::Test {};

TEST_F(HostPlacement, PoliciesAndOverridesChooseTheHelpers) {
  PluginInfo gain = mock(kMockGainId);
  PluginInfo sine = mock(kMockSineId);
  struct Case {
    Placement placement;
    std::map<std::string, Placement> overrides;
    // Which of gain, gain, sine share a helper: the index of the instance whose
    // helper each uses.
    std::vector<int> helper_of;
  };
  const std::vector<Case> cases = {
      {Placement::Shared, {}, {0, 0, 0}},
      {Placement::PerVendor, {}, {0, 0, 0}},
      {Placement::PerPlugin, {}, {0, 0, 2}},
      {Placement::PerInstance, {}, {0, 1, 2}},
      {Placement::Shared, {{plugin_key(sine), Placement::PerInstance}}, {0, 0, 2}},
  };
  for (const Case& c : cases) {
    Host host = make({.placement = c.placement, .overrides = c.overrides});
    const std::vector<InstanceId> ids = {*host.open(gain), *host.open(gain), *host.open(sine)};
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(host.helper_pid(ids[i]), host.helper_pid(ids[c.helper_of[i]]))
          << "case " << static_cast<int>(c.placement) << " instance " << i;
      if (c.helper_of[i] != static_cast<int>(i)) continue;
      for (std::size_t j = 0; j < i; ++j) {
        EXPECT_NE(host.helper_pid(ids[i]), host.helper_pid(ids[j])) << "instance " << i;
      }
    }
    std::set<pid_t> helpers;
    for (InstanceId id : ids) helpers.insert(host.helper_pid(id));
    EXPECT_EQ(host.helper_count(), helpers.size());
    // Closing every instance of a helper ends it.
    for (InstanceId id : ids) ASSERT_TRUE(host.close(id));
    EXPECT_EQ(host.helper_count(), 0u);
  }
}

TEST_F(HostPlacement, TheCrashRecordOutlivesTheHostAndQuarantinesUntilCleared) {
  const std::string key = plugin_key(mock(kMockSineId));
  {
    Host host = make({});
    const InstanceId sine = *host.open(mock(kMockSineId));
    ASSERT_TRUE(host.prepare(sine, 48000, 64));
    const EventRecord crash[] = {param_record(0, 98, 1.0)};
    (void)host.process(sine, block(crash), 10s);
    (void)host.process(sine, block(), 10s);
    idle_until(host, [&] { return host.status(sine) == InstanceStatus::Crashed; });
    ASSERT_TRUE(host.crash_record().quarantined(key));
  }
  Host host = make({});  // Shared: all together, but for the quarantined plug-in
  EXPECT_EQ(host.crash_record().entries().at(key), (CrashCounts{1, 0}));
  const InstanceId gain = *host.open(mock(kMockGainId));
  const InstanceId sine = *host.open(mock(kMockSineId));
  EXPECT_NE(host.helper_pid(sine), host.helper_pid(gain));
  ASSERT_TRUE(host.clear_quarantine(key));
  const InstanceId again = *host.open(mock(kMockSineId));
  EXPECT_EQ(host.helper_pid(again), host.helper_pid(gain));
  EXPECT_FALSE(Host::create({.helper = test::host_binary(), .crash_record = record_})
                   ->crash_record()
                   .quarantined(key));
}

}  // namespace
}  // namespace orvane::app
