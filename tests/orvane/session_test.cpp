// The typed application interface against the real helper: a session, mock instances
// and their blocks, in both wait modes, and restarts after the helper dies.

#include "orvane/session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/allocation_counter.h"
#include "support/process.h"

namespace orvane::app {
namespace {

using namespace std::chrono_literals;

// Searches the mock descriptions once and caches them in a function-local static, so `infos()`
// runs only on the first call; an id that no mock carries throws instead of returning a dangling
// reference.
const PluginInfo& mock(std::string_view id) {
  static const std::vector<PluginInfo> all = infos();
  for (const auto& info : all) {
    if (info.plugin.id == id) return info;
  }
  throw std::runtime_error("no such mock");
}

// Runs each test once per wait mode, each time with a fresh session whose output goes to its own
// uniquely named shared-memory path.
class SessionTest : public ::testing::TestWithParam<WaitMode> {
 protected:
  // The exit callback stores the helper's status so a test can read it from any thread; a failed
  // start stops the test before `session_` is filled.
  void SetUp() override {
    output_ = unique_shm_path("session-output");
    auto started = Session::start({.helper = test::host_binary(),
                                   .mode = GetParam(),
                                   .output_path = output_,
                                   .on_exit = [this](int status) {
                                     exit_seen_.store(status);
                                   }});
    ASSERT_TRUE(started) << started.error().chain();
    session_.emplace(std::move(*started));
  }
  // The session is dropped first, so its helper is gone before the output path is unlinked.
  void TearDown() override {
    session_.reset();
    ::unlink(output_.c_str());
  }

  // Opens a gain mock, sets parameter 0 and prepares it at 48000 Hz with blocks of at most 64
  // frames. Parameter 0 maps to a factor of twice its value: 0.25 gives 0.5x, so an input of 0.5
  // comes out as 0.25.
  Instance open_gain(double gain) {
    auto gain_instance = session_->open(mock(kMockGainId));
    EXPECT_TRUE(gain_instance) << gain_instance.error().chain();
    EXPECT_TRUE(gain_instance->set_value(0, gain));
    auto prepared = gain_instance->prepare(48000, 64, 8);
    EXPECT_TRUE(prepared) << prepared.error().chain();
    return std::move(*gain_instance);
  }

  std::string output_;
  std::optional<Session> session_;
  // Stays -1 until the exit callback runs.
  std::atomic<int> exit_seen_{-1};
};

// The name function turns each mode into a readable suffix for the test names.
INSTANTIATE_TEST_SUITE_P(BothModes, SessionTest,
                         ::testing::Values(WaitMode::Native, WaitMode::Socket), [](const auto& info) {
                           return info.param == WaitMode::Native ? "Native" : "Socket";
                         });

TEST_P(SessionTest, InstancesAnswerWithTypedValues) {
  EXPECT_EQ(session_->mode(), GetParam());
  auto gain = session_->open(mock(kMockGainId));
  ASSERT_TRUE(gain) << gain.error().chain();
  // Slots are numbered from 1, so the first instance in a session gets slot 1.
  EXPECT_EQ(gain->slot(), 1u);
  EXPECT_TRUE(gain->has_editor());
  ASSERT_EQ(gain->params().size(), 6u);
  EXPECT_EQ(gain->params()[0].name, "Gain");

  ASSERT_TRUE(gain->set_value(0, 0.25));
  EXPECT_EQ(gain->value(0), 0.25);
  // The stored value 0.25 is shown as the factor 0.50x, twice the value.
  EXPECT_EQ(gain->format_value(0, 0.25), "0.50x");
  // `value_or(std::nullopt)` turns a failed call into an empty optional, so an error cannot pass
  // as 0.5; "1.00x" parses back to 0.5.
  EXPECT_EQ(gain->parse_value(0, "1.00x").value_or(std::nullopt), std::optional(0.5));
  // Text that does not parse is not an error: the call succeeds with an empty optional. Had it
  // failed, `value_or` would give 0.0 and the check would not match.
  EXPECT_EQ(gain->parse_value(0, "loud").value_or(0.0), std::optional<double>());
  EXPECT_EQ(gain->latency(), 0u);

  // A second instance takes the next slot; states move between them.
  auto other = session_->open(mock(kMockGainId));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->slot(), 2u);
  // A state saved from one instance loads into another of the same mock and carries parameter 0
  // across.
  auto state = gain->save_state();
  ASSERT_TRUE(state);
  ASSERT_TRUE(other->load_state(*state));
  EXPECT_EQ(other->value(0), 0.25);

