#include "bridge/native_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <string>
#include <unordered_map>

#include "wire/text.h"
#include "platform/main_thread.h"

namespace orvane::bridge {
namespace {

constexpr std::string_view kNeedsMainThread = "editor windows need the main thread";
// X11 window sizes are 16-bit and a zero size is refused by the server.
constexpr std::uint32_t kMaxSide = 32767;

unsigned int clamp_side(std::uint32_t side) {
  return std::clamp<std::uint32_t>(side, 1, kMaxSide);
}

// The most recent protocol error on any display. Errors never end the process: a
// plug-in's stale window id or a window someone else destroyed must not take the
// helper down.
struct LastError {
  Display* display = nullptr;
  unsigned long serial = 0;
  int code = 0;
};
LastError LAST_ERROR;

int on_x_error(Display* display, XErrorEvent* event) {
  LAST_ERROR = {display, event->serial, event->error_code};
  return 0;
}

// A lost server is reported through the exit handler of the connection instead;
// nothing is printed.
int on_x_io_error(Display*) {
  return 0;
}

// Per window, what the events said about it.
struct WindowState {
  bool user_closed = false;  // the window manager asked to close it; we withdrew it
  bool destroyed = false;    // someone else destroyed it
};

// The one display connection of the process. Opened when a window is first needed,
// dropped when the server goes away (every window then counts as closed) and opened
// again on the next need.
class Connection {
 public:
  // The open display, or null when none is reachable.
  Display* open() {
    if (display_) return display_;
    display_ = XOpenDisplay(nullptr);
    if (!display_) return nullptr;
    ++generation_;
    lost_ = false;
    static const bool handlers_installed = [] {
      XSetErrorHandler(on_x_error);
      XSetIOErrorHandler(on_x_io_error);
      return true;
    }();
    (void)handlers_installed;
    XSetIOErrorExitHandler(display_, &Connection::on_lost, this);
    char names[][20] = {"WM_PROTOCOLS", "WM_DELETE_WINDOW", "_NET_WM_NAME", "UTF8_STRING"};
    char* name_list[] = {names[0], names[1], names[2], names[3]};
    Atom atoms[4] = {};
    XInternAtoms(display_, name_list, 4, False, atoms);
    wm_protocols_ = atoms[0];
    wm_delete_window_ = atoms[1];
    net_wm_name_ = atoms[2];
    utf8_string_ = atoms[3];
    if (check_lost()) return nullptr;
    return display_;
  }

  Display* display() const { return display_; }
  std::uint64_t generation() const { return generation_; }

  // True (and the connection dropped) when the server went away.
  bool check_lost() {
    if (!lost_) return false;
    drop();
    return true;
  }

  // Waits until the server has carried out every request sent so far, so that other
  // clients (the plug-in's own connection, the user's window manager) see the result.
  void sync() {
    if (!display_) return;
    XSync(display_, False);
    check_lost();
  }

  void drain() {
    if (!display_) return;
    // XPending flushes what the handlers sent and reads without blocking.
    while (!lost_ && XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      handle(event);
    }
    check_lost();
  }

  void add(Window window) { windows_[window] = WindowState{}; }
  void forget(Window window) { windows_.erase(window); }
  // What is known of a window of connection `generation`; null when that connection
  // is gone.
  const WindowState* find(std::uint64_t generation, Window window) const {
    if (!display_ || generation != generation_) return nullptr;
    const auto it = windows_.find(window);
    return it == windows_.end() ? nullptr : &it->second;
  }
  bool owns(std::uint64_t generation, Window window) const {
    return find(generation, window) != nullptr;
  }

  bool close_if_unused() {
    if (!display_) return true;
    if (!windows_.empty()) return false;
    XCloseDisplay(display_);
    display_ = nullptr;
    return true;
  }

  Atom wm_protocols() const { return wm_protocols_; }
  Atom wm_delete_window() const { return wm_delete_window_; }
  Atom net_wm_name() const { return net_wm_name_; }
  Atom utf8_string() const { return utf8_string_; }

 private:
  static void on_lost(Display*, void* self) { static_cast<Connection*>(self)->lost_ = true; }

