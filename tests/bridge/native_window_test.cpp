/*
 * Exercises NativeWindows, which creates, resizes and closes X11 editor windows, against a private
 * Xvfb server. The effects are checked from a second, separate client connection (`User`). Events
 * reach NativeWindows only through `pump()`, and windows the user asked to close are collected
 * until `take_closed()` hands them out. The fixture closes the window connection before each
 * server starts and after it stops, so no test keeps a connection to an earlier server. A headless
 * test checks the failure paths with DISPLAY unset or pointing at a display no server answers.
 */
#include "bridge/native_window.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "formats/mock/mock.h"
#include "wire/descriptor.h"
#include "support/x11_user.h"
#include "support/xvfb.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace orvane::bridge {
namespace {

using namespace std::chrono_literals;

using test::contains;
using test::User;

// The X window id travels in the parent handle; it is cast to Xlib's `Window` so the `User` client
// can look the window up.
Window xid(const NativeWindow& window) {
  return static_cast<Window>(window.parent.handle);
}

// Pumps until `done` holds or a generous deadline passes; events cross two
// connections, so they arrive a little after the user's request.
template <class F>
bool pump_until(NativeWindows& windows, F done) {
  // Pumps first and checks `done` after each pump, 1 ms apart, because user requests only take
  // effect on NativeWindows when its events are pumped.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    windows.pump();
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Waits (bounded) for another client's view to catch up.
template <class F>
bool eventually(F done) {
  // Does not pump, so it only suits state the server already holds, such as a map state another
  // client changed.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class NativeWindowsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The connection is closed before Xvfb starts, so the next window opens a connection to this
    // server; `User` is created after the server so it connects to the same one.
    close_window_connection();
    xvfb_ = test::Xvfb::start();
    if (!xvfb_) GTEST_SKIP() << "Xvfb could not start";
    user_.emplace();
    ASSERT_TRUE(user_->connected());
  }
  void TearDown() override {
    // The user's connection goes first, then the window connection, and the server last.
    user_.reset();
    close_window_connection();
    xvfb_.reset();
  }

  User& user() { return *user_; }

  std::unique_ptr<test::Xvfb> xvfb_;
  std::optional<User> user_;
};

TEST_F(NativeWindowsTest, window_ids_start_at_one_and_are_never_reused) {
  NativeWindows windows;
  EXPECT_FALSE(windows.any_open());
  // `create` and `create_x11` draw from one id counter.
  auto first = windows.create("a", 100, 100, false);
  auto second = windows.create_x11("b", 100, 100, false);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->id, 1u);
  EXPECT_EQ(second->id, 2u);
  EXPECT_EQ(first->parent.kind, ParentHandle::Kind::X11);
  EXPECT_NE(xid(*first), xid(*second));

  windows.close(1);
  EXPECT_FALSE(user().exists(xid(*first)));
  EXPECT_TRUE(windows.any_open());
  // Id 1 was freed, yet the next window gets 3, so freed ids are not handed out again.
  auto third = windows.create("c", 100, 100, false);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->id, 3u);

  windows.close(2);
  windows.close(3);
  EXPECT_FALSE(windows.any_open());
}

// Window managers and tools that read the title with XFetchName see it: a Latin-1
// title is written as STRING.
TEST_F(NativeWindowsTest, a_latin1_title_reads_back_through_xfetchname) {
  NativeWindows windows;
  auto window = windows.create("Gain \xC3\x9C", 320, 200, false);
  ASSERT_TRUE(window) << window.error().chain();
  EXPECT_EQ(user().fetched_name(xid(*window)), "Gain \xDC");
}

