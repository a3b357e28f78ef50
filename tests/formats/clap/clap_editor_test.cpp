// CLAP editors: embedded into real X11 windows under Xvfb, floating, and the failures
// of the window host.
#include <gtest/gtest.h>

#include <map>

#include "bridge/native_window.h"
#include "formats/clap/instance.h"
#include "formats/clap/tests_support.h"
#include "formats/open.h"
#include "support/xvfb.h"

// Last: Xlib defines macros (None, Status, Bool) that clash with other headers.
#include <X11/Xlib.h>

namespace orvane::clap {
namespace {

using testing::FakeWindowHost;
using testing::FullProbes;
using testing::plugin_path;

// The editor window layer's windows, remembering the X11 window of each id so the
// test can look at the server.
class RecordingWindows : public WindowHost {
 public:
  // Opens a second display connection, separate from the one the wrapped NativeWindows uses, so
  // the test can query the server independently. XOpenDisplay(nullptr) reads the DISPLAY
  // environment variable, so this object has to be built after the Xvfb server is up, as the first
  // test does.
  RecordingWindows() : display_(XOpenDisplay(nullptr)) {}
  // A failed XOpenDisplay leaves display_ null, and that case is skipped here.
  ~RecordingWindows() override {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool x11_available() override { return windows_.x11_available(); }
  Result<NativeWindow> create(std::string_view title, std::uint32_t width, std::uint32_t height,
                              bool resizable) override {
    // Every call goes to the real window layer. Only a window that was actually created gets its
    // X11 parent handle recorded under its id, so a failed create leaves no entry.
    auto window = windows_.create(title, width, height, resizable);
    if (window) handles_[window->id] = window->parent.handle;
    return window;
  }
  void resize(std::uint32_t id, std::uint32_t width, std::uint32_t height) override {
    windows_.resize(id, width, height);
  }
  void close(std::uint32_t id) override {
    // Dropping the id on close keeps open_windows() equal to the number of windows created and not
    // yet closed.
    windows_.close(id);
    handles_.erase(id);
  }

  std::size_t open_windows() const { return handles_.size(); }
  // map::at throws for an id that was never recorded, so a test that asks for a window that isn't
  // there fails loudly instead of querying window 0.
  Window window(std::uint32_t id) const { return handles_.at(id); }
  std::pair<int, int> size_of(Window window) const {
    // Zero-initialised, so a failed query reports 0x0 rather than garbage.
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window, &attributes);
    return {attributes.width, attributes.height};
  }
  Window parent_of(Window window) const {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    // XQueryTree returns zero on failure, and that is reported as parent 0. On success the
    // children array belongs to Xlib and must be released with XFree.
    if (!XQueryTree(display_, window, &root, &parent, &children, &count)) return 0;
    if (children != nullptr) XFree(children);
    return parent;
  }