  void handle(const XEvent& event) {
    switch (event.type) {
      case ClientMessage: {
        const XClientMessageEvent& message = event.xclient;
        const auto it = windows_.find(message.window);
        if (it == windows_.end() || message.message_type != wm_protocols_ || message.format != 32 ||
            static_cast<Atom>(message.data.l[0]) != wm_delete_window_) {
          return;
        }
        // A user close only hides the window: the editor inside stays intact until the
        // owner closes it. Withdrawing (unmap plus the synthetic notice to the root)
        // also lets the window manager drop its frame.
        it->second.user_closed = true;
        XWithdrawWindow(display_, message.window, DefaultScreen(display_));
        return;
      }
      case DestroyNotify: {
        const auto it = windows_.find(event.xdestroywindow.window);
        if (it != windows_.end()) it->second.destroyed = true;
        return;
      }
      default:
        return;
    }
  }

  void drop() {
    // After an I/O error Xlib sends nothing more on this display; closing it frees
    // the client side only.
    XCloseDisplay(display_);
    display_ = nullptr;
    windows_.clear();
    lost_ = false;
  }

  Display* display_ = nullptr;
  std::uint64_t generation_ = 0;  // counts opened connections; windows remember theirs
  bool lost_ = false;
  std::unordered_map<Window, WindowState> windows_;
  Atom wm_protocols_ = None;
  Atom wm_delete_window_ = None;
  Atom net_wm_name_ = None;
  Atom utf8_string_ = None;
};

// Never destroyed: windows may outlive static destruction order at exit.
Connection& CONNECTION = *new Connection;

void set_size_hints(Display* display, Window window, int x, int y, unsigned int width,
                    unsigned int height, bool resizable, bool with_position) {
  XSizeHints hints{};
  hints.flags = PSize | (with_position ? PPosition : 0);
  hints.x = x;
  hints.y = y;
  hints.width = static_cast<int>(width);
  hints.height = static_cast<int>(height);
  if (!resizable) {
    hints.flags |= PMinSize | PMaxSize;
    hints.min_width = hints.max_width = static_cast<int>(width);
    hints.min_height = hints.max_height = static_cast<int>(height);
  }
  XSetWMNormalHints(display, window, &hints);
}

// Makes and shows one top-level window; the server has made it when this returns.
Result<Window> make_window(Display* display, std::string_view title, std::uint32_t width,
                           std::uint32_t height, bool resizable) {
  const unsigned int w = clamp_side(width);
  const unsigned int h = clamp_side(height);
  const int screen = DefaultScreen(display);
  const int x = std::max(0, (DisplayWidth(display, screen) - static_cast<int>(w)) / 2);
  const int y = std::max(0, (DisplayHeight(display, screen) - static_cast<int>(h)) / 2);

  const unsigned long first_request = NextRequest(display);
  const Window window =
      XCreateSimpleWindow(display, RootWindow(display, screen), x, y, w, h, 0,
                          BlackPixel(display, screen), BlackPixel(display, screen));
  XSelectInput(display, window, StructureNotifyMask);

  const std::string name = lossy_utf8(title);
  const auto* bytes = reinterpret_cast<const unsigned char*>(name.data());
  const int length = static_cast<int>(name.size());
  XChangeProperty(display, window, CONNECTION.net_wm_name(), CONNECTION.utf8_string(), 8,
                  PropModeReplace, bytes, length);
  // WM_NAME as STRING (Latin-1), or COMPOUND_TEXT, when the title converts exactly:
  // readers using XFetchName take STRING only and would see an empty title in
  // UTF8_STRING. A title that does not convert whole stays UTF8_STRING.
  char* list[] = {const_cast<char*>(name.c_str())};
  XTextProperty wm_name{};
  const int unconverted = Xutf8TextListToTextProperty(display, list, 1, XStdICCTextStyle, &wm_name);
  if (unconverted >= Success && wm_name.value != nullptr) {
    if (unconverted == Success) XSetWMName(display, window, &wm_name);
    XFree(wm_name.value);
  }
  if (unconverted != Success) {
    XChangeProperty(display, window, XA_WM_NAME, CONNECTION.utf8_string(), 8, PropModeReplace,
                    bytes, length);
  }
  char class_name[] = "orvane-plugin-host";
  XClassHint class_hint{class_name, class_name};
  XSetClassHint(display, window, &class_hint);
  set_size_hints(display, window, x, y, w, h, resizable, true);
  Atom protocols[] = {CONNECTION.wm_delete_window()};
  XSetWMProtocols(display, window, protocols, 1);
  XMapRaised(display, window);

  // Wait until the server has made the window: a plug-in embeds into it over its own
  // connection right after this returns, and a refused request must fail here.
  XSync(display, False);
  if (CONNECTION.check_lost()) return fail(std::string(kNoX11Windows));
  if (LAST_ERROR.display == display && LAST_ERROR.serial >= first_request) {
    const int code = LAST_ERROR.code;
    LAST_ERROR = {};
    XDestroyWindow(display, window);
    CONNECTION.sync();
    return fail("the window system refused the window (X error " + std::to_string(code) + ")");
  }
  return window;
}

}  // namespace

NativeWindows::~NativeWindows() {
  bool destroyed = false;
  for (const Entry& entry : entries_) {
    if (!CONNECTION.owns(entry.connection, entry.window)) continue;
    CONNECTION.forget(entry.window);
    XDestroyWindow(CONNECTION.display(), entry.window);
    destroyed = true;
  }
  if (destroyed) CONNECTION.sync();
}

bool NativeWindows::x11_available() {
  if (!platform::is_main_thread()) return false;
  return CONNECTION.open() != nullptr;
}

Result<NativeWindow> NativeWindows::create_x11(std::string_view title, std::uint32_t width,
                                               std::uint32_t height, bool resizable) {
  return create(title, width, height, resizable);
}

Result<NativeWindow> NativeWindows::create(std::string_view title, std::uint32_t width,
                                           std::uint32_t height, bool resizable) {
  if (!platform::is_main_thread()) return fail(std::string(kNeedsMainThread));
  // A connection whose server went away is only noticed when used; then one new
  // connection is tried.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Display* display = CONNECTION.open();
    if (!display) break;
    auto window = make_window(display, title, width, height, resizable);
    if (!window) {
      if (CONNECTION.display()) return fail(std::move(window).error());
      continue;
    }
    CONNECTION.add(*window);
    used_display_ = true;
    const std::uint32_t id = next_id_++;
    entries_.push_back(Entry{id, *window, CONNECTION.generation(), resizable});
    return NativeWindow{id, ParentHandle{ParentHandle::Kind::X11, *window}};
  }
  return fail(std::string(kNoX11Windows));
}