TEST_F(NativeWindowsTest, window_is_shown_titled_sized_and_takes_delete_requests) {
  struct Case {
    bool resizable;
    long fixed_size_flags;
  };
  for (const Case c : {Case{false, PMinSize | PMaxSize}, Case{true, 0}}) {
    SCOPED_TRACE(c.resizable ? "resizable" : "fixed size");
    NativeWindows windows;
    // Under Xvfb the windows are plain X11 at a scale of 1.0.
    EXPECT_FALSE(windows.is_wayland());
    EXPECT_TRUE(windows.x11_available());
    EXPECT_EQ(windows.x11_scale(), 1.0f);
    const std::string title = "Gain \xC3\x9C \xE2\x80\x94 \xFF";  // ends in a stray byte
    auto window = windows.create(title, 640, 480, c.resizable);
    ASSERT_TRUE(window) << window.error().chain();
    const Window w = xid(*window);

    EXPECT_EQ(user().map_state(w), IsViewable);
    EXPECT_EQ(user().size(w), std::make_pair(640u, 480u));
    // The stray byte comes back as the replacement character's UTF-8 bytes; the valid part of the
    // title is kept as written.
    EXPECT_EQ(user().text_property(w, "_NET_WM_NAME"), "Gain \xC3\x9C \xE2\x80\x94 \xEF\xBF\xBD");
    // WM_NAME in a text type older readers know, converting back to the same title.
    EXPECT_EQ(user().wm_name_utf8(w), "Gain \xC3\x9C \xE2\x80\x94 \xEF\xBF\xBD");
    EXPECT_TRUE(user().takes_delete_requests(w));
    const XSizeHints hints = user().size_hints(w);
    // Only fixed-size windows set both min and max hints, each equal to the requested size.
    EXPECT_EQ(hints.flags & (PMinSize | PMaxSize), c.fixed_size_flags);
    if (!c.resizable) {
      EXPECT_EQ(hints.min_width, 640);
      EXPECT_EQ(hints.max_width, 640);
      EXPECT_EQ(hints.min_height, 480);
      EXPECT_EQ(hints.max_height, 480);
    }
  }
}

TEST_F(NativeWindowsTest, user_close_hides_the_window_and_is_reported_once) {
  NativeWindows windows;
  auto kept = windows.create("kept", 100, 100, false);
  auto closed = windows.create("closed", 100, 100, false);
  ASSERT_TRUE(kept && closed);

  windows.pump();
  // A pump before any user request collects nothing.
  EXPECT_TRUE(windows.take_closed().empty());

  user().request_close(xid(*closed));
  std::vector<std::uint32_t> taken;
  ASSERT_TRUE(pump_until(windows, [&] {
    taken = windows.take_closed();
    return !taken.empty();
  }));
  EXPECT_EQ(taken, std::vector<std::uint32_t>{2});

  // Hidden but alive until the owner closes it; the other window is untouched.
  EXPECT_TRUE(eventually([&] { return user().map_state(xid(*closed)) == IsUnmapped; }));
  EXPECT_TRUE(user().exists(xid(*closed)));
  EXPECT_EQ(user().map_state(xid(*kept)), IsViewable);
  EXPECT_TRUE(windows.any_open());

  // Further pumps do not report the same close again.
  for (int i = 0; i < 5; ++i) windows.pump();
  EXPECT_TRUE(windows.take_closed().empty());

  // The owner's close is what finally destroys the window and leaves the other window in place.
  windows.close(2);
  EXPECT_FALSE(user().exists(xid(*closed)));
  EXPECT_TRUE(user().exists(xid(*kept)));
}

TEST_F(NativeWindowsTest, iconified_window_is_not_reported_closed) {
  NativeWindows windows;
  auto minimized = windows.create("minimized", 100, 100, true);
  auto sentinel = windows.create("sentinel", 100, 100, true);
  ASSERT_TRUE(minimized && sentinel);
  user().iconify(xid(*minimized));
  ASSERT_EQ(user().map_state(xid(*minimized)), IsUnmapped);

  // The server delivers the user's events in order: once the sentinel's close is
  // reported, the minimized window's unmap has been handled too.
  user().request_close(xid(*sentinel));
  std::vector<std::uint32_t> taken;
  ASSERT_TRUE(pump_until(windows, [&] {
    taken = windows.take_closed();
    return !taken.empty();
  }));
  EXPECT_EQ(taken, std::vector<std::uint32_t>{2});
  EXPECT_TRUE(user().exists(xid(*minimized)));
  EXPECT_EQ(user().map_state(xid(*minimized)), IsUnmapped);  // left alone, not re-shown
}