 private:
  bridge::NativeWindows windows_;
  Display* display_;  // our own connection, for looking
  std::map<std::uint32_t, Window> handles_;
};

// Both the "full" and the "floating" plug-ins live in the same "full" test library. The id alone
// picks which one the factory creates.
PluginInfo descriptor(const std::string& id, const std::string& name) {
  PluginInfo info;
  info.plugin.format = Format::Clap;
  info.plugin.path = plugin_path("full");
  info.plugin.id = id;
  info.plugin.name = name;
  return info;
}

TEST(ClapEditor, embeds_into_an_x11_window_and_follows_the_plugins_requests) {
  // Drops any window connection left over from earlier tests, so the next window is opened on the
  // Xvfb server started just below.
  bridge::close_window_connection();  // the next window opens on our own server
  const auto xvfb = test::Xvfb::start();
  if (!xvfb) GTEST_SKIP() << "Xvfb could not be started";
  {
    // The scope makes the plug-in and the recording host go away before the shared connection is
    // closed at the end.
    RecordingWindows windows;
    ASSERT_TRUE(windows.x11_available());
    auto opened = orvane::open(descriptor("org.orvane.test.full", "Full Test"));
    ASSERT_TRUE(opened) << opened.error().chain();
    auto& plugin = **opened;
    FullProbes probes;

    EXPECT_TRUE(plugin.has_editor());
    EXPECT_TRUE(plugin.editor_available(windows));
    ASSERT_TRUE(plugin.open_editor(windows));
    // A second open on an editor that is already open is a no-op: gui_create still counts 1 and
    // only one window exists.
    ASSERT_TRUE(plugin.open_editor(windows)) << "already open: nothing more happens";
    EXPECT_EQ(probes.count("gui_create"), 1);
    EXPECT_TRUE(plugin.editor_open());
    ASSERT_EQ(windows.open_windows(), 1u);
    // The first window the layer creates gets id 1. It starts at 300x200, the size the plug-in's
    // editor reports.
    const Window ours = windows.window(1);
    EXPECT_EQ(windows.size_of(ours), std::make_pair(300, 200));
    const Window editor = probes.editor_window();
    ASSERT_NE(editor, 0u);
    // The plug-in's X window must have been reparented into the host window, not into the root.
    EXPECT_EQ(windows.parent_of(editor), ours);

    // The plug-in adjusts a proposed size, and the adjusted size is what comes back: 455x333
    // becomes 450x330.
    EXPECT_EQ(plugin.editor_resized(455, 333), std::make_pair(450u, 330u));

    // Two resize requests arrive before one idle call. Only the newest, 1024x768, reaches the
    // window, and a resize produces no notice.
    probes.act("resize=800x600");
    probes.act("resize=1024x768");
    EXPECT_TRUE(plugin.idle(windows).empty());
    EXPECT_EQ(windows.size_of(ours), std::make_pair(1024, 768));

    // A close reported by the plug-in surfaces on the next idle as one editor_closed notice. By
    // then the window is already closed and the GUI destroyed.
    probes.act("closed");
    EXPECT_EQ(plugin.idle(windows), std::vector<Notice>{Notice::editor_closed()});
    EXPECT_FALSE(plugin.editor_open());
    EXPECT_EQ(windows.open_windows(), 0u);
    EXPECT_EQ(probes.count("gui_destroy"), 1);

    ASSERT_TRUE(plugin.open_editor(windows));
    // Closing from the host side also closes the window and destroys the GUI, bringing gui_destroy
    // to 2.
    plugin.close_editor(windows);
    EXPECT_EQ(windows.open_windows(), 0u);
    EXPECT_EQ(probes.count("gui_destroy"), 2);
    EXPECT_FALSE(plugin.editor_open());
    opened->reset();
  }
  EXPECT_TRUE(bridge::close_window_connection());
}

TEST(ClapEditor, a_floating_editor_shows_itself_and_keeps_its_size) {
  auto opened = orvane::open(descriptor("org.orvane.test.floating", "Floating Test"));
  ASSERT_TRUE(opened) << opened.error().chain();
  auto& plugin = **opened;
  FullProbes probes;
  FakeWindowHost windows;

  ASSERT_TRUE(plugin.open_editor(windows));
  // A floating editor makes no create, resize or close calls on the host; the plug-in shows its
  // own window.
  EXPECT_TRUE(windows.calls.empty()) << "a floating editor makes its own window";
  EXPECT_TRUE(plugin.editor_open());
  // The plug-in name is passed on as the floating window's title.
  EXPECT_EQ(probes.count("title:Floating Test"), 1);
  EXPECT_EQ(probes.count("gui_show"), 1);
  // A floating editor ignores proposed sizes and keeps reporting its own 300x200.
  EXPECT_EQ(plugin.editor_resized(500, 500), std::make_pair(300u, 200u));

  probes.act("hide");
  (void)plugin.idle(windows);
  EXPECT_EQ(probes.count("gui_hide"), 1);
  probes.act("show");
  (void)plugin.idle(windows);
  EXPECT_EQ(probes.count("gui_show"), 2);
  // Resize requests from a floating editor are dropped rather than forwarded to the host.
  probes.act("resize=10x10");
  (void)plugin.idle(windows);
  EXPECT_TRUE(windows.calls.empty());

  probes.act("closed-destroyed");
  EXPECT_EQ(plugin.idle(windows), std::vector<Notice>{Notice::editor_closed()});
  EXPECT_FALSE(plugin.editor_open());
  EXPECT_TRUE(windows.calls.empty());
}

TEST(ClapEditor, window_failures_destroy_the_editor_and_report) {
  auto opened = orvane::open(descriptor("org.orvane.test.full", "Full Test"));
  ASSERT_TRUE(opened);
  auto& plugin = **opened;
  FullProbes probes;

  FakeWindowHost no_windows;
  // A create that fails passes its error through unchanged. The attempt is still recorded, and the
  // plug-in GUI that was already made is destroyed.
  no_windows.error = std::string(kNoX11Windows);
  const auto refused = plugin.open_editor(no_windows);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), kNoX11Windows);
  EXPECT_EQ(no_windows.calls, std::vector<std::string>{"create Full Test 300x200 resizable"});
  EXPECT_EQ(probes.count("gui_destroy"), 1);
  EXPECT_FALSE(plugin.editor_open());

  FakeWindowHost wayland;
  // A Wayland parent can't take an embedded X11 editor. The window that was created (id 1) is
  // closed again and the GUI destroyed a second time.
  wayland.kind = ParentHandle::Kind::Wayland;
  const auto detached = plugin.open_editor(wayland);
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().chain(), "the plug-in's editor couldn't attach to its window");
  EXPECT_EQ(wayland.calls.back(), "close 1");
  EXPECT_EQ(probes.count("gui_destroy"), 2);
}

TEST(ClapEditor, wayland_hosts_only_get_floating_editors) {
  // With a Wayland host only floating editors are offered. The full plug-in still has an editor,
  // but it isn't available there.
  struct WaylandHost : FakeWindowHost {
    bool is_wayland() override { return true; }
  } wayland;
  auto full = orvane::open(descriptor("org.orvane.test.full", "Full Test"));
  auto floating = orvane::open(descriptor("org.orvane.test.floating", "Floating Test"));
  ASSERT_TRUE(full && floating);
  EXPECT_TRUE((*full)->has_editor());
  EXPECT_FALSE((*full)->editor_available(wayland));
  EXPECT_TRUE((*floating)->editor_available(wayland));
}

}  // namespace
}  // namespace orvane::clap