  // The helper's failures come back as errors with its message.
  const std::vector<std::uint8_t> junk{1, 2, 3};
  auto refused = other->load_state(junk);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "not a mock state");
  // Processing before `prepare` is refused with the helper's message.
  auto unprepared = other->process({.frames = 64});
  ASSERT_FALSE(unprepared);
  EXPECT_EQ(unprepared.error().chain(), "the instance has no processor: prepare it first");

  // A closed slot is used again.
  ASSERT_TRUE(gain->close());
  // Closing slot 1 frees it, so this open gets slot 1 again, not 3.
  auto third = session_->open(mock(kMockSineId));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->slot(), 1u);
}

// A notice raised by a parameter change is handed to the instance's handler during the session's
// idle pass.
TEST_P(SessionTest, NoticesReachTheHandlerOnIdle) {
  auto gain = session_->open(mock(kMockGainId));
  ASSERT_TRUE(gain);
  std::vector<Notice> seen;
  gain->on_notice([&](const Notice& notice) { seen.push_back(notice); });
  ASSERT_TRUE(gain->set_value(1, 1.0));  // latency on
  ASSERT_TRUE(session_->idle());
  // Turning parameter 1 on gives the mock 64 frames of latency, reported as exactly one notice.
  EXPECT_EQ(seen, std::vector{Notice::latency_changed(64)});
  auto report = gain->idle();
  ASSERT_TRUE(report);
  // The session idle has already delivered the notice, so the instance's own idle finds none left.
  EXPECT_TRUE(report->notices.empty());
  EXPECT_EQ(gain->latency(), 64u);
}

// With gain 0.5x, the left input of 0.5 gives 0.25 and the right input of -1.0 gives -0.5. The
// right buffer holds only 32 frames, so frame 40 is silent.
TEST_P(SessionTest, ProcessRunsABlockAndHandsBackOutputsAndEvents) {
  Instance gain = open_gain(0.25);
  std::vector<float> left(64, 0.5f);
  std::vector<float> right(32, -1.0f);  // shorter: silence after its end
  const EventRecord events[] = {note_on_record(3, 0, 60, 0.75), note_off_record(9, 0, 60, 0.0)};
  auto out = gain.process({.frames = 64, .left = left, .right = right, .events = events});
  ASSERT_TRUE(out) << out.error().chain();
  ASSERT_EQ(out->left.size(), 64u);
  EXPECT_FLOAT_EQ(out->left[63], 0.25f);
  EXPECT_FLOAT_EQ(out->right[0], -0.5f);
  EXPECT_FLOAT_EQ(out->right[40], 0.0f);
  ASSERT_EQ(out->events.size(), 2u);  // the gain effect echoes note events
  EXPECT_EQ(out->events[0].kind, bridge::kRecordNoteOn);
  EXPECT_EQ(out->events[1].time, 9u);

  // No input at all is silence; too many frames is refused.
  auto quiet = gain.process({.frames = 16});
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->left[5], 0.0f);
  EXPECT_FALSE(gain.process({.frames = 65}));
  EXPECT_TRUE(gain.reset());
}

