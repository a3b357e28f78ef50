// Audio Unit editors in real X11 windows on a private Xvfb display: the unit's view
// from its view factory or its view controller, placed in the host's window and
// followed when the unit resizes it.

#include <gtest/gtest.h>

#include "formats/au/codes.h"
#include "formats/au/instance.h"
#include "formats/vst2/x11_support.h"
#include "plugins/au/test_units.h"
#include "support/au_components.h"
#include "support/hosted.h"
#include "support/x11_user.h"
#include "support/xvfb.h"

namespace orvane::au {
namespace {

using namespace au_test;
using Windows = vst2::testing::RecordingNativeWindows;

// The window title checked later, "Test Unit — Orvane", is built from this name and vendor.
PluginInfo descriptor(OSType type, OSType subtype) {
  PluginInfo info;
  info.plugin.format = Format::AudioUnit;
  info.plugin.id = id_text({type, subtype, kManufacturer});
  info.plugin.name = "Test Unit";
  info.plugin.vendor = "Orvane";
  return info;
}

class AuEditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = test::Xvfb::start();
    // A skip in SetUp also skips the test body, so the tests never run without a display.
    if (!xvfb_) GTEST_SKIP() << "no Xvfb";
    user_.emplace();
    ASSERT_TRUE(user_->connected());
  }
  // A failed open is recorded as a test failure and returns nullptr, which callers then check with
  // ASSERT_TRUE.
  std::unique_ptr<AuPlugin> open(OSType type, OSType subtype) {
    auto plugin = AuPlugin::open(descriptor(type, subtype));
    EXPECT_TRUE(plugin) << plugin.error().chain();
    return plugin ? std::move(*plugin) : nullptr;
  }
  // The X window id of the unit's view is read through the test units' probe property; the probe
  // starts zeroed, so a failed read gives 0.
  unsigned long view_of(const AuPlugin& plugin) {
    TestProbe probe{};
    UInt32 size = sizeof probe;
    AudioUnitGetProperty(plugin.shared_unit()->unit(), kTestProperty_Probe, kAudioUnitScope_Global,
                         0, &probe, &size);
    return probe.view;
  }

  std::unique_ptr<test::Xvfb> xvfb_;
  std::optional<test::User> user_;
  test::AuComponents components_;
  Windows windows_;
};

TEST_F(AuEditorTest, TheFactoryViewFillsAWindowThatFollowsItsSize) {
  auto plugin = open(kAudioUnitType_Effect, kEffect);
  ASSERT_TRUE(plugin);
  EXPECT_TRUE(plugin->has_editor());
  EXPECT_TRUE(plugin->editor_available(windows_));
  ASSERT_TRUE(plugin->open_editor(windows_));
  ASSERT_TRUE(plugin->open_editor(windows_)) << "a second open changes nothing";
  // Window ids count from 1, so no id 2 means that only one window was made.
  EXPECT_FALSE(windows_.xid(2)) << "one window";
  const auto window = windows_.xid(1);
  ASSERT_TRUE(window);
  EXPECT_TRUE(plugin->editor_open());
  EXPECT_EQ(user_->text_property(*window, "_NET_WM_NAME"), "Test Unit \u2014 Orvane");
  EXPECT_EQ(user_->size(*window), (std::pair<unsigned, unsigned>{kViewWidth, kViewHeight}));
  const Window view = view_of(*plugin);
  ASSERT_NE(view, 0u);
  EXPECT_TRUE(test::contains(user_->children(*window), view));
  EXPECT_EQ(user_->map_state(view), IsViewable);

  // The unit resizes its own view, and a single idle call is enough for the host window to take on
  // the new size.
  const TestViewSize larger{500, 300};
  ASSERT_EQ(AudioUnitSetProperty(plugin->shared_unit()->unit(), kTestProperty_ViewSize,
                                 kAudioUnitScope_Global, 0, &larger, sizeof larger),
            noErr);
  EXPECT_TRUE(plugin->idle(windows_).empty());
  EXPECT_EQ(user_->size(*window), (std::pair<unsigned, unsigned>{500, 300}));

  // After closing, the host's window is gone but the view still exists, unmapped; it is not
  // destroyed with the window.
  plugin->close_editor(windows_);
  EXPECT_FALSE(plugin->editor_open());
  EXPECT_FALSE(windows_.xid(1));
  EXPECT_TRUE(user_->exists(view)) << "the unit's view outlives our window, unmapped";
  EXPECT_EQ(user_->map_state(view), IsUnmapped);
  plugin->close_editor(windows_);  // nothing open: nothing happens
}

