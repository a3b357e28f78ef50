// VST3 plug-ins through the real helper executable: scanned in their own process,
// opened over the link, values and texts, states restored byte for byte into a second
// instance, and a Debian plug-in's editor under Xvfb. The Debian bundles are skipped
// when not installed, and under the sanitizers (their code is not ours to check).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>
#include <variant>

#include "formats/vst3/vst3_support.h"
#include "support/hosted.h"
#include "support/process.h"
#include "support/sanitizers.h"
#include "support/x11_user.h"
#include "support/xvfb.h"

namespace orvane::vst3::testing {
namespace {

using namespace std::chrono_literals;
namespace rq = bridge::request;
namespace response = bridge::response;
namespace fs = std::filesystem;

using test::kSanitized;

using test::scan_json;

TEST(Vst3Executable, scans_a_bundle_and_reports_one_it_cannot_load) {
  // A successful scan exits 0 and prints a Found list whose plugin entries carry the format, id
  // and category read from the bundle.
  const auto found = test::run(test::host_binary(), {"--scan", bundle_path("OrvaneSplit")});
  EXPECT_EQ(found.exit_code, 0) << found.err;
  const std::string json = scan_json(found.out);
  EXPECT_TRUE(json.starts_with("{\"Found\":[{\"plugin\":{\"format\":\"Vst3\"")) << json;
  EXPECT_NE(json.find("\"id\":\"4f52564f55525301436f6d7000000001\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"category\":\"Fx|Delay\""), std::string::npos) << json;

  const auto failing = test::run(test::host_binary(), {"--scan", "/nonexistent/Gone.vst3"});
  // A path that is not a bundle makes the helper exit 1, and the message names the path.
  EXPECT_EQ(failing.exit_code, 1);
  EXPECT_NE(scan_json(failing.out).find("/nonexistent/Gone.vst3 isn't a bundle"), std::string::npos)
      << failing.out;
}

// One helper hosting two instances of `info`: values and texts on the first, its state
// restored into the second must save to the same bytes.
struct LinkRun {
  // Filled from the first instance's Opened reply when values_texts_and_state is given a LinkRun.
  std::vector<ParamInfo> params;
  std::uint32_t latency = 0;
};

void values_texts_and_state(const PluginInfo& info, LinkRun* run = nullptr) {
  SCOPED_TRACE(info.plugin.path);
  test::Hosted hosted(app::WaitMode::Native, "vst3-link", {"DISPLAY="});
  ASSERT_NO_FATAL_FAILURE(hosted.initialize());

  response::Opened opened;
  ASSERT_NO_FATAL_FAILURE(opened = hosted.ask<response::Opened>(1, rq::Open{info}));
  EXPECT_EQ(opened.values.size(), opened.params.size());
  // The comma operator runs both assignments under the one if.
  if (run != nullptr) run->params = opened.params, run->latency = opened.latency;
  // The first parameter that is automatable and not hidden is used; with none, only the state
  // round trip runs.
  const auto writable = std::find_if(opened.params.begin(), opened.params.end(),
                                     [](const ParamInfo& p) { return p.automatable && !p.hidden; });
  if (writable != opened.params.end()) {
    // The target moves away from the default by at least 0.25: a default of 0.5 gives 0.75, a
    // default of 0.6 gives 0.25.
    const double target = writable->default_value > 0.5 ? 0.25 : 0.75;
    ASSERT_NO_FATAL_FAILURE(hosted.ask<response::Ok>(1, rq::SetValue{writable->id, target}));
    response::Value value;
    ASSERT_NO_FATAL_FAILURE(value = hosted.ask<response::Value>(1, rq::Value{writable->id}));
    // Stepped parameters may snap to a step, so only continuous ones are compared within 0.02.
    if (!writable->steps) {
      EXPECT_NEAR(value.value, target, 0.02);
    }
    response::Text text;
    ASSERT_NO_FATAL_FAILURE(
        text = hosted.ask<response::Text>(1, rq::FormatValue{writable->id, value.value}));
    EXPECT_FALSE(text.text.empty());
    // Only the request must succeed here; the parsed value itself is not checked.
    hosted.ask<response::Parsed>(1, rq::ParseValue{writable->id, text.text});
  }

  response::State saved;
  ASSERT_NO_FATAL_FAILURE(saved = hosted.ask<response::State>(1, rq::SaveState{}));
  // A saved state is at least 16 bytes and begins with the four bytes "LVS3".
  ASSERT_GE(saved.state.size(), 16u);
  EXPECT_EQ(std::string(saved.state.begin(), saved.state.begin() + 4), "LVS3");

  ASSERT_NO_FATAL_FAILURE(hosted.ask<response::Opened>(2, rq::Open{info}));
  ASSERT_NO_FATAL_FAILURE(hosted.ask<response::Ok>(2, rq::LoadState{saved.state}));
  response::State again;
  ASSERT_NO_FATAL_FAILURE(again = hosted.ask<response::State>(2, rq::SaveState{}));
  EXPECT_EQ(again.state, saved.state) << "the second instance saves the restored state unchanged";
  hosted.ask<response::Idle>(2, rq::Idle{});

  hosted.ask<response::Ok>(1, rq::Close{});
  hosted.ask<response::Ok>(2, rq::Close{});
  hosted.shutdown();
}

TEST(Vst3OverTheLink, test_plugin_values_texts_and_state) {
  const auto found = scan(bundle_path("OrvaneSplit"));
  ASSERT_TRUE(found);
  LinkRun run;
  values_texts_and_state(found->front(), &run);
  EXPECT_EQ(run.params.size(), 5u);
  // OrvaneSplit reports five parameters and a latency of 44.
  EXPECT_EQ(run.latency, 44u);
}

// Returns the .vst3 directories under /usr/lib/vst3, sorted so the order is the same on every run;
// the error_code overloads make a missing or unreadable directory give an empty list instead of
// throwing.
std::vector<std::string> installed_bundles() {
  std::vector<std::string> out;
  std::error_code error;
  if (!fs::is_directory("/usr/lib/vst3", error)) return out;
  for (const auto& entry : fs::directory_iterator("/usr/lib/vst3", error)) {
    if (entry.is_directory() && entry.path().extension() == ".vst3")
      out.push_back(entry.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Vst3Debian, every_installed_bundle_scans_in_its_own_process) {
  if (kSanitized) GTEST_SKIP() << "third-party code under the sanitizers";
  const auto bundles = installed_bundles();
  if (bundles.empty()) GTEST_SKIP() << "no Debian VST3 plug-ins installed";
  std::vector<test::Output> results(bundles.size());
  std::size_t next = 0;
  std::mutex lock;
  // The two workers claim indexes from next under the lock and run each scan outside it; each
  // writes only its own results slot, so no element is shared.
  const auto worker = [&] {
    for (;;) {
      std::size_t i;
      {
        std::lock_guard guard(lock);
        if (next == bundles.size()) return;
        i = next++;
      }
      results[i] =
          test::run(test::host_binary(), {"--scan", bundles[i]}, {{"DISPLAY", std::nullopt}});
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  for (std::size_t i = 0; i < bundles.size(); ++i) {
    const std::string json = scan_json(results[i].out);
    EXPECT_EQ(results[i].exit_code, 0) << bundles[i] << ": " << results[i].err << results[i].out;
    EXPECT_TRUE(json.starts_with("{\"Found\":[{\"plugin\":{\"format\":\"Vst3\""))
        << bundles[i] << ": " << json;
  }
}

TEST(Vst3Debian, plugins_restore_their_state_byte_for_byte_into_a_second_instance) {
  if (kSanitized) GTEST_SKIP() << "third-party code under the sanitizers";
  // Counts the bundles found so the test is skipped, not passed, when none of them are installed.
  int hosted = 0;
  for (const char* name : {"ZamComp", "ZamDelay", "ZamEQ2", "ZamGate", "ZamTube"}) {
    const std::string path = std::string("/usr/lib/vst3/") + name + ".vst3";
    if (!fs::exists(path)) continue;
    const auto found = scan(path);
    ASSERT_TRUE(found) << found.error().chain();
    ASSERT_FALSE(found->empty()) << path;
    values_texts_and_state(found->front());
    ++hosted;
  }
  if (hosted == 0) GTEST_SKIP() << "no Debian VST3 plug-ins installed";
}

TEST(Vst3Debian, an_editor_embeds_itself_in_the_helper_window_under_xvfb) {
  if (kSanitized) GTEST_SKIP() << "third-party code under the sanitizers";
  const std::string path = "/usr/lib/vst3/ZamComp.vst3";
  if (!fs::exists(path)) GTEST_SKIP() << "no Debian VST3 plug-in with an editor";
  // Xvfb is started before test::User connects, and the test is skipped if the server cannot
  // start.
  auto xvfb = test::Xvfb::start();
  if (!xvfb) GTEST_SKIP() << "Xvfb could not start";
  test::User user;
  ASSERT_TRUE(user.connected());
  const auto found = scan(path);
  ASSERT_TRUE(found) << found.error().chain();

  test::expect_editor_embeds(found->front(), user);
}

}  // namespace
}  // namespace orvane::vst3::testing