TEST_F(NativeWindowsTest, closing_a_reported_but_untaken_window_withdraws_the_report) {
  NativeWindows windows;
  auto window = windows.create("closed", 100, 100, false);
  ASSERT_TRUE(window);
  user().request_close(xid(*window));
  // Wait until the request has been handled (the window withdrawn), without taking.
  ASSERT_TRUE(pump_until(windows, [&] { return user().map_state(xid(*window)) == IsUnmapped; }));
  // An extra pump makes sure the close request has been fully handled, still without taking the
  // report.
  windows.pump();

  // Closing the window drops its pending report, and no later pump brings it back.
  windows.close(window->id);
  EXPECT_TRUE(windows.take_closed().empty());
  windows.pump();
  EXPECT_TRUE(windows.take_closed().empty());
}

TEST_F(NativeWindowsTest, resize_moves_the_content_size_and_fixed_size_hints) {
  NativeWindows windows;
  auto window = windows.create("sized", 320, 200, false);
  ASSERT_TRUE(window);
  const Window w = xid(*window);

  windows.resize(window->id, 500, 300);
  // Resize and close on an id never created do nothing and do not fail.
  windows.resize(99, 10, 10);  // never created: nothing happens
  windows.close(99);
  // For a fixed-size window, resize moves the content size and both min and max hints to the new
  // size.
  EXPECT_EQ(user().size(w), std::make_pair(500u, 300u));
  const XSizeHints hints = user().size_hints(w);
  EXPECT_EQ(hints.min_width, 500);
  EXPECT_EQ(hints.max_width, 500);
  EXPECT_EQ(hints.min_height, 300);
  EXPECT_EQ(hints.max_height, 300);
  EXPECT_TRUE(windows.any_open());

  // X11 has no empty windows: sizes are kept at least 1.
  windows.resize(window->id, 0, 0);
  EXPECT_EQ(user().size(w), std::make_pair(1u, 1u));
}

TEST_F(NativeWindowsTest, embedded_child_window_is_destroyed_with_its_parent) {
  // Closing the window and destroying the host both take the embedded editor along;
  // destroying the host reports nothing.
  for (const bool by_close : {true, false}) {
    SCOPED_TRACE(by_close ? "close" : "host destroyed");
    // Held through a pointer so the second case can destroy the NativeWindows object itself
    // mid-loop.
    auto windows = std::make_unique<NativeWindows>();
    auto window = windows->create("host", 320, 200, false);
    ASSERT_TRUE(window);
    const Window child = user().embed(xid(*window));
    EXPECT_TRUE(contains(user().children(xid(*window)), child));
    EXPECT_EQ(user().map_state(child), IsViewable);

    if (by_close) {
      windows->close(window->id);
      windows->pump();
      // A close by the owner is not a user close, so nothing is reported.
      EXPECT_TRUE(windows->take_closed().empty());
    } else {
      windows.reset();
    }
    // The embedded child received a destroy in both cases.
    EXPECT_TRUE(user().saw_destroyed(child));
    EXPECT_FALSE(user().exists(xid(*window)));
  }
}

TEST_F(NativeWindowsTest, create_off_the_main_thread_fails_without_using_an_id) {
  NativeWindows windows;
  std::optional<Result<NativeWindow>> result;
  // The create runs on a separate thread and is refused there.
  std::thread([&] { result = windows.create("elsewhere", 100, 100, false); }).join();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().chain(), "editor windows need the main thread");
  EXPECT_FALSE(windows.any_open());
  EXPECT_FALSE(user().find_titled("elsewhere"));

  auto window = windows.create("here", 100, 100, false);
  ASSERT_TRUE(window);
  // The refused create used up no id, so the first real window still gets 1.
  EXPECT_EQ(window->id, 1u);
  windows.close(1);
}

