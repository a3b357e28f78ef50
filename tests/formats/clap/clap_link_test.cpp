// CLAP instances in the real helper over the real control link.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "formats/clap/tests_support.h"
#include "support/hosted.h"
#include "support/xvfb.h"

namespace orvane::clap {
namespace {

namespace request = bridge::request;
namespace response = bridge::response;
using testing::plugin_path;

// Builds an Open descriptor for the CLAP format. The library defaults to the "full" test plug-in
// and only the id varies, so a bad id or library reaches the helper's own failure paths.
PluginInfo descriptor(const std::string& id, const std::string& path = plugin_path("full")) {
  return {.plugin = {.format = Format::Clap, .path = path, .id = id, .name = "Link Test"}};
}

class ClapOverTheLink : public test::HostedTest {
 protected:
  void SetUp() override {
    // xvfb_ stays null when no display server can be started, and the editor steps further down
    // are then skipped rather than failed.
    xvfb_ = test::Xvfb::start();  // editors need it; the rest runs without
    start(app::WaitMode::Native, "clap-link-test");
  }

  std::unique_ptr<test::Xvfb> xvfb_;
};

TEST_F(ClapOverTheLink, an_instance_serves_parameters_state_and_its_editor) {
  // Each test opens its instance in its own slot (1, 2 or 3) of the helper.
  const auto opened = ask<response::Opened>(1, request::Open{descriptor("org.orvane.test.full")});
  ASSERT_EQ(opened.params.size(), 5u);
  EXPECT_TRUE(opened.has_editor);
  EXPECT_EQ(opened.latency, 0u);
  EXPECT_EQ(opened.params[0].name, "Gain");
  EXPECT_EQ(ask<response::Params>(1, request::Params{}).params.size(), 5u);

  ask<response::Ok>(1, request::SetValue{10, 0.25});
  EXPECT_DOUBLE_EQ(ask<response::Value>(1, request::Value{10}).value, 0.25);
  // Gain's plain range is twice its normalized one, so 0.25 formats as x0.500 and "x1.5" parses
  // back to 0.75.
  EXPECT_EQ(ask<response::Text>(1, request::FormatValue{10, 0.25}).text, "x0.500");
  EXPECT_EQ(ask<response::Parsed>(1, request::ParseValue{10, "x1.5"}).value, 0.75);
  // The test plug-in aborts on unknown ids: the helper must answer these itself.
  EXPECT_EQ(ask<response::Text>(1, request::FormatValue{99, 0.5}).text, "0.00");
  EXPECT_DOUBLE_EQ(ask<response::Value>(1, request::Value{99}).value, 0.0);

  const auto saved = ask<response::State>(1, request::SaveState{});
  // 44 bytes is a 4-byte header plus 8 bytes for each of the five parameters, the same size the
  // in-process adapter test expects.
  ASSERT_EQ(saved.state.size(), 44u);
  ask<response::Ok>(1, request::SetValue{10, 1.0});
  // Loading the state saved at 0.25 must undo the SetValue to 1.0 just before it.
  ask<response::Ok>(1, request::LoadState{saved.state});
  EXPECT_DOUBLE_EQ(ask<response::Value>(1, request::Value{10}).value, 0.25);
  // Three bytes that aren't a saved state make the plug-in refuse the load, and the helper returns
  // that as an error reply, not a crash.
  EXPECT_EQ(error_of(1, request::LoadState{{1, 2, 3}}), "the plug-in couldn't load the state");

  if (xvfb_) {
    ask<response::Ok>(1, request::OpenEditor{});
    EXPECT_TRUE(ask<response::Idle>(1, request::Idle{}).editor_open);
    ask<response::Ok>(1, request::CloseEditor{});
    EXPECT_FALSE(ask<response::Idle>(1, request::Idle{}).editor_open);
  }
  ask<response::Ok>(1, request::Close{});
}

TEST_F(ClapOverTheLink, host_requests_from_the_plugins_thread_become_notices) {
  // The threaded plug-in calls the host from its own thread, and those calls must arrive as
  // notices on later Idle replies.
  ask<response::Opened>(2, request::Open{descriptor("org.orvane.test.threaded")});
  bool dirty = false, rescanned = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls Idle every 5 ms for up to 5 seconds, since the plug-in's thread runs on its own
  // schedule.
  while (!(dirty && rescanned) && std::chrono::steady_clock::now() < deadline) {
    for (const auto& n : ask<response::Idle>(2, request::Idle{}).notices) {
      dirty |= std::holds_alternative<bridge::WireNotice::StateDirty>(n.notice);
      rescanned |= std::holds_alternative<bridge::WireNotice::ParamsChanged>(n.notice);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(dirty);
  EXPECT_TRUE(rescanned);
  ask<response::Ok>(2, request::Close{});
}

TEST_F(ClapOverTheLink, bad_descriptors_fail_and_the_helper_goes_on) {
  EXPECT_EQ(error_of(3, request::Open{descriptor("org.orvane.test.none")}),
            "the factory didn't create the plug-in");
  // The embedded nul sits at index 1 of "a\0b", which the message reports as position 1.
  EXPECT_EQ(error_of(3, request::Open{descriptor(std::string("a\0b", 3))}),
            "nul byte found in provided data at position: 1");
  EXPECT_EQ(error_of(3, request::Open{descriptor("x", plugin_path("init_fails"))}),
            "the plug-in failed to initialize");
  EXPECT_EQ(error_of(3, request::Open{descriptor("x", plugin_path("version0"))}),
            "unsupported CLAP version clap_version { major: 0, minor: 9, revision: 0 }");
  // After four refused opens in the same slot, a good one must still succeed there.
  const auto opened = ask<response::Opened>(3, request::Open{descriptor("org.orvane.test.full")});
  EXPECT_EQ(opened.params.size(), 5u);
}

}  // namespace
}  // namespace orvane::clap
