// VST2 editors embedded in real X11 windows on a private Xvfb display.

#include <gtest/gtest.h>

#include <algorithm>

#include "formats/vst2/vst2_support.h"
#include "formats/vst2/x11_support.h"
#include "support/x11_user.h"
#include "support/xvfb.h"

namespace orvane::vst2 {
namespace {

TEST(Vst2EditorX11, EditorEmbedsIntoTheHostWindow) {
  const auto xvfb = test::Xvfb::start();
  if (!xvfb) GTEST_SKIP() << "no Xvfb";
  testing::RecordingNativeWindows windows;
  test::User view;
  ASSERT_TRUE(view.connected());

  // The probe is reset and set before opening, so the test plug-in's editor creates a 320 by 200
  // child window.
  testing::Probe* p = testing::fresh_probe("full");
  p->make_child_window = true;
  p->rect_width = 320;
  p->rect_height = 200;
  auto plugin = testing::open_test_plugin("full");
  ASSERT_TRUE(plugin);
  ASSERT_TRUE(plugin->open_editor(windows));
  const auto window = windows.xid(1);
  ASSERT_TRUE(window);
  EXPECT_EQ(static_cast<Window>(p->editor_parent), *window) << "the X11 window id is the parent";
  EXPECT_EQ(view.size(*window), (std::pair<unsigned, unsigned>{320, 200}));
  const auto kids = view.children(*window);
  EXPECT_NE(std::find(kids.begin(), kids.end(), p->editor_child), kids.end());

  // Calls the host callback as the plug-in would to ask for 480 by 360; the size is applied at the
  // next idle, not inside the callback.
  p->host(p->effect, abi::audioMasterSizeWindow, 480, 360, nullptr, 0);
  (void)plugin->idle(windows);
  EXPECT_EQ(view.size(*window), (std::pair<unsigned, unsigned>{480, 360}));
  EXPECT_GE(p->edit_idle_count, 1);

  // Closing clears the probe's child id, releases window 1 and leaves nothing under it.
  plugin->close_editor(windows);
  EXPECT_EQ(p->editor_child, 0u);
  EXPECT_FALSE(windows.xid(1));
  EXPECT_TRUE(view.children(*window).empty()) << "the window is gone";
}

}  // namespace
}  // namespace orvane::vst2
