// VST2 plug-ins hosted by the real helper over the link: opened, run on blocks in
// shared memory by the helper's workers, saved and restored, closed.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "formats/vst2/vst2_support.h"
#include "support/hosted.h"
#include "support/sanitizers.h"
#include "support/x11_user.h"
#include "support/xvfb.h"

namespace orvane::vst2 {
namespace {

using app::BlockChannel;
namespace rq = bridge::request;
namespace response = bridge::response;

// Opens `info` in a fresh helper, runs noise through it and round-trips its state.
void host_over_the_link(const PluginInfo& info, bool unity_gain) {
  SCOPED_TRACE(info.plugin.path);
  // The helper starts with DISPLAY set empty, so nothing it does here can reach a display.
  test::Hosted hosted(app::WaitMode::Native, "vst2-link", {"DISPLAY="});
  ASSERT_NO_FATAL_FAILURE(hosted.initialize());

  response::Opened opened;
  ASSERT_NO_FATAL_FAILURE(opened = hosted.ask<response::Opened>(1, rq::Open{info}));
  // Each parameter reported on open comes with its current value.
  EXPECT_EQ(opened.values.size(), opened.params.size());

  constexpr std::uint32_t kFrames = 256;
  app::BlockRegion* installed = nullptr;
  ASSERT_NO_FATAL_FAILURE(installed = &hosted.install(1, kFrames, 32));
  app::BlockRegion& region = *installed;

  double energy = 0;
  for (int block = 0; block < 20; ++block) {
    region.set_frames(kFrames);
    region.set_inputs(true, false);
    for (std::uint32_t i = 0; i < kFrames; ++i) {
      // A repeatable signal: (i * 7919 + block * 31) % 200 is 0 to 199, mapped to -0.25 to 0.2475;
      // for i = 1 in block 0 that is 119 / 400 - 0.25 = 0.0475, with the right channel negated.
      const float v = ((i * 7919 + block * 31) % 200) / 400.0f - 0.25f;
      region.channel(BlockChannel::MainInLeft)[i] = v;
      region.channel(BlockChannel::MainInRight)[i] = -v;
    }
    region.set_input_count(0);
    ASSERT_NO_FATAL_FAILURE(hosted.process(region, 1));
    for (std::uint32_t i = 0; i < kFrames; ++i) {
      const float out = region.channel(BlockChannel::OutLeft)[i];
      ASSERT_TRUE(std::isfinite(out));
      energy += out * out;
      // Only the test plug-in passes input through unchanged, so exact float equality is checked
      // for it alone.
      if (unity_gain) {
        ASSERT_EQ(out, region.channel(BlockChannel::MainInLeft)[i]) << "frame " << i;
        ASSERT_EQ(region.channel(BlockChannel::OutRight)[i],
                  region.channel(BlockChannel::MainInRight)[i]);
      }
    }
  }
  EXPECT_GT(energy, 0.0);

  response::State saved;
  ASSERT_NO_FATAL_FAILURE(saved = hosted.ask<response::State>(1, rq::SaveState{}));
  const auto state = saved.state;
  // A saved state is at least 8 bytes and opens with the four-byte tag.
  ASSERT_GE(state.size(), 8u);
  EXPECT_EQ(std::string(state.begin(), state.begin() + 4), "LVS2");
  ASSERT_NO_FATAL_FAILURE(hosted.ask<response::Ok>(1, rq::LoadState{state}));
  response::State again;
  ASSERT_NO_FATAL_FAILURE(again = hosted.ask<response::State>(1, rq::SaveState{}));
  EXPECT_EQ(again.state, state) << "restored state saves to the same bytes";
  hosted.ask<response::Idle>(1, rq::Idle{});
  // A state with the right tag but a body that does not parse is refused with this message.
  EXPECT_EQ(hosted.error_of(1, rq::LoadState{{'L', 'V', 'S', '2', 2, 9}}), "not a VST2 state");

  // The plug-in is closed before the helper is shut down.
  hosted.ask<response::Ok>(1, rq::Close{});
  hosted.shutdown();
}

TEST(Vst2OverTheLink, TestPlugInProcessesAndRestoresState) {
  auto found = scan(testing::plugin_path("full"));
  ASSERT_TRUE(found);
  host_over_the_link(found->front(), true);
}

TEST(Vst2OverTheLink, DebianPlugInProcessesAndRestoresState) {
  if (test::kSanitized) GTEST_SKIP() << "third-party code under the sanitizers";
  const std::string path = "/usr/lib/vst/ZamComp-vst.so";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no Debian VST2 plug-ins installed";
  auto found = scan(path);
  ASSERT_TRUE(found) << found.error().chain();
  host_over_the_link(found->front(), false);
}

TEST(Vst2OverTheLink, DebianPlugInShowsItsEditorThroughTheHelper) {
  if (test::kSanitized) GTEST_SKIP() << "third-party code under the sanitizers";
  const std::string path = "/usr/lib/vst/lsp-plugins/comp-delay-stereo.so";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no Debian VST2 plug-in with an editor";
  auto xvfb = test::Xvfb::start();
  if (!xvfb) GTEST_SKIP() << "Xvfb could not start";
  test::User user;
  ASSERT_TRUE(user.connected());
  auto found = scan(path);
  ASSERT_TRUE(found) << found.error().chain();

  // Opening the editor through the helper and checking it is embedded are both done inside this
  // call.
  test::expect_editor_embeds(found->front(), user);
}

}  // namespace
}  // namespace orvane::vst2