void NativeWindows::resize(std::uint32_t id, std::uint32_t width, std::uint32_t height) {
  const auto it =
      std::ranges::find_if(entries_, [id](const Entry& entry) { return entry.id == id; });
  if (it == entries_.end() || !CONNECTION.owns(it->connection, it->window)) return;
  Display* display = CONNECTION.display();
  const unsigned int w = clamp_side(width);
  const unsigned int h = clamp_side(height);
  // A fixed-size window's hints must move first, or the window manager holds it at
  // the old size.
  set_size_hints(display, it->window, 0, 0, w, h, it->resizable, false);
  XResizeWindow(display, it->window, w, h);
  CONNECTION.sync();
}

void NativeWindows::close(std::uint32_t id) {
  const auto it =
      std::ranges::find_if(entries_, [id](const Entry& entry) { return entry.id == id; });
  if (it != entries_.end()) {
    const Entry entry = *it;
    entries_.erase(it);
    // A window of a lost connection is gone already; its id may belong to someone
    // else on a new one.
    if (CONNECTION.owns(entry.connection, entry.window)) {
      const bool destroyed_elsewhere = CONNECTION.find(entry.connection, entry.window)->destroyed;
      CONNECTION.forget(entry.window);
      if (!destroyed_elsewhere) XDestroyWindow(CONNECTION.display(), entry.window);
      CONNECTION.sync();
    }
  }
  std::erase(reported_, id);
  std::erase(closed_, id);
}

void NativeWindows::pump() {
  if (!used_display_) return;
  CONNECTION.drain();
  for (const Entry& entry : entries_) {
    const WindowState* state = CONNECTION.find(entry.connection, entry.window);
    // Hidden by the user, destroyed by someone else, or gone with its server. An
    // iconified window is merely unmapped and stays open.
    const bool closed = !state || state->user_closed || state->destroyed;
    if (!closed || std::ranges::find(reported_, entry.id) != reported_.end()) continue;
    closed_.push_back(entry.id);
    reported_.push_back(entry.id);
  }
}

std::vector<std::uint32_t> NativeWindows::take_closed() {
  return std::exchange(closed_, {});
}

void pump_window_events() {
  CONNECTION.drain();
}

std::optional<int> window_connection_fd() {
  if (!CONNECTION.display()) return std::nullopt;
  return ConnectionNumber(CONNECTION.display());
}

bool close_window_connection() {
  return CONNECTION.close_if_unused();
}

}  // namespace orvane::bridge