// Repeats the chain once with no completion spin and once with a 50 us spin, giving the helper's
// worker the same spin through its environment.
TEST_P(SessionTest, ChainsPassTheSignalAlongWithAndWithoutSpinning) {
  // A block slower than the completion spin (the mock's "Slow" hook sleeps 2 ms) makes
  // the wait ask for its wake-up late; fast blocks complete while it looks.
  for (const auto spin : {0us, 50us}) {
    auto session = Session::start({.helper = test::host_binary(),
                                   .mode = GetParam(),
                                   .environment = {"ORVANE_PLUGIN_HOST_WORKER_SPIN_US=" +
                                                   std::to_string(spin.count())},
                                   .completion_spin = spin});
    ASSERT_TRUE(session) << session.error().chain();
    std::vector<Instance> chain;
    for (int k = 0; k < 4; ++k) {
      auto gain = session->open(mock(kMockGainId));
      ASSERT_TRUE(gain);
      // Values alternate between 0.5 and 0.625, that is factors of 1x and 1.25x, so 0.5 passes the
      // chain as 0.5 * 1 * 1.25 * 1 * 1.25 = 0.78125.
      ASSERT_TRUE(gain->set_value(0, 0.5 + 0.125 * (k % 2)));  // 1x, 1.25x, 1x, 1.25x
      ASSERT_TRUE(gain->prepare(48000, 64, 4));
      chain.push_back(std::move(*gain));
    }
    // Parameter 97 switches on the mock's slow hook for the third instance only, so each cycle
    // mixes slow and fast blocks.
    ASSERT_TRUE(chain[2].set_value(97, 1.0));  // slow
    std::vector<float> in(64, 0.5f);
    for (int cycle = 0; cycle < 20; ++cycle) {
      std::span<const float> left = in;
      // Each instance's left output feeds both input channels of the next.
      for (Instance& gain : chain) {
        auto out = gain.process({.frames = 64, .left = left, .right = left});
        ASSERT_TRUE(out) << out.error().chain();
        left = out->left;
      }
      EXPECT_FLOAT_EQ(left[17], 0.78125f) << "spin " << spin.count() << " cycle " << cycle;
    }
  }
}

// Parameter 99 makes the mock sleep for a minute in every block, so the first block ends with a
// time-out instead of a result.
TEST_P(SessionTest, AHungBlockFailsItsInstanceAtOnceAndSparesTheOthers) {
  Instance hung = open_gain(0.5);
  Instance healthy = open_gain(0.25);
  std::vector<float> in(64, 0.5f);
  ASSERT_TRUE(hung.set_value(99, 1.0));  // every block sleeps a minute
  auto first = hung.process({.frames = 64, .left = in, .right = in});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), ErrorKind::TimedOut);
  // The helper still works on the region: nothing may rewrite or queue it again.
  for (int i = 0; i < 2; ++i) {
    // Later blocks are refused at once with their own message but keep the TimedOut kind, and a
    // reset is refused the same way.
    auto again = hung.process({.frames = 64, .left = in, .right = in});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().chain(), "the instance's previous block has not completed");
    EXPECT_EQ(again.error().kind(), ErrorKind::TimedOut);
  }
  auto reset = hung.reset();
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().chain(), "the instance's previous block has not completed");

  // The other instance in the same helper keeps processing normally: 0.5 at gain 0.5x is 0.25.
  for (int i = 0; i < 20; ++i) {
    auto out = healthy.process({.frames = 64, .left = in, .right = in});
    ASSERT_TRUE(out) << "block " << i << ": " << out.error().chain();
    EXPECT_FLOAT_EQ(out->left[10], 0.25f);
  }
}

