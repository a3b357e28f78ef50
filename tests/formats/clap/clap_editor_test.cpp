// CLAP editors: embedded into real X11 windows under Xvfb, floating, and the failures
// of the window host.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "formats/clap/instance.h"
#include "formats/clap/tests_support.h"
#include "formats/open.h"

// Last: Xlib defines macros (None, Status, Bool) that clash with other headers.
#include <X11/Xlib.h>

namespace orvane::clap {
namespace {

using testing::FakeWindowHost;
using testing::FullProbes;
using testing::plugin_path;

// A private Xvfb server for one test; DISPLAY points at it while it runs.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
               "1024x768x24", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) {
      display_ = ":" + number;
      ::setenv("DISPLAY", display_.c_str(), 1);
    }
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  [[nodiscard]] bool running() const { return !display_.empty(); }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Top-level X11 windows, one per `create`, as the editor window layer makes them.
class X11WindowHost : public WindowHost {
 public:
  X11WindowHost() : display_(XOpenDisplay(nullptr)) {}
  ~X11WindowHost() override {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool x11_available() override { return display_ != nullptr; }
  Result<NativeWindow> create(std::string_view title, std::uint32_t width, std::uint32_t height,
                              bool) override {
    if (display_ == nullptr) return fail(std::string(kNoX11Windows));
    const Window window =
        XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, width, height, 0, 0, 0);
    XStoreName(display_, window, std::string(title).c_str());
    XMapWindow(display_, window);
    XSync(display_, False);
    windows_[++next_id_] = window;
    return NativeWindow{next_id_, ParentHandle{ParentHandle::Kind::X11, window}};
  }
  void resize(std::uint32_t id, std::uint32_t width, std::uint32_t height) override {
    XResizeWindow(display_, windows_.at(id), width, height);
    XSync(display_, False);
  }
  void close(std::uint32_t id) override {
    XDestroyWindow(display_, windows_.at(id));
    XSync(display_, False);
    windows_.erase(id);
  }

  Display* display() const { return display_; }
  std::size_t open_windows() const { return windows_.size(); }
  Window window(std::uint32_t id) const { return windows_.at(id); }

  std::pair<int, int> size_of(Window window) const {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window, &attributes);
    return {attributes.width, attributes.height};
  }
  Window parent_of(Window window) const {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, window, &root, &parent, &children, &count)) return 0;
    if (children != nullptr) XFree(children);
    return parent;
  }

 private:
  Display* display_;
  std::map<std::uint32_t, Window> windows_;
  std::uint32_t next_id_ = 0;
};

PluginInfo descriptor(const std::string& id, const std::string& name) {
  PluginInfo info;
  info.plugin.format = Format::Clap;
  info.plugin.path = plugin_path("full");
  info.plugin.id = id;
  info.plugin.name = name;
  return info;
}

TEST(ClapEditor, embeds_into_an_x11_window_and_follows_the_plugins_requests) {
  Xvfb xvfb;
  if (!xvfb.running()) GTEST_SKIP() << "Xvfb could not be started";
  X11WindowHost windows;
  ASSERT_TRUE(windows.x11_available());
  auto opened = orvane::open(descriptor("org.orvane.test.full", "Full Test"));
  ASSERT_TRUE(opened) << opened.error().chain();
  auto& plugin = **opened;
  FullProbes probes;

  EXPECT_TRUE(plugin.has_editor());
  EXPECT_TRUE(plugin.editor_available(windows));
  ASSERT_TRUE(plugin.open_editor(windows));
  ASSERT_TRUE(plugin.open_editor(windows)) << "already open: nothing more happens";
  EXPECT_EQ(probes.count("gui_create"), 1);
  EXPECT_TRUE(plugin.editor_open());
  ASSERT_EQ(windows.open_windows(), 1u);
  const Window ours = windows.window(1);
  EXPECT_EQ(windows.size_of(ours), std::make_pair(300, 200));
  const Window editor = probes.editor_window();
  ASSERT_NE(editor, 0u);
  EXPECT_EQ(windows.parent_of(editor), ours);

  EXPECT_EQ(plugin.editor_resized(455, 333), std::make_pair(450u, 330u));

  probes.act("resize=800x600");
  probes.act("resize=1024x768");
  EXPECT_TRUE(plugin.idle(windows).empty());
  EXPECT_EQ(windows.size_of(ours), std::make_pair(1024, 768));

  probes.act("closed");
  EXPECT_EQ(plugin.idle(windows), std::vector<Notice>{Notice::editor_closed()});
  EXPECT_FALSE(plugin.editor_open());
  EXPECT_EQ(windows.open_windows(), 0u);
  EXPECT_EQ(probes.count("gui_destroy"), 1);

  ASSERT_TRUE(plugin.open_editor(windows));
  plugin.close_editor(windows);
  EXPECT_EQ(windows.open_windows(), 0u);
  EXPECT_EQ(probes.count("gui_destroy"), 2);
  EXPECT_FALSE(plugin.editor_open());
}

TEST(ClapEditor, a_floating_editor_shows_itself_and_keeps_its_size) {
  auto opened = orvane::open(descriptor("org.orvane.test.floating", "Floating Test"));
  ASSERT_TRUE(opened) << opened.error().chain();
  auto& plugin = **opened;
  FullProbes probes;
  FakeWindowHost windows;

  ASSERT_TRUE(plugin.open_editor(windows));
  EXPECT_TRUE(windows.calls.empty()) << "a floating editor makes its own window";
  EXPECT_TRUE(plugin.editor_open());
  EXPECT_EQ(probes.count("title:Floating Test"), 1);
  EXPECT_EQ(probes.count("gui_show"), 1);
  EXPECT_EQ(plugin.editor_resized(500, 500), std::make_pair(300u, 200u));

  probes.act("hide");
  (void)plugin.idle(windows);
  EXPECT_EQ(probes.count("gui_hide"), 1);
  probes.act("show");
  (void)plugin.idle(windows);
  EXPECT_EQ(probes.count("gui_show"), 2);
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
  no_windows.error = std::string(kNoX11Windows);
  const auto refused = plugin.open_editor(no_windows);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), kNoX11Windows);
  EXPECT_EQ(no_windows.calls, std::vector<std::string>{"create Full Test 300x200 resizable"});
  EXPECT_EQ(probes.count("gui_destroy"), 1);
  EXPECT_FALSE(plugin.editor_open());

  FakeWindowHost wayland;
  wayland.kind = ParentHandle::Kind::Wayland;
  const auto detached = plugin.open_editor(wayland);
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().chain(), "the plug-in's editor couldn't attach to its window");
  EXPECT_EQ(wayland.calls.back(), "close 1");
  EXPECT_EQ(probes.count("gui_destroy"), 2);
}

TEST(ClapEditor, wayland_hosts_only_get_floating_editors) {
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