TEST_F(AuEditorTest, AViewControllerDeliversTheInstrumentsView) {
  auto plugin = open(kAudioUnitType_MusicDevice, kInstrument);
  ASSERT_TRUE(plugin);
  EXPECT_TRUE(plugin->has_editor()) << "a version-3 unit";
  ASSERT_TRUE(plugin->open_editor(windows_));
  const auto window = windows_.xid(1);
  ASSERT_TRUE(window);
  EXPECT_EQ(user_->size(*window),
            (std::pair<unsigned, unsigned>{kControllerViewWidth, kControllerViewHeight}));
  EXPECT_TRUE(test::contains(user_->children(*window), view_of(*plugin)));
  // Dropped with the editor open: the view is taken out, the window left to its owner.
  plugin.reset();
  // The view is removed from the window while the window itself stays.
  EXPECT_TRUE(user_->children(*window).empty());
}

// A window host that cannot give the view a native window.
class OtherWindows : public WindowHost {
 public:
  explicit OtherWindows(bool fails) : fails_(fails) {}
  // Either this fails, or it gives a window of Cocoa kind, which the Audio Unit editor refuses;
  // closed records every id handed back.
  Result<NativeWindow> create(std::string_view, std::uint32_t, std::uint32_t, bool) override {
    if (fails_) return fail("no windows today");
    return NativeWindow{7, ParentHandle{ParentHandle::Kind::Cocoa, 1}};
  }
  void resize(std::uint32_t, std::uint32_t, std::uint32_t) override {}
  void close(std::uint32_t id) override { closed.push_back(id); }
  std::vector<std::uint32_t> closed;

 private:
  bool fails_;
};

TEST_F(AuEditorTest, WindowsTheViewCannotUse) {
  auto plugin = open(kAudioUnitType_Effect, kEffect);
  ASSERT_TRUE(plugin);
  OtherWindows failing(true);
  EXPECT_EQ(plugin->open_editor(failing).error().chain(), "no windows today");
  OtherWindows foreign(false);
  EXPECT_EQ(plugin->open_editor(foreign).error().chain(),
            "Audio Unit editors need a native window");
  // The refused window is closed again by the plugin, not left behind.
  EXPECT_EQ(foreign.closed, std::vector<std::uint32_t>{7});
  EXPECT_FALSE(plugin->editor_open());
  // The failed attempts leave no editor state, so a usable host still opens the editor.
  ASSERT_TRUE(plugin->open_editor(windows_)) << "a usable window still works";
}

// The same editor shown by the real helper over its control link: the window belongs to
// the helper's process and is titled, sized and closed on request.
TEST_F(AuEditorTest, TheHelperShowsTheUnitsViewInItsOwnWindow) {
  test::Hosted helper;  // started here, so it has the test units' HOME and the display
  helper.initialize();
  const std::string opened =
      helper.ask(1, bridge::request::Open{descriptor(kAudioUnitType_Effect, kEffect)});
  // rfind from position 0 is a starts-with check on the JSON answer.
  ASSERT_EQ(opened.rfind("{\"Opened\":{\"has_editor\":true", 0), 0u) << opened;
  ASSERT_EQ(helper.ask(1, bridge::request::OpenEditor{}), "\"Ok\"");
  const auto window = user_->find_titled("Test Unit \u2014 Orvane");
  ASSERT_TRUE(window) << "a top-level window titled with the unit and its maker";
  EXPECT_EQ(user_->size(*window), (std::pair<unsigned, unsigned>{kViewWidth, kViewHeight}));
  // The helper's window holds exactly one child, the unit's view.
  EXPECT_EQ(user_->children(*window).size(), 1u) << "the unit's view inside our window";
  EXPECT_NE(helper.ask(1, bridge::request::Idle{}).find("\"editor_open\":true"), std::string::npos);
  EXPECT_EQ(helper.ask(1, bridge::request::CloseEditor{}), "\"Ok\"");
  EXPECT_FALSE(user_->exists(*window));
  EXPECT_EQ(helper.ask(1, bridge::request::Close{}), "\"Ok\"");
  // Shutdown is addressed to instance 0 rather than to an opened instance.
  EXPECT_EQ(helper.ask(0, bridge::request::Shutdown{}), "\"Ok\"");
}

}  // namespace
}  // namespace orvane::au