// Closes an instance while its block is still hung and checks that the slot stays reserved but is
// otherwise forgotten, until a restart frees it.
TEST_P(SessionTest, AFailedCloseLeavesNoGhostInstance) {
  Instance hung = open_gain(0.5);
  Instance other = open_gain(0.5);
  std::vector<Notice> ghost_notices;
  hung.on_notice([&](const Notice& notice) { ghost_notices.push_back(notice); });
  std::vector<float> in(64, 0.5f);
  ASSERT_TRUE(hung.set_value(99, 1.0));
  ASSERT_FALSE(hung.process({.frames = 64, .left = in, .right = in}));
  // The latency notice is queued while the block is stuck, so an idle pass could still find it for
  // the closing instance.
  ASSERT_TRUE(hung.set_value(1, 1.0));  // a latency notice waits in the helper

  auto closed = hung.close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().chain(), "processor did not finish before close");
  // The hung instance still holds slot 1, and slot 2 belongs to `other`, so the next open gets
  // slot 3.
  EXPECT_EQ(session_->held_slots(), std::vector<std::uint32_t>{1});
  // Idle passes leave the closed instance alone, and its slot is not given out.
  ASSERT_TRUE(session_->idle());
  EXPECT_TRUE(ghost_notices.empty());
  auto third = session_->open(mock(kMockSineId));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->slot(), 3u);
  ASSERT_TRUE(third->close());

  // A new helper holds nothing: the slot is free again and nothing else is reopened.
  ASSERT_TRUE(session_->restart());
  EXPECT_TRUE(session_->held_slots().empty());
  auto reused = session_->open(mock(kMockSineId));
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->slot(), 1u);
  auto out = other.process({.frames = 64, .left = in, .right = in});
  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_FLOAT_EQ(out->left[10], 0.5f);
}

TEST_P(SessionTest, ProcessDoesNotAllocate) {
  Instance gain = open_gain(0.5);
  std::vector<float> in(64, 0.5f);
  const EventRecord events[] = {param_record(0, 0, 0.5)};
  // One block runs before the counter is made, so any setup on the first call is not counted; the
  // 200 blocks after it, each with a parameter event, must not allocate.
  ASSERT_TRUE(gain.process({.frames = 64, .left = in, .right = in}));
  orvane::testing::AllocationCounter counter;
  for (int i = 0; i < 200; ++i) {
    auto out = gain.process({.frames = 64, .left = in, .right = in, .events = events});
    ASSERT_TRUE(out);
  }
  EXPECT_EQ(counter.count(), 0u);
}

// How a helper dies mid-stream.
enum class Death { Killed, Aborted, CrashHook };

// `status` is the exit status the session must report. A signal shows as 128 plus its number; the
// crash hook ends the helper with 70.
struct DeathCase {
  WaitMode mode;
  Death death;
  int status;
};

std::string death_name(const DeathCase& c) {
  // Indexed by the enum's value, so this array must keep the order of `Death`.
  const char* how[] = {"Killed", "Aborted", "CrashHook"};
  return std::string(c.mode == WaitMode::Native ? "Native" : "Socket") +
         how[static_cast<int>(c.death)];
}

class SessionRestartTest : public ::testing::TestWithParam<DeathCase> {};

// Kill is tested in both modes, abort only with the native wait and the crash hook only with the
// socket wait.
INSTANTIATE_TEST_SUITE_P(
    Deaths, SessionRestartTest,
    ::testing::Values(DeathCase{WaitMode::Native, Death::Killed, 128 + SIGKILL},
                    DeathCase{WaitMode::Socket, Death::Killed, 128 + SIGKILL},
                    DeathCase{WaitMode::Native, Death::Aborted, 128 + SIGABRT},
                    DeathCase{WaitMode::Socket, Death::CrashHook, 70}),
    [](const auto& info) { return death_name(info.param); });

