// The helper hosted over the real link: the real executable, loopback TCP, real
// shared memory, driven the way Orvane drives it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "wire/frame.h"
#include "formats/mock/mock.h"
#include "formats/open.h"
#include "wire/state_limit.h"
#include "support/hosted.h"
#include "support/process.h"
#include "support/x11_user.h"
#include "support/xvfb.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
namespace rq = bridge::request;
using app::WaitMode;

// The exact JSON text of a plain success answer; `ask` returns each reply as JSON text, and the
// tests compare it byte for byte.
constexpr const char* kOk = "\"Ok\"";

// Builds the exact JSON of an error reply. The message goes in without escaping, so it only
// matches replies whose message holds no quote or backslash.
std::string error_text(std::string_view message) {
  return "{\"Error\":\"" + std::string(message) + "\"}";
}

// Returns the whole file as text. A file that cannot be opened also yields an empty string, so an
// empty result does not prove the file exists.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls `done` every 5 ms for up to 5 s and returns false once the deadline passes. It does not
// check `done` again after the last sleep.
template <class F>
bool eventually_true(F done) {
  const auto deadline = app::Clock::now() + 5s;
  while (!done()) {
    if (app::Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Instance 0 carries requests to the helper itself, and Shutdown is accepted there even before
// Initialize; the helper then exits with status 0.
TEST(Hosting, ShutdownForInstanceZeroAnswersOkAndExitsBeforeInitialize) {
  Hosted hosted;
  EXPECT_EQ(hosted.ask(0, rq::Shutdown{}), kOk);
  EXPECT_EQ(hosted.helper->wait_exit(5s), 0);
}

// Before Initialize, requests to any instance are refused. Initialize is only accepted on instance
// 0, so sending it to instance 1 is an invalid initialization, not a routing error.
TEST(Hosting, InitializeChecksAndItsMessages) {
  Hosted hosted;
  EXPECT_EQ(hosted.ask(5, rq::Shutdown{}), error_text("helper not initialized"));
  EXPECT_EQ(hosted.ask(1, rq::Params{}), error_text("helper not initialized"));
  EXPECT_EQ(hosted.ask(1, rq::Initialize{hosted.dispatch->path()}),
            error_text("invalid helper initialization"));

  // A mapping of the right size whose magic is wrong; the failure can be retried.
  auto wrong = app::Dispatch::create(app::unique_shm_path("dispatch"), WaitMode::Socket);
  ASSERT_TRUE(wrong);
  // Zeroing the magic of an otherwise valid mapping makes the helper refuse the format rather than
  // the size.
  wrong->layout().magic = 0;
  EXPECT_EQ(hosted.ask(0, rq::Initialize{wrong->path()}),
            error_text("dispatch mapping has the wrong format"));
  // The text for a missing mapping is not fixed, so only the error prefix is checked; `rfind(...,
  // 0) == 0` is a starts-with test.
  const std::string missing = hosted.ask(0, rq::Initialize{"/dev/shm/orvane-no-such-mapping"});
  EXPECT_EQ(missing.rfind("{\"Error\":", 0), 0u) << missing;

  // A successful Initialize cannot be repeated. Afterwards an unopened instance is reported as
  // unknown instead of the helper being uninitialized.
  hosted.initialize();
  EXPECT_EQ(hosted.ask(0, rq::Initialize{hosted.dispatch->path()}),
            error_text("invalid helper initialization"));
  EXPECT_EQ(hosted.ask(5, rq::Shutdown{}), error_text("unknown instance"));
}

TEST(Hosting, InstanceTableRoutingMessages) {
  Hosted hosted;
  hosted.initialize();
  // Slots 0 and 4097 sit just outside the range 1 to 4096 that the opens below use. Instance
  // requests to them are refused before any table lookup.
  for (const std::uint32_t slot : {0u, 4097u}) {
    EXPECT_EQ(hosted.ask(slot, rq::Params{}), error_text("invalid instance slot")) << slot;
  }
  EXPECT_EQ(hosted.ask(7, rq::Value{0}), error_text("unknown instance"));
  // Closing a slot that holds nothing answers Ok, so Close can be sent whether or not an Open
  // succeeded.
  EXPECT_EQ(hosted.ask(7, rq::Close{}), kOk);  // never opened

  // A copy of the first mock's info with an id no mock has, so the Open fails inside the format
  // layer.
  PluginInfo saw = infos()[0];
  saw.plugin.id = "orvane.mock.saw";
  EXPECT_EQ(hosted.ask(4096, rq::Open{saw}), error_text("no mock plug-in orvane.mock.saw"));
  EXPECT_EQ(hosted.ask(4096, rq::Idle{}), error_text("unknown instance"));  // the slot stayed free

  hosted.open_mock(4096, kMockSineId);
  // A second Open on an occupied slot is refused and leaves the open instance in place, as the
  // Close that follows shows.
  EXPECT_EQ(hosted.ask(4096, rq::Open{infos()[0]}), error_text("instance already open"));
  // Shutdown belongs to the helper, so on an instance slot it is refused rather than closing the
  // instance.
  EXPECT_EQ(hosted.ask(4096, rq::Shutdown{}), error_text("invalid instance request"));
  EXPECT_EQ(hosted.ask(4096, rq::Close{}), kOk);
  // After Close the slot is free again and requests to it are unknown.
  EXPECT_EQ(hosted.ask(4096, rq::Value{0}), error_text("unknown instance"));
}

TEST(Hosting, MockGainParametersValuesTextsAndState) {
  Hosted hosted;
  hosted.initialize();
  // The Open reply lists the parameters in the mock's own order (0, 1, 98, 99, 96, 97), their
  // current values and the latency. Any change to that order or to the JSON layout fails this
  // comparison.
  EXPECT_EQ(hosted.ask(3, rq::Open{infos()[0]}),
            "{\"Opened\":{\"has_editor\":true,\"params\":["
            "{\"id\":0,\"name\":\"Gain\",\"module\":\"\",\"default\":0.5,\"steps\":null,"
            "\"automatable\":true,\"hidden\":false,\"bypass\":false},"
            "{\"id\":1,\"name\":\"Latency\",\"module\":\"\",\"default\":0.0,\"steps\":1,"
            "\"automatable\":true,\"hidden\":false,\"bypass\":false},"
            "{\"id\":98,\"name\":\"Crash\",\"module\":\"\",\"default\":0.0,\"steps\":1,"
            "\"automatable\":false,\"hidden\":true,\"bypass\":false},"
            "{\"id\":99,\"name\":\"Hang\",\"module\":\"\",\"default\":0.0,\"steps\":1,"
            "\"automatable\":false,\"hidden\":true,\"bypass\":false},"
            "{\"id\":96,\"name\":\"Late\",\"module\":\"\",\"default\":0.0,\"steps\":1,"
            "\"automatable\":false,\"hidden\":true,\"bypass\":false},"
            "{\"id\":97,\"name\":\"Slow\",\"module\":\"\",\"default\":0.0,\"steps\":1,"
            "\"automatable\":false,\"hidden\":true,\"bypass\":false}],"
            "\"values\":[[0,0.5],[1,0.0],[98,0.0],[99,0.0],[96,0.0],[97,0.0]],\"latency\":0}}");

  EXPECT_EQ(hosted.ask(3, rq::SetValue{0, 0.25}), kOk);
  EXPECT_EQ(hosted.ask(3, rq::Value{0}), "{\"Value\":0.25}");
  // Gain text is twice the stored value: 0.25 formats as 0.50x, and parsing 1.00x gives 0.5.
  // Spaces around the text are accepted.
  EXPECT_EQ(hosted.ask(3, rq::FormatValue{0, 0.25}), "{\"Text\":\"0.50x\"}");
  EXPECT_EQ(hosted.ask(3, rq::ParseValue{0, " 1.00x "}), "{\"Parsed\":0.5}");
  // Text the Latency parameter cannot read parses to null rather than to an error.
  EXPECT_EQ(hosted.ask(3, rq::ParseValue{1, "on"}), "{\"Parsed\":null}");

  EXPECT_EQ(hosted.ask(3, rq::SetValue{1, 1.0}), kOk);
  // With the Latency switch at 1.0 the mock reports 64 samples of latency.
  EXPECT_EQ(hosted.ask(3, rq::Latency{}), "{\"Latency\":64}");
  const std::string state = hosted.ask(3, rq::SaveState{});
  // SaveState answers with the plug-in's binary state as hex text inside the JSON.
  EXPECT_EQ(state, "{\"State\":\"4d4f434b000000000000d03f000000000000f03f\"}");

  hosted.open_mock(4, kMockGainId);
  // Loading a state into a second, freshly opened instance sets its values; Gain then reads 0.25,
  // as it did in instance 3.
  EXPECT_EQ(hosted.ask(4, rq::LoadState{{'M',  'O',  'C', 'K', 0, 0, 0, 0, 0,    0,
                                         0xD0, 0x3F, 0,   0,   0, 0, 0, 0, 0xF0, 0x3F}}),
            kOk);
  EXPECT_EQ(hosted.ask(4, rq::Value{0}), "{\"Value\":0.25}");
  // A state holding only the four-byte prefix is refused by the mock.
  EXPECT_EQ(hosted.ask(4, rq::LoadState{{'M', 'O', 'C', 'K'}}), error_text("not a mock state"));
  // The latency change of the load is noticed; the load restarts the sweep, which
  // reports the values that differ from what Orvane last saw.
  EXPECT_EQ(hosted.ask(4, rq::Idle{}),
            "{\"Idle\":{\"notices\":[{\"LatencyChanged\":64}],\"values\":[[0,0.25],[1,1.0]],"
            "\"editor_open\":false}}");
  // A second Idle right after the first has nothing to report, because the first already passed on
  // every change.
  EXPECT_EQ(hosted.ask(4, rq::Idle{}),
            "{\"Idle\":{\"notices\":[],\"values\":[],\"editor_open\":false}}");
}

TEST(Hosting, IdleSweepsOnlyAfterASecondAndReportsOnlyChangedValues) {
  Hosted hosted;
  hosted.initialize();
  hosted.open_mock(1, kMockGainId);
  // The plug-in clamps the value it was sent, so a sweep would report it: none runs
  // within the first second, the next one does.
  EXPECT_EQ(hosted.ask(1, rq::SetValue{0, 1.5}), kOk);
  EXPECT_EQ(hosted.ask(1, rq::Idle{}),
            "{\"Idle\":{\"notices\":[],\"values\":[],\"editor_open\":false}}");
  EXPECT_EQ(hosted.ask(1, rq::Value{0}), "{\"Value\":1.0}");
  std::this_thread::sleep_for(1050ms);
  EXPECT_EQ(hosted.ask(1, rq::Idle{}),
            "{\"Idle\":{\"notices\":[],\"values\":[[0,1.0]],\"editor_open\":false}}");
}

// Buffers are sized from the setup before any block runs: a setup no plug-in could
// run is refused before anything is allocated, and the instance can still take a
// good one.
TEST(Hosting, ProcessorRefusesAnUnusableSetupAndKeepsServing) {
  Hosted hosted;
  hosted.initialize();
  hosted.open_mock(1, kMockGainId);
  auto region = app::BlockRegion::create(app::unique_shm_path("block"), 64, 16);
  ASSERT_TRUE(region);
  const std::string rate = error_text("the sample rate must be a finite number above 0");
  const std::string frames = error_text("max_frames must be from 1 to 65536");
  struct Case {
    orvane::Setup setup;
    // Refers to `rate` or `frames`, which outlive the loop.
    const std::string& error;
  };
  // Zero and negative rates fail the rate check. For max_frames, 0 and 65537 lie just outside 1 to
  // 65536, and 1<<26 and 1<<30 are far above the limit.
  for (const Case& c : {Case{{0.0, 64}, rate}, Case{{-48000.0, 64}, rate},
                        Case{{48000.0, 0}, frames}, Case{{48000.0, 65537}, frames},
                        Case{{48000.0, 1u << 26}, frames}, Case{{48000.0, 1u << 30}, frames}}) {
    EXPECT_EQ(hosted.ask(1, rq::Processor{c.setup, region->path(), 16}), c.error)
        << c.setup.sample_rate << " " << c.setup.max_frames;
  }
  // JSON carries neither a NaN nor an infinity; the check refuses them all the same.
  EXPECT_FALSE(orvane::check_setup({std::nan(""), 64}));
  EXPECT_FALSE(orvane::check_setup({std::numeric_limits<double>::infinity(), 64}));

  // The same instance still accepts the largest allowed max_frames, 65536, after all the refusals.
  EXPECT_EQ(hosted.ask(1, rq::Processor{{48000.0, 65536}, region->path(), 16}), kOk);
}

// A NUL would cut a path short at the C interface and name another file: every path
// a request carries is refused before any file is touched.
TEST(Hosting, PathsHoldingANulByteAreRefused) {
  Hosted hosted;
  // The length 5 is given so the string keeps its leading NUL; a plain literal would end there and
  // be empty.
  const std::string junk("\0junk", 5);
  // The reported position is the original path's length, which is the index where the NUL was
  // appended.
  const auto refused = [](const std::string& path) {
    return "nul byte found in provided data at position: " + std::to_string(path.size());
  };
  const std::string dispatch = hosted.dispatch->path();
  EXPECT_EQ(hosted.ask(0, rq::Initialize{dispatch + junk}), error_text(refused(dispatch)));
  hosted.initialize();

  hosted.open_mock(1, kMockGainId);
  auto region = app::BlockRegion::create(app::unique_shm_path("block"), 64, 16);
  ASSERT_TRUE(region);
  const std::string answer = hosted.ask(1, rq::Processor{{48000, 64}, region->path() + junk, 16});
  // The Processor error wraps the NUL message in more text, so only its ending is compared.
  EXPECT_TRUE(answer.ends_with(": " + refused(region->path()) + "\"}")) << answer;
  // The same region without the suffix is accepted, so the earlier refusal left the instance
  // usable.
  EXPECT_EQ(hosted.ask(1, rq::Processor{{48000, 64}, region->path(), 16}), kOk);

  // A scanned VST2 test plug-in supplies real plug-in info whose path then gets the NUL suffix.
  auto vst2 = scan(std::string(ORVANE_TEST_PLUGIN_DIR) + "/vst2/full.so");
  ASSERT_TRUE(vst2 && !vst2->empty());
  PluginInfo info = vst2->front();
  const std::string path = info.plugin.path;
  info.plugin.path += junk;
  EXPECT_EQ(hosted.ask(2, rq::Open{info}), error_text(refused(path)));
}

// The helper's peak memory in bytes, from the kernel's high-water mark.
std::uint64_t peak_memory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // VmHWM is given in kB, hence the factor 1024. `stoull` skips the leading spaces and stops at
    // the unit, and a missing line or unreadable file yields 0.
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A plug-in state of 700 MB, written a MiB at a time, is refused as soon as it passes
// what a frame can carry: the helper never holds much more than that (it used to build
// the whole state and its hex text, some 4 GB) and goes on serving.
TEST(Hosting, AStateLargerThanAFrameCarriesIsRefusedAtTheLimitAndTheHelperGoesOn) {
  // 700 << 20 is 734,003,200 bytes, 700 MiB; the environment variable hands this size to the test
  // plug-in in the helper.
  constexpr std::uint64_t kStateBytes = std::uint64_t{700} << 20;
  Hosted hosted(WaitMode::Socket, "t0k3n",
                {"ORVANE_TEST_STATE_BYTES=" + std::to_string(kStateBytes)});
  hosted.initialize();
  PluginInfo info;
  info.plugin.format = Format::Clap;
  info.plugin.path = std::string(ORVANE_TEST_PLUGIN_DIR) + "/clap/full.clap";
  info.plugin.id = "org.orvane.test.full";
  ASSERT_EQ(hosted.ask(1, rq::Open{info}).rfind("{\"Opened\":", 0), 0u);
  EXPECT_EQ(hosted.ask(1, rq::SaveState{}), error_text(state_too_large().chain()));
  // After the refusal the instance still answers, with parameter 10 at 0.5.
  EXPECT_EQ(hosted.ask(1, rq::Value{10}), "{\"Value\":0.5}");
  // Loosely: the limit, what grows towards it, and the helper itself.
  EXPECT_LT(peak_memory(hosted.helper->pid()), std::uint64_t{700} << 20);
}

// Runs the audio tests once per WaitMode; the instantiation below picks Native and Socket.
class HostedAudio : public testing::TestWithParam<WaitMode> {};

TEST_P(HostedAudio, MockGainProcessesBlocksThroughSharedMemory) {
  Hosted hosted(GetParam());
  hosted.initialize();
  hosted.open_mock(2, kMockGainId);
  EXPECT_EQ(hosted.ask(2, rq::SetValue{0, 0.25}), kOk);
  // `install` already took the instance's processor, so a second Processor request for it is
  // refused.
  auto& region = hosted.install(2, 64, 16);
  EXPECT_EQ(hosted.ask(2, rq::Processor{{48000, 64}, region.path(), 16}),
            error_text("the processor was already taken"));

  auto in_l = region.channel(bridge::BlockChannel::MainInLeft);
  auto in_r = region.channel(bridge::BlockChannel::MainInRight);
  // The left input ramps up by sample index and the right mirrors it negated, so each output
  // sample can be checked exactly against its input times the gain.
  for (std::size_t i = 0; i < 64; ++i) {
    in_l[i] = static_cast<float>(i);
    in_r[i] = -static_cast<float>(i);
  }
  region.set_frames(64);
  region.set_inputs(true, false);
  // A Gain change to 1.0 at frame 32 and a note-on at frame 5. Gain 0.25 means 0.5x for frames 0
  // to 31 and 2.0x from frame 32 on, so input 40 comes out as 80.
  const app::EventRecord events[] = {app::param_record(32, 0, 1.0),
                                     app::note_on_record(5, 0, 60, 1.0)};
  region.set_input_events(events);
  ASSERT_TRUE(hosted.run(region, 2));
  EXPECT_EQ(region.status(), bridge::kStatusDone);
  auto out_l = region.channel(bridge::BlockChannel::OutLeft);
  auto out_r = region.channel(bridge::BlockChannel::OutRight);
  for (std::size_t i = 0; i < 64; ++i) {
    const float gain = i < 32 ? 0.5f : 2.0f;
    ASSERT_EQ(out_l[i], in_l[i] * gain) << i;
    ASSERT_EQ(out_r[i], in_r[i] * gain) << i;
  }
  ASSERT_EQ(region.output_events().size(), 1u);  // the effect passes notes through
  // The in-block change stays as the parameter's value after the block.
  EXPECT_EQ(hosted.ask(2, rq::Value{0}), "{\"Value\":1.0}");
  EXPECT_EQ(hosted.ask(2, rq::Close{}), kOk);
}

TEST_P(HostedAudio, HangMakesCloseTimeOutAndLateDelaysOneBlock) {
  Hosted hosted(GetParam());
  hosted.initialize();
  hosted.open_mock(1, kMockGainId);
  auto& region = hosted.install(1);
  region.set_frames(64);

  // With Late set, the first block takes at least 200 ms and the next one less, so the delay hits
  // one block only.
  EXPECT_EQ(hosted.ask(1, rq::SetValue{mock::kLate, 1.0}), kOk);
  auto t0 = app::Clock::now();
  ASSERT_TRUE(hosted.run(region, 1));
  auto t1 = app::Clock::now();
  ASSERT_TRUE(hosted.run(region, 1));
  auto t2 = app::Clock::now();
  EXPECT_GE(t1 - t0, 200ms);
  EXPECT_LT(t2 - t1, t1 - t0);

  EXPECT_EQ(hosted.ask(1, rq::SetValue{mock::kHang, 1.0}), kOk);
  // The block is begun and submitted by hand instead of through `hosted.run`, so the test does not
  // wait for a block that never finishes.
  region.begin(bridge::kCommandProcess, true);
  ASSERT_TRUE(hosted.dispatch->submit(1));
  std::this_thread::sleep_for(50ms);  // let a worker take the block and hang in it
  const auto close_began = app::Clock::now();
  // Close waits at least 500 ms for the hung processor, then gives up with this error.
  EXPECT_EQ(hosted.ask(1, rq::Close{}), error_text("processor did not finish before close"));
  EXPECT_GE(app::Clock::now() - close_began, 500ms);
  // The instance is still there and answers.
  EXPECT_EQ(hosted.ask(1, rq::Value{mock::kHang}), "{\"Value\":1.0}");
}

TEST_P(HostedAudio, CrashEndsTheHelperWithStatus70AndClosesItsConnections) {
  Hosted hosted(GetParam());
  hosted.initialize();
  hosted.open_mock(1, kMockGainId);
  auto& region = hosted.install(1);
  // Setting Crash makes the next processed block end the helper.
  EXPECT_EQ(hosted.ask(1, rq::SetValue{mock::kCrash, 1.0}), kOk);
  region.set_frames(16);
  region.begin(bridge::kCommandProcess, true);
  ASSERT_TRUE(hosted.dispatch->submit(1));
  EXPECT_EQ(hosted.helper->wait_exit(10s), 70);
  char byte;
  // `recv` returning 0 means the helper's side closed each socket in order after the exit with
  // status 70.
  EXPECT_EQ(::recv(hosted.helper->control_fd(), &byte, 1, 0), 0);
  EXPECT_EQ(::recv(hosted.helper->audio_fd(), &byte, 1, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(BothModes, HostedAudio,
                         testing::Values(WaitMode::Native, WaitMode::Socket), [](const auto& info) {
                           return info.param == WaitMode::Native ? "Native" : "Socket";
                         });

TEST(HostingLink, CommandsSentBackToBackAreAnsweredInOrder) {
  Hosted hosted;
  // All three requests are sent before any answer is read. The answers come back in send order,
  // and the third sees the helper initialized by the second.
  ASSERT_TRUE(hosted.helper->send(1, rq::Latency{}));
  ASSERT_TRUE(hosted.helper->send(0, rq::Initialize{hosted.dispatch->path()}));
  ASSERT_TRUE(hosted.helper->send(9, rq::Latency{}));
  EXPECT_EQ(json_of(hosted.helper->receive()), error_text("helper not initialized"));
  EXPECT_EQ(json_of(hosted.helper->receive()), kOk);
  EXPECT_EQ(json_of(hosted.helper->receive()), error_text("unknown instance"));
}

TEST(HostingLink, BadFramesEndTheHelperAfterQueuedCommandsAreAnswered) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each case holds the bytes its name describes. The Initialize queued just before them is still
  // answered Ok, the helper then exits with status 0, and its output stays empty.
  const std::string not_json = std::string("\x08\0\0\0", 4) + "12345678";
  const std::string too_large = std::string("\x01\0\0\x20", 4);
  const std::string truncated = std::string("\x10\0\0\0", 4) + "{\"inst";
  for (const Case& c :
       {Case{"not json", not_json}, Case{"too large", too_large}, Case{"truncated", truncated}}) {
    Hosted hosted;
    std::string frames;
    ASSERT_TRUE(hosted.helper->send(0, rq::Initialize{hosted.dispatch->path()}));
    ASSERT_TRUE(bridge::write_all(hosted.helper->control_fd(), c.bytes));
    // The truncated frame is only bad once the stream ends, so the write side is shut to end it
    // mid-frame.
    if (std::string_view(c.name) == "truncated") ::shutdown(hosted.helper->control_fd(), SHUT_WR);
    EXPECT_EQ(json_of(hosted.helper->receive()), kOk) << c.name;
    EXPECT_EQ(hosted.helper->wait_exit(5s), 0) << c.name;
    EXPECT_EQ(read_file(hosted.output_path), "") << c.name;
  }
}

TEST(HostingLink, ClosingTheControlConnectionEndsTheHelper) {
  Hosted hosted;
  ::shutdown(hosted.helper->control_fd(), SHUT_WR);
  EXPECT_EQ(hosted.helper->wait_exit(5s), 0);
}

TEST(HostingLink, TheTokenReachesBothHellosAndIsPrintedNowhere) {
  // The launcher refuses hellos with another token, so a launch proves both carried it.
  const std::string token = "s3cret-\xC3\xA9-token";
  Hosted hosted(WaitMode::Socket, token);
  ASSERT_TRUE(hosted.helper);
  hosted.initialize();
  hosted.open_mock(1, kMockGainId);
  EXPECT_EQ(hosted.ask(0, rq::Shutdown{}), kOk);
  EXPECT_EQ(hosted.helper->wait_exit(5s), 0);
  // Only the ASCII start of the token is searched, so neither the full token nor a partial print
  // of it may appear in the helper's output.
  EXPECT_EQ(read_file(hosted.output_path).find("s3cret"), std::string::npos);
}

TEST(HostingLink, AWrongTokenIsRefusedByTheApplicationSide) {
  app::LaunchOptions options;
  options.executable = test::host_binary();
  options.token = "expected";
  options.environment = {"ORVANE_PLUGIN_HOST_TOKEN=other"};  // overrides the launcher's
  // Launching fails because the helper answers with the token from its environment, not the one
  // the launcher expects.
  auto launched = app::HelperProcess::launch(options);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().chain(), "the helper's token is wrong");
}

TEST(HostingEditor, MockEditorOpensClosesAndReportsAUserClose) {
  auto xvfb = Xvfb::start();
  if (!xvfb) GTEST_SKIP() << "Xvfb could not start";
  User user;
  ASSERT_TRUE(user.connected());
  Hosted hosted;  // inherits DISPLAY
  hosted.initialize();
  hosted.open_mock(1, kMockGainId);

  // The mock editor's window is found by its title, and the test waits until the server reports it
  // viewable before checking its size.
  EXPECT_EQ(hosted.ask(1, rq::OpenEditor{}), kOk);
  const auto window = user.find_titled("Mock Gain");
  ASSERT_TRUE(window);
  EXPECT_TRUE(eventually_true([&] { return user.map_state(*window) == IsViewable; }));
  EXPECT_EQ(user.size(*window), (std::pair<unsigned, unsigned>{320, 200}));
  EXPECT_EQ(hosted.ask(1, rq::CloseEditor{}), kOk);
  // CloseEditor destroys the window rather than only hiding it.
  EXPECT_FALSE(user.exists(*window));

  EXPECT_EQ(hosted.ask(1, rq::OpenEditor{}), kOk);
  const auto reopened = user.find_titled("Mock Gain");
  ASSERT_TRUE(reopened);
  // The close arrives as a user request from outside the helper, not as a command.
  user.request_close(*reopened);
  // The main loop notices the close on its next pass; the next Idle reports it.
  std::string idle;
  EXPECT_TRUE(eventually_true([&] {
    idle = hosted.ask(1, rq::Idle{});
    return idle.find("EditorClosed") != std::string::npos;
  })) << idle;
  // The user close comes first in the notices, and the editor is no longer reported open.
  EXPECT_EQ(idle.rfind("{\"Idle\":{\"notices\":[\"EditorClosed\"]", 0), 0u) << idle;
  EXPECT_NE(idle.find("\"editor_open\":false"), std::string::npos) << idle;
}

TEST(HostingEditor, WithoutADisplayOpenEditorFailsAndTheHelperGoesOn) {
  // DISPLAY is set empty, so the editor cannot open, but the instance keeps answering with its
  // default Gain.
  Hosted hosted(WaitMode::Socket, "t0k3n", {"DISPLAY="});
  hosted.initialize();
  hosted.open_mock(1, kMockGainId);
  EXPECT_EQ(hosted.ask(1, rq::OpenEditor{}), error_text("no X11 windows here"));
  EXPECT_EQ(hosted.ask(1, rq::Value{0}), "{\"Value\":0.5}");
}

}  // namespace
}  // namespace orvane::test
