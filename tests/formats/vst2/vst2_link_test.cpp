// VST2 plug-ins hosted by the real helper over the link: opened, run on blocks in
// shared memory by the helper's workers, saved and restored, closed.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>
#include <variant>

#include "formats/vst2/vst2_support.h"
#include "orvane/audio_transport.h"
#include "orvane/helper_process.h"
#include "support/hosted.h"
#include "support/x11_user.h"
#include "support/xvfb.h"

namespace orvane::vst2 {
namespace {

using namespace std::chrono_literals;
using app::BlockChannel;

// The response as `T` (null, with a failure, otherwise). Points into `response`.
template <class T>
const T* as(const Result<bridge::Response>& response) {
  EXPECT_TRUE(response) << response.error().chain();
  if (!response) return nullptr;
  const T* value = std::get_if<T>(&*response);
  if (value == nullptr) {
    if (const auto* error = std::get_if<bridge::response::Error>(&*response)) {
      ADD_FAILURE() << "error response: " << error->message;
    } else {
      ADD_FAILURE() << "unexpected response " << response->index();
    }
  }
  return value;
}

// Opens `info` in a fresh helper, runs noise through it and round-trips its state.
void host_over_the_link(const PluginInfo& info, bool unity_gain) {
  SCOPED_TRACE(info.plugin.path);
  auto token = app::random_token();
  ASSERT_TRUE(token);
  auto helper =
      app::HelperProcess::launch({ORVANE_HOST_BINARY, *token, {"DISPLAY="}, "", 10'000ms});
  ASSERT_TRUE(helper) << helper.error().chain();
  auto dispatch = app::Dispatch::create(app::unique_shm_path("dispatch"), app::WaitMode::Native);
  ASSERT_TRUE(dispatch) << dispatch.error().chain();
  ASSERT_TRUE(
      as<bridge::response::Ok>(helper->request(0, bridge::request::Initialize{dispatch->path()})));

  const auto open_response = helper->request(1, bridge::request::Open{info});
  const auto* opened = as<bridge::response::Opened>(open_response);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->values.size(), opened->params.size());

  constexpr std::uint32_t kFrames = 256;
  auto region = app::BlockRegion::create(app::unique_shm_path("block"), kFrames, 32);
  ASSERT_TRUE(region) << region.error().chain();
  ASSERT_TRUE(as<bridge::response::Ok>(
      helper->request(1, bridge::request::Processor{{48000.0, kFrames}, region->path(), 32})));

  double energy = 0;
  for (int block = 0; block < 20; ++block) {
    region->set_frames(kFrames);
    region->set_inputs(true, false);
    for (std::uint32_t i = 0; i < kFrames; ++i) {
      const float v = ((i * 7919 + block * 31) % 200) / 400.0f - 0.25f;
      region->channel(BlockChannel::MainInLeft)[i] = v;
      region->channel(BlockChannel::MainInRight)[i] = -v;
    }
    region->set_input_count(0);
    region->begin(bridge::kCommandProcess, true);
    ASSERT_TRUE(dispatch->submit(1));
    auto waited = dispatch->wait(*region, 1, app::Clock::now() + 10s);
    ASSERT_TRUE(waited) << waited.error().chain();
    ASSERT_EQ(region->status(), bridge::kStatusDone);
    for (std::uint32_t i = 0; i < kFrames; ++i) {
      const float out = region->channel(BlockChannel::OutLeft)[i];
      ASSERT_TRUE(std::isfinite(out));
      energy += out * out;
      if (unity_gain) {
        ASSERT_EQ(out, region->channel(BlockChannel::MainInLeft)[i]) << "frame " << i;
        ASSERT_EQ(region->channel(BlockChannel::OutRight)[i],
                  region->channel(BlockChannel::MainInRight)[i]);
      }
    }
  }
  EXPECT_GT(energy, 0.0);

  const auto save_response = helper->request(1, bridge::request::SaveState{});
  const auto* saved = as<bridge::response::State>(save_response);
  ASSERT_NE(saved, nullptr);
  const auto state = saved->state;
  ASSERT_GE(state.size(), 8u);
  EXPECT_EQ(std::string(state.begin(), state.begin() + 4), "LVS2");
  ASSERT_TRUE(as<bridge::response::Ok>(helper->request(1, bridge::request::LoadState{state})));
  const auto again_response = helper->request(1, bridge::request::SaveState{});
  const auto* again = as<bridge::response::State>(again_response);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->state, state) << "restored state saves to the same bytes";
  EXPECT_NE(as<bridge::response::Idle>(helper->request(1, bridge::request::Idle{})), nullptr);
  const auto refused = helper->request(1, bridge::request::LoadState{{'L', 'V', 'S', '2', 2, 9}});
  ASSERT_TRUE(refused) << refused.error().chain();
  const auto* error = std::get_if<bridge::response::Error>(&*refused);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message, "not a VST2 state");

  EXPECT_NE(as<bridge::response::Ok>(helper->request(1, bridge::request::Close{})), nullptr);
  EXPECT_NE(as<bridge::response::Ok>(helper->request(0, bridge::request::Shutdown{})), nullptr);
  auto status = helper->wait_exit(5s);
  ASSERT_TRUE(status) << status.error().chain();
  EXPECT_EQ(*status, 0);
}

TEST(Vst2OverTheLink, TestPlugInProcessesAndRestoresState) {
  auto found = scan(testing::plugin_path("full"));
  ASSERT_TRUE(found);
  host_over_the_link(found->front(), true);
}

TEST(Vst2OverTheLink, DebianPlugInProcessesAndRestoresState) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "third-party code under the sanitizers";
#endif
  const std::string path = "/usr/lib/vst/ZamComp-vst.so";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no Debian VST2 plug-ins installed";
  auto found = scan(path);
  ASSERT_TRUE(found) << found.error().chain();
  host_over_the_link(found->front(), false);
}

TEST(Vst2OverTheLink, DebianPlugInShowsItsEditorThroughTheHelper) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "third-party code under the sanitizers";
#endif
  const std::string path = "/usr/lib/vst/lsp-plugins/comp-delay-stereo.so";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no Debian VST2 plug-in with an editor";
  auto xvfb = test::Xvfb::start();
  if (!xvfb) GTEST_SKIP() << "Xvfb could not start";
  test::User user;
  ASSERT_TRUE(user.connected());
  auto found = scan(path);
  ASSERT_TRUE(found) << found.error().chain();

  test::Hosted hosted;
  hosted.initialize();
  const std::string opened = hosted.ask(1, bridge::request::Open{found->front()});
  ASSERT_EQ(opened.rfind("{\"Opened\":{\"has_editor\":true", 0), 0u) << opened;
  ASSERT_EQ(hosted.ask(1, bridge::request::OpenEditor{}), "\"Ok\"");
  const auto window = user.find_titled(found->front().plugin.name);
  ASSERT_TRUE(window) << "a top-level window titled " << found->front().plugin.name;
  // The plug-in embeds its own view into our window; the helper idles it meanwhile.
  bool embedded = false;
  for (int i = 0; i < 200 && !embedded; ++i) {
    embedded = !user.children(*window).empty();
    if (!embedded) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(embedded);
  EXPECT_NE(hosted.ask(1, bridge::request::Idle{}).find("\"editor_open\":true"), std::string::npos);
  EXPECT_EQ(hosted.ask(1, bridge::request::CloseEditor{}), "\"Ok\"");
  EXPECT_FALSE(user.exists(*window));
  EXPECT_EQ(hosted.ask(1, bridge::request::Close{}), "\"Ok\"");
}

}  // namespace
}  // namespace orvane::vst2