TEST_P(SessionRestartTest, AudioResumesAfterTheHelperDiesMidStream) {
  const DeathCase c = GetParam();
  std::atomic<int> reported{-1};
  auto session = Session::start({.helper = test::host_binary(),
                                 .mode = c.mode,
                                 // Far beyond the test's own time limit: the failure below
                                 // must come from noticing the death, not from waiting.
                                 .block_timeout = std::chrono::hours(1),
                                 .on_exit = [&](int status) { reported.store(status); }});
  ASSERT_TRUE(session) << session.error().chain();
  auto gain = session->open(mock(kMockGainId));
  ASSERT_TRUE(gain);
  ASSERT_TRUE(gain->set_value(0, 0.25));
  // The saved state holds the value 0.25, and the restart brings it back.
  ASSERT_TRUE(gain->save_state());  // what the restart brings back
  ASSERT_TRUE(gain->prepare(48000, 64, 4));
  auto sine = session->open(mock(kMockSineId));  // unprepared: reopened without a processor
  ASSERT_TRUE(sine);

  // An audio thread streams blocks until one fails.
  std::atomic<int> blocks{0};
  std::atomic<bool> crash_now{false};
  std::string failure;
  std::thread audio([&] {
    std::vector<float> in(64, 0.5f);
    const EventRecord crash[] = {param_record(0, 98, 1.0)};
    for (;;) {
      // Once the flag is set, the next block carries parameter 98 set to 1.0, which sets off the
      // mock's crash hook inside the helper.
      const bool crash_block = crash_now.load();
      auto out = gain->process({.frames = 64,
                                .left = in,
                                .right = in,
                                .events = crash_block ? std::span<const EventRecord>(crash)
                                                      : std::span<const EventRecord>()});
      // The first failed block records its message and ends the thread, so `join` below returns
      // only after the death has been seen.
      if (!out) {
        failure = out.error().chain();
        return;
      }
      blocks.fetch_add(1);
      std::this_thread::sleep_for(1ms);
    }
  });
  while (blocks.load() < 20) std::this_thread::sleep_for(1ms);
  switch (c.death) {
    case Death::Killed:
      ::kill(session->pid(), SIGKILL);
      break;
    case Death::Aborted:  // as a plug-in that fails an assertion
      ::kill(session->pid(), SIGABRT);
      break;
    case Death::CrashHook:
      crash_now.store(true);
      break;
  }
  audio.join();
  EXPECT_EQ(failure, "the helper exited with status " + std::to_string(c.status));
  // Polls for up to 2500 * 2 ms = 5 s, since the exit callback may come after the failed block.
  for (int i = 0; i < 2500 && reported.load() < 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(reported.load(), c.status);
  EXPECT_FALSE(session->running());
  EXPECT_EQ(session->exit_status(), c.status);
  // Requests made after the death fail with the same message as the failed block.
  auto refused = gain->value(0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), failure);

  auto restarted = session->restart();
  ASSERT_TRUE(restarted) << restarted.error().chain();
  EXPECT_TRUE(session->running());
  EXPECT_EQ(session->exit_status(), std::nullopt);
  std::vector<float> in(64, 0.5f);
  for (int i = 0; i < 10; ++i) {
    // The restart brings back the gain's saved value 0.25 (factor 0.5x) and its processor, so 0.5
    // in gives 0.25 out.
    auto out = gain->process({.frames = 64, .left = in, .right = in});
    ASSERT_TRUE(out) << out.error().chain();
    EXPECT_FLOAT_EQ(out->left[10], 0.25f);  // the saved gain is back
  }
  // The sine mock is reopened with its value 0.5 but without a processor, as before the death.
  EXPECT_EQ(sine->value(0), 0.5);
  EXPECT_FALSE(sine->prepared());
  EXPECT_EQ(reported.load(), c.status);  // the restart itself is not a death
}

// A restart also works while the helper is alive: a new process takes over, with a new pid, and
// the loaded state comes back.
TEST(Session, RestartReplacesARunningHelper) {
  auto session = Session::start({.helper = test::host_binary()});
  ASSERT_TRUE(session);
  const pid_t first = session->pid();
  auto gain = session->open(mock(kMockGainId));
  ASSERT_TRUE(gain);
  ASSERT_TRUE(gain->load_state(*gain->save_state()));
  ASSERT_TRUE(session->restart());
  EXPECT_NE(session->pid(), first);
  EXPECT_EQ(gain->value(0), 0.5);
  session->shutdown();
  EXPECT_FALSE(session->running());
  // After `shutdown`, requests fail with a message saying the session has ended.
  auto after = gain->value(0);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().chain(), "the session has ended");
}