TEST_F(NativeWindowsTest, lost_server_closes_every_window_and_a_new_server_is_used) {
  NativeWindows windows;
  auto window = windows.create("doomed", 100, 100, false);
  ASSERT_TRUE(window);
  // The user's connection and then the server go away while window 1 is open.
  user_.reset();
  xvfb_->stop();

  windows.pump();
  // The first pump after losing the server reports every window closed, here only window 1, and
  // only once.
  EXPECT_EQ(windows.take_closed(), std::vector<std::uint32_t>{1});
  windows.pump();
  EXPECT_TRUE(windows.take_closed().empty());
  // Resize and close on the lost window do nothing, and creating a window fails while no server
  // runs.
  windows.resize(1, 50, 50);
  windows.close(1);
  EXPECT_FALSE(windows.any_open());
  EXPECT_EQ(windows.create("nowhere", 100, 100, false).error().chain(), "no X11 windows here");

  xvfb_.reset();
  xvfb_ = test::Xvfb::start();
  if (!xvfb_) GTEST_SKIP() << "Xvfb could not start again";
  // Once a new server runs, `create` reaches it again, and ids carry on from 2 instead of starting
  // over.
  auto again = windows.create("back", 100, 100, false);
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(again->id, 2u);
  User fresh;
  ASSERT_TRUE(fresh.connected());
  EXPECT_EQ(fresh.map_state(xid(*again)), IsViewable);
}

TEST_F(NativeWindowsTest, mock_gain_editor_opens_a_titled_window_and_closes_it) {
  const auto infos = orvane::infos();
  const auto gain = std::ranges::find_if(
      infos, [](const PluginInfo& info) { return info.plugin.id == kMockGainId; });
  ASSERT_NE(gain, infos.end());
  // Opens the mock Gain plug-in directly, so its editor uses this NativeWindows.
  auto plugin = mock::open(*gain);
  ASSERT_TRUE(plugin) << plugin.error().chain();
  NativeWindows windows;

  ASSERT_TRUE((*plugin)->open_editor(windows));
  // A second `open_editor` keeps the one window, which the title count below confirms is the only
  // one.
  ASSERT_TRUE((*plugin)->open_editor(windows));  // already open: nothing more
  EXPECT_TRUE((*plugin)->editor_open());
  const auto editor = user().find_titled("Mock Gain");
  ASSERT_TRUE(editor);
  EXPECT_EQ(user().map_state(*editor), IsViewable);
  EXPECT_EQ(user().size(*editor), std::make_pair(320u, 200u));
  EXPECT_EQ(user().size_hints(*editor).max_width, 320);
  std::size_t titled = 0;
  for (Window w : user().children(user().root())) {
    titled += user().text_property(w, "_NET_WM_NAME") == "Mock Gain";
  }
  EXPECT_EQ(titled, 1u);

  (*plugin)->close_editor(windows);
  EXPECT_FALSE((*plugin)->editor_open());
  EXPECT_FALSE(windows.any_open());
  EXPECT_FALSE(user().exists(*editor));
}

// No display at all: windows fail with one message and nothing else is disturbed.
TEST(NativeWindowsHeadless, windows_fail_with_no_x11_windows_here) {
  // DISPLAY is saved so the loop's changes can be undone at the end.
  const char* saved = std::getenv("DISPLAY");
  const std::optional<std::string> previous =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  // Unset, and naming a display nobody serves.
  for (const char* display : {static_cast<const char*>(nullptr), ":32123"}) {
    SCOPED_TRACE(display ? display : "unset");
    // Each case closes the connection first, so the next window looks up DISPLAY again.
    ASSERT_TRUE(close_window_connection());
    if (display) {
      ::setenv("DISPLAY", display, 1);
    } else {
      ::unsetenv("DISPLAY");
    }
    NativeWindows windows;
    windows.pump();
    EXPECT_FALSE(windows.x11_available());
    EXPECT_EQ(windows.create("editor", 320, 200, false).error().chain(), "no X11 windows here");
    EXPECT_EQ(windows.create_x11("editor", 320, 200, true).error().chain(), "no X11 windows here");
    windows.resize(1, 10, 10);
    windows.close(1);
    windows.pump();
    EXPECT_TRUE(windows.take_closed().empty());
    EXPECT_FALSE(windows.any_open());
    // No connection was opened, so there is no descriptor.
    EXPECT_FALSE(window_connection_fd());
    // Pumping with no connection returns without failing.
    pump_window_events();
  }
  // Puts DISPLAY back as it was, unset if it was unset before.
  if (previous) {
    ::setenv("DISPLAY", previous->c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

}  // namespace
}  // namespace orvane::bridge
