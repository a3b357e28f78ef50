#pragma once
// Editor windows on X11. `NativeWindows` is the `WindowHost` of one instance: it makes
// top-level windows for the plug-in's editor and finds the ones the user closed. All
// hosts of the process share one display connection, opened on first use.
//
// Everything here runs on the main thread; nothing is locked.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "wire/plugin.h"

namespace orvane::bridge {

/// The windows of one instance. Every window is a top-level X11 window whose id the
/// plug-in embeds into (`ParentHandle` kind X11). A user close (the window manager's
/// delete request) only hides the window; it stays alive until `close`. Main thread.
class NativeWindows final : public WindowHost {
 public:
  NativeWindows() = default;
  /// Destroys the windows still open without reporting them as closed.
  ~NativeWindows() override;
  NativeWindows(const NativeWindows&) = delete;
  NativeWindows& operator=(const NativeWindows&) = delete;

  [[nodiscard]] bool is_wayland() override { return false; }
  /// True when the display connection is open or could be opened now.
  [[nodiscard]] bool x11_available() override;
  [[nodiscard]] float x11_scale() override { return 1.0f; }
  /// Same as `create`.
  [[nodiscard]] Result<NativeWindow> create_x11(std::string_view title, std::uint32_t width,
                                                std::uint32_t height, bool resizable) override;
  /// Makes, titles and shows a window with a content area of width x height pixels
  /// (each clamped to 1..32767); fixed in size unless `resizable`. The window exists on
  /// the server when this returns, ready for embedding. Fails with "no X11 windows here"
  /// when no display is reachable, and with "editor windows need the main thread" off
  /// it; a failure uses up no id.
  [[nodiscard]] Result<NativeWindow> create(std::string_view title, std::uint32_t width,
                                            std::uint32_t height, bool resizable) override;
  /// Resizes the window's content area (a fixed-size window stays fixed at the new
  /// size); unknown ids are ignored. Done on the server when this returns.
  void resize(std::uint32_t id, std::uint32_t width, std::uint32_t height) override;
  /// Destroys the window, with any editor embedded in it, and forgets every report of
  /// it; unknown ids are ignored. Done on the server when this returns.
  void close(std::uint32_t id) override;

  /// Handles the window events already queued (for every host of the process) and marks
  /// the windows of this host that the user closed since the last pump. Never blocks;
  /// does nothing before this host made its first window.
  void pump();
  /// The ids the user closed that nobody has taken yet, oldest first; empties the list.
  [[nodiscard]] std::vector<std::uint32_t> take_closed();
  /// True while a window exists (one the user closed counts until `close`).
  [[nodiscard]] bool any_open() const { return !entries_.empty(); }

 private:
  struct Entry {
    std::uint32_t id = 0;
    unsigned long window = 0;      // X11 window id
    std::uint64_t connection = 0;  // which display connection made it
    bool resizable = false;
  };

  std::vector<Entry> entries_;           // creation order
  std::vector<std::uint32_t> closed_;    // closed by the user, not yet taken
  std::vector<std::uint32_t> reported_;  // each window is reported once
  bool used_display_ = false;            // set by the first successful create
  std::uint32_t next_id_ = 1;
};

/// Handles the window events already queued on the shared display connection, for every
/// host. Never blocks; does nothing while no connection is open. Main thread.
void pump_window_events();

/// The shared display connection's file descriptor, readable when events may be
/// waiting; absent while no connection is open. Main thread.
[[nodiscard]] std::optional<int> window_connection_fd();

/// Closes the shared display connection if no window of any host exists; the next use
/// opens a new one on the DISPLAY of that moment. True when no connection is open
/// afterwards. Main thread.
bool close_window_connection();

}  // namespace orvane::bridge