TEST(Session, ControlRequestsHaveDeadlinesAndATimeOutLeavesTheSessionRestartable) {
  // Opening a plug-in has its own long deadline of 60 s, while every other request gets 300 ms.
  auto session = Session::start(
      {.helper = test::host_binary(), .request_timeout = 300ms, .load_timeout = 60s});
  ASSERT_TRUE(session) << session.error().chain();
  auto gain = session->open(mock(kMockGainId));
  ASSERT_TRUE(gain);
  ASSERT_TRUE(gain->prepare(48000, 64, 4));
  const pid_t helper = session->pid();

  // Opening may take long: it waits for a helper that answers after a while.
  ::kill(helper, SIGSTOP);
  std::thread resume([helper] {
    std::this_thread::sleep_for(1s);
    ::kill(helper, SIGCONT);
  });
  auto slow_open = session->open(mock(kMockSineId));
  resume.join();
  ASSERT_TRUE(slow_open) << slow_open.error().chain();
  EXPECT_FALSE(session->stalled());

  // Any other request gives up after its own time-out, and the link is out of step
  // from then on.
  ::kill(helper, SIGSTOP);
  // With the helper stopped, this request gives up after 300 ms and marks the session stalled
  // while the helper still runs.
  auto value = gain->value(0);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().kind(), ErrorKind::TimedOut);
  EXPECT_TRUE(session->stalled());
  EXPECT_TRUE(session->running());
  ::kill(helper, SIGCONT);
  // Once stalled, requests keep failing with the first time-out's error even though the helper has
  // resumed, and the idle pass fails too.
  auto later = gain->set_value(0, 0.25);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().chain(), value.error().chain());
  EXPECT_FALSE(session->idle());

  ASSERT_TRUE(session->restart());
  EXPECT_FALSE(session->stalled());
  // The failed `set_value(0, 0.25)` is not replayed, so the restarted instance shows the default
  // value 0.5.
  EXPECT_EQ(gain->value(0), 0.5);
  std::vector<float> in(64, 0.5f);
  auto out = gain->process({.frames = 64, .left = in, .right = in});
  ASSERT_TRUE(out) << out.error().chain();
}

TEST(Session, ARestartReappliesWhatWasSetSinceTheLastState) {
  auto session = Session::start({.helper = test::host_binary()});
  ASSERT_TRUE(session);
  auto gain = session->open(mock(kMockGainId));
  ASSERT_TRUE(gain);
  ASSERT_TRUE(gain->set_value(0, 0.25));
  auto saved = gain->save_state();
  ASSERT_TRUE(saved);
  ASSERT_TRUE(gain->set_value(0, 0.375));
  ASSERT_TRUE(gain->set_value(1, 1.0));  // latency on
  // The two changes made after the save are recorded by parameter and replayed on top of the saved
  // state at restart, giving 0.375 and 64 frames of latency.
  EXPECT_EQ(gain->changes_since_state(), (std::map<std::uint32_t, double>{{0, 0.375}, {1, 1.0}}));
  ASSERT_TRUE(session->restart());
  EXPECT_EQ(gain->value(0), 0.375);
  EXPECT_EQ(gain->latency(), 64u);

  // A state loaded afterwards replaces everything set before it.
  ASSERT_TRUE(gain->load_state(*saved));
  EXPECT_TRUE(gain->changes_since_state().empty());
  ASSERT_TRUE(session->restart());
  EXPECT_EQ(gain->value(0), 0.25);
  EXPECT_EQ(gain->latency(), 0u);
}

// The shared-memory files of this process that have a name.
std::vector<std::string> named_shm_files() {
  // The shared-memory names this process makes begin with "orvane-", its pid and a dash.
  const std::string prefix = "orvane-" + std::to_string(::getpid()) + "-";
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    auto name = entry.path().filename().string();
    if (name.starts_with(prefix)) found.push_back(std::move(name));
  }
  return found;
}

