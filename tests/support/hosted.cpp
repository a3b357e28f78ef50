/*
 * Wraps a real helper process for tests. Hosted launches the helper with its output going to a
 * file, creates a dispatch mapping and hands it a duplicate of the helper's audio socket. Requests
 * travel over the control link and come back either as JSON text for exact comparison or, through
 * ask<R>, as a typed answer, with fail_ask reporting any other outcome. Block processing goes
 * install (region plus Processor request), then prepare (fill inputs), then run or process (begin,
 * submit, wait). HostedTest owns one Hosted per test, initializing it in SetUp and shutting it
 * down in TearDown unless the test ended the helper.
 */
#include "support/hosted.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "formats/mock/mock.h"
#include "support/process.h"
// Last: Xlib's macros clash with other headers.
#include "support/x11_user.h"

namespace orvane::test {

using namespace std::chrono_literals;

std::string json_of(const Result<bridge::Response>& response) {
  // A failed link becomes text rather than an error, so that string comparisons show the error
  // chain.
  if (!response) return "failed: " + response.error().chain();
  return bridge::to_json(*response).value_or("unencodable");
}

void fail_ask(const bridge::Request& request, const Result<bridge::Response>& answer,
              std::source_location where) {
  // Points the failure at the caller's ask rather than at this helper.
  const ::testing::ScopedTrace asked(where.file_name(), static_cast<int>(where.line()),
                                     "asked here");
  std::string what;
  if (!answer) {
    what = "link failed: " + answer.error().chain();
  } else if (const auto* error = std::get_if<bridge::response::Error>(&*answer)) {
    what = error->message;
  } else {
    what = "answered " + json_of(answer);
  }
  // The lambda gives FAIL's return statement its own function to leave.
  [&] { FAIL() << bridge::request_name(request) << ": " << what; }();
}

Hosted::Hosted(app::WaitMode mode, std::string token, std::vector<std::string> environment) {
  output_path = app::unique_shm_path("helper-output");
  app::LaunchOptions options;
  options.executable = host_binary();
  options.token = std::move(token);
  options.environment = std::move(environment);
  options.output_path = output_path;
  auto launched = app::HelperProcess::launch(options);
  // A failed launch is recorded and leaves helper empty; ask then answers "no helper", and
  // initialize fails fatally.
  EXPECT_TRUE(launched) << launched.error().chain();
  if (launched) helper.emplace(std::move(*launched));
  auto created = app::Dispatch::create(app::unique_shm_path("dispatch"), mode);
  EXPECT_TRUE(created) << created.error().chain();
  if (created) dispatch.emplace(std::move(*created));
  // The dispatch receives a new descriptor from dup, not the helper's own.
  if (helper && dispatch) dispatch->attach_audio_socket(::dup(helper->audio_fd()));
}

Hosted::~Hosted() {
  // Tears down in reverse order of creation: block regions, then dispatch, then helper.
  regions.clear();
  dispatch.reset();
  helper.reset();
  ::unlink(output_path.c_str());
}

std::string Hosted::ask(std::uint32_t instance, const bridge::Request& request) {
  if (!helper) return "no helper";
  return json_of(helper->request(instance, request));
}

std::string Hosted::error_of(std::uint32_t instance, const bridge::Request& request) {
  if (!helper) return "link failed: no helper";
  const auto answer = helper->request(instance, request);
  if (!answer) return "link failed: " + answer.error().chain();
  const auto* error = std::get_if<bridge::response::Error>(&*answer);
  // Any answer that is not an Error gives "no error".
  return error ? error->message : "no error";
}

std::vector<bridge::WireNotice> Hosted::notices(std::uint32_t instance) {
  return ask<bridge::response::Idle>(instance, bridge::request::Idle{}).notices;
}

void Hosted::initialize() {
  ASSERT_TRUE(helper && dispatch) << "no helper to initialize";
  // "\"Ok\"" is the exact JSON of an Ok answer.
  ASSERT_EQ(ask(0, bridge::request::Initialize{dispatch->path()}), "\"Ok\"");
}

void Hosted::shutdown() {
  ASSERT_TRUE(helper) << "no helper to shut down";
  EXPECT_EQ(ask(0, bridge::request::Shutdown{}), "\"Ok\"");
  // Waits up to five seconds for the helper to exit.
  const auto status = helper->wait_exit(5s);
  ASSERT_TRUE(status) << status.error().chain();
  EXPECT_EQ(*status, 0) << "the helper ended well";
}

void Hosted::open_mock(std::uint32_t instance, std::string_view id) {
  for (const auto& info : infos()) {
    if (info.plugin.id == id) {
      const std::string opened = ask(instance, bridge::request::Open{info});
      // rfind anchored at position 0 tests whether the answer starts with the Opened prefix.
      ASSERT_EQ(opened.rfind("{\"Opened\":", 0), 0u) << opened;
      return;
    }
  }
  // Reached only when no listed info has this id.
  FAIL() << "no mock " << id;
}

app::BlockRegion& Hosted::install(std::uint32_t instance, std::uint32_t frames_cap,
                                  std::uint32_t events_cap, double sample_rate) {
  auto region = app::BlockRegion::create(app::unique_shm_path("block"), frames_cap, events_cap);
  if (!region) throw std::runtime_error("no block region: " + region.error().chain());
  // Held by unique_ptr, so the reference returned stays valid as the vector grows.
  regions.push_back(std::make_unique<app::BlockRegion>(std::move(*region)));
  // A refusal fails the test through ask<R>, but the region is still returned.
  ask<bridge::response::Ok>(
      instance,
      bridge::request::Processor{{sample_rate, frames_cap}, regions.back()->path(), events_cap});
  return *regions.back();
}

app::BlockRegion& Hosted::prepare(std::uint32_t instance, const BlockInputs& inputs,
                                  std::uint32_t frames, std::uint32_t events_cap,
                                  double sample_rate) {
  app::BlockRegion& region = install(instance, frames, events_cap, sample_rate);
  region.set_frames(frames);
  region.set_inputs(true, false);
  const std::pair<app::BlockChannel, Signal> signals[] = {
      {app::BlockChannel::MainInLeft, inputs.left},
      {app::BlockChannel::MainInRight, inputs.right},
      {app::BlockChannel::AuxInLeft, inputs.aux_left},
      {app::BlockChannel::AuxInRight, inputs.aux_right}};
  for (const auto& [channel, signal] : signals) {
    if (signal == nullptr) continue;
    const auto samples = region.channel(channel);
    // Only the first frames samples are written; channels without a signal keep what the region
    // holds.
    for (std::uint32_t i = 0; i < frames; ++i) samples[i] = signal(i);
  }
  return region;
}

Result<void> Hosted::run(app::BlockRegion& region, std::uint32_t instance, std::uint32_t command) {
  region.begin(command, true);
  ORVANE_TRY_VOID(dispatch->submit(instance));
  // A block not done within ten seconds ends in the wait's failure.
  return dispatch->wait(region, instance, app::Clock::now() + std::chrono::seconds(10));
}

void Hosted::process(app::BlockRegion& region, std::uint32_t instance, std::uint32_t command) {
  const auto done = run(region, instance, command);
  ASSERT_TRUE(done) << done.error().chain();
  ASSERT_EQ(region.status(), bridge::kStatusDone);
}

void HostedTest::start(app::WaitMode mode, std::string token,
                       std::vector<std::string> environment) {
  hosted_.emplace(mode, std::move(token), std::move(environment));
  hosted_->initialize();
}

void HostedTest::TearDown() {
  // Skips shutdown when no helper was launched or the test already ended it.
  if (!hosted_ || !hosted_->helper || ended_) return;
  hosted_->shutdown();
}

std::string wait_mode_name(const ::testing::TestParamInfo<app::WaitMode>& info) {
  return info.param == app::WaitMode::Native ? "native" : "socket";
}

void expect_editor_embeds(const PluginInfo& info, User& user) {
  Hosted hosted;
  ASSERT_NO_FATAL_FAILURE(hosted.initialize());
  const std::string opened = hosted.ask(1, bridge::request::Open{info});
  ASSERT_EQ(opened.rfind("{\"Opened\":{\"has_editor\":true", 0), 0u) << opened;
  ASSERT_EQ(hosted.ask(1, bridge::request::OpenEditor{}), "\"Ok\"");
  const auto window = user.find_titled(info.plugin.name);
  ASSERT_TRUE(window) << "a top-level window titled " << info.plugin.name;
  // The plug-in embeds its own view into our window; the helper idles it meanwhile.
  bool embedded = false;
  // Polls up to 200 times, 10 ms apart, which is about two seconds in all.
  for (int i = 0; i < 200 && !embedded; ++i) {
    embedded = !user.children(*window).empty();
    if (!embedded) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(embedded) << "the plug-in's view lives inside our window";
  EXPECT_NE(hosted.ask(1, bridge::request::Idle{}).find("\"editor_open\":true"), std::string::npos);
  EXPECT_EQ(hosted.ask(1, bridge::request::CloseEditor{}), "\"Ok\"");
  // Closing the editor must also remove our top-level window.
  EXPECT_FALSE(user.exists(*window));
  EXPECT_EQ(hosted.ask(1, bridge::request::Close{}), "\"Ok\"");
}

std::vector<std::string> event_texts(std::span<const app::EventRecord> records) {
  std::vector<std::string> texts;
  for (const auto& r : records) {
    char line[96];
    // %.17g prints enough digits that distinct values print differently; the three bytes print as
    // two hex digits each.
    std::snprintf(line, sizeof line, "kind=%u t=%u %02x %02x %02x param=%u value=%.17g", r.kind,
                  r.time, r.b1, r.b2, r.b3, r.param, r.value);
    texts.emplace_back(line);
  }
  return texts;
}

RecorderLog::RecorderLog() : path(app::unique_shm_path("recorder-log")) {}

RecorderLog::~RecorderLog() {
  // The return value is ignored, so a log the helper never wrote is not an error.
  std::remove(path.c_str());
}

std::string RecorderLog::environment() const {
  return "ORVANE_TEST_RECORDER_LOG=" + path;
}

std::string RecorderLog::text() const {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace orvane::test