TEST(Session, NamesItsFilesOnlyUntilTheHelperHasMappedThem) {
  // So an application that is killed leaves nothing in /dev/shm.
  auto session = Session::start({.helper = test::host_binary()});
  ASSERT_TRUE(session) << session.error().chain();
  auto gain = session->open(mock(kMockGainId));
  ASSERT_TRUE(gain);
  ASSERT_TRUE(gain->set_value(0, 0.25));
  ASSERT_TRUE(gain->save_state());
  ASSERT_TRUE(gain->prepare(48000, 64, 4));
  // Once the helper has mapped the blocks, no named file of this process is left in /dev/shm.
  EXPECT_EQ(named_shm_files(), std::vector<std::string>{});
  // A new helper maps the same block under a new name, then that goes too.
  auto restarted = session->restart();
  ASSERT_TRUE(restarted) << restarted.error().chain();
  EXPECT_EQ(named_shm_files(), std::vector<std::string>{});
  std::vector<float> in(64, 0.5f);
  auto out = gain->process({.frames = 64, .left = in, .right = in});
  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_FLOAT_EQ(out->left[10], 0.25f);
}

// JSON cannot carry NaN or infinities; sent, they would end the helper and every
// instance in it.
TEST(Session, NonFiniteNumbersAreRefusedBeforeAnythingIsSent) {
  // Each of NaN, +inf and -inf is refused by `set_value`, `format_value` and `prepare`, and the
  // instance stays unprepared.
  auto session = Session::start({.helper = test::host_binary()});
  ASSERT_TRUE(session) << session.error().chain();
  auto gain = session->open(mock(kMockGainId));
  ASSERT_TRUE(gain);
  ASSERT_TRUE(gain->set_value(0, 0.25));
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (const double bad : {std::numeric_limits<double>::quiet_NaN(), kInf, -kInf}) {
    SCOPED_TRACE(bad);
    // The expected text is built with the same `std::to_string`, so it matches however NaN is
    // spelled.
    const std::string shown = std::to_string(bad);
    const auto set = gain->set_value(0, bad);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().chain(), "a parameter value must be a finite number, not " + shown);
    const auto text = gain->format_value(0, bad);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().chain(), "a parameter value must be a finite number, not " + shown);
    const auto prepared = gain->prepare(bad, 64);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().chain(), "the sample rate must be a finite number above 0");
    EXPECT_FALSE(gain->prepared());
  }
  // The helper never saw them: it still runs and the instance kept its value.
  EXPECT_TRUE(session->running());
  // The helper still runs, parameter 0 still holds 0.25, and a finite sample rate still prepares.
  EXPECT_EQ(gain->value(0), 0.25);
  EXPECT_TRUE(gain->prepare(48000, 64));
}

TEST(Session, StartFailsClearly) {
  // A missing helper binary fails the start with an error that names the path; options with no
  // helper also fail.
  auto missing = Session::start({.helper = "/nonexistent/orvane-plugin-host"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().chain().find("/nonexistent/orvane-plugin-host"), std::string::npos)
      << missing.error().chain();
  EXPECT_FALSE(Session::start({}));
}

// A scan of the mock path lists the same descriptions as `infos()`. When the helper fails, its
// error comes back naming the missing file.
TEST(Scan, ListsWhatTheHelperFindsAndPassesOnItsFailure) {
  auto found = scan(test::host_binary(), std::string(kMockPath));
  ASSERT_TRUE(found) << found.error().chain();
  EXPECT_EQ(*found, infos());
  auto failed = scan(test::host_binary(), "/nonexistent/thing.clap");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().chain().find("/nonexistent/thing.clap"), std::string::npos)
      << failed.error().chain();
}

}  // namespace
}  // namespace orvane::app
