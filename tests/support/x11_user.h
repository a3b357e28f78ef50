#pragma once
// A second X client for tests, playing the user and the window manager against the
// windows another client (the helper, or the window layer in-process) made.

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Last: Xlib defines macros (None, Bool, Status) that clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace orvane::test {

using namespace std::chrono_literals;

inline bool contains(const std::vector<Window>& windows, Window window) {
  return std::ranges::find(windows, window) != windows.end();
}

class User {
 public:
  User() : display_(XOpenDisplay(nullptr)) {}
  ~User() {
    if (display_) XCloseDisplay(display_);
  }
  User(const User&) = delete;
  User& operator=(const User&) = delete;

  [[nodiscard]] bool connected() const { return display_ != nullptr; }
  [[nodiscard]] Window root() const { return DefaultRootWindow(display_); }

  // What a window manager sends when the user clicks the close button.
  void request_close(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom("WM_PROTOCOLS");
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XSync(display_, False);
  }

  // What a window manager does to minimize a window: mark it iconic and unmap it.
  void iconify(Window window) {
    const long state[2] = {IconicState, None};
    XChangeProperty(display_, window, atom("WM_STATE"), atom("WM_STATE"), 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(state), 2);
    XUnmapWindow(display_, window);
    XSync(display_, False);
  }

  [[nodiscard]] std::vector<Window> children(Window parent) {
    Window root_return = 0;
    Window parent_return = 0;
    Window* list = nullptr;
    unsigned int count = 0;
    std::vector<Window> result;
    if (XQueryTree(display_, parent, &root_return, &parent_return, &list, &count) && list) {
      result.assign(list, list + count);
      XFree(list);
    }
    return result;
  }
  [[nodiscard]] bool exists(Window window) { return contains(children(root()), window); }

  [[nodiscard]] int map_state(Window window) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window, &attributes);
    return attributes.map_state;
  }
  [[nodiscard]] std::pair<unsigned, unsigned> size(Window window) {
    Window root_return = 0;
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
    unsigned border = 0;
    unsigned depth = 0;
    XGetGeometry(display_, window, &root_return, &x, &y, &width, &height, &border, &depth);
    return {width, height};
  }
  [[nodiscard]] XSizeHints size_hints(Window window) {
    XSizeHints hints{};
    long supplied = 0;
    XGetWMNormalHints(display_, window, &hints, &supplied);
    return hints;
  }
  [[nodiscard]] std::string text_property(Window window, const char* name) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string text;
    if (XGetWindowProperty(display_, window, atom(name), 0, 1024, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) == Success &&
        data) {
      text.assign(reinterpret_cast<const char*>(data), count);
      XFree(data);
    }
    return text;
  }
  /// The title as XFetchName reads it: WM_NAME only when its type is STRING.
  [[nodiscard]] std::string fetched_name(Window window) {
    char* name = nullptr;
    std::string text;
    if (XFetchName(display_, window, &name) && name) {
      text = name;
      XFree(name);
    }
    return text;
  }
  /// WM_NAME converted from whatever text type it has to UTF-8.
  [[nodiscard]] std::string wm_name_utf8(Window window) {
    XTextProperty property{};
    std::string text;
    if (!XGetWMName(display_, window, &property)) return text;
    char** list = nullptr;
    int count = 0;
    if (Xutf8TextPropertyToTextList(display_, &property, &list, &count) >= Success && count > 0) {
      text = list[0];
    }
    if (list) XFreeStringList(list);
    XFree(property.value);
    return text;
  }
  [[nodiscard]] bool takes_delete_requests(Window window) {
    Atom* protocols = nullptr;
    int count = 0;
    bool found = false;
    if (XGetWMProtocols(display_, window, &protocols, &count) && protocols) {
      found =
          std::find(protocols, protocols + count, atom("WM_DELETE_WINDOW")) != protocols + count;
      XFree(protocols);
    }
    return found;
  }
  [[nodiscard]] std::optional<Window> find_titled(std::string_view title) {
    for (Window window : children(root())) {
      if (text_property(window, "_NET_WM_NAME") == title) return window;
    }
    return std::nullopt;
  }

  // A plug-in embedding its editor: a mapped child window inside `parent`.
  Window embed(Window parent) {
    const Window child = XCreateSimpleWindow(display_, parent, 0, 0, 100, 50, 0, 0, 0);
    XSelectInput(display_, child, StructureNotifyMask);
    XMapWindow(display_, child);
    XSync(display_, False);
    return child;
  }
  // Waits (bounded) for the server to report `window` destroyed.
  [[nodiscard]] bool saw_destroyed(Window window) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      XEvent event;
      while (XCheckTypedWindowEvent(display_, window, DestroyNotify, &event)) return true;
      pollfd p{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&p, 1, 10);
    }
    return false;
  }

 private:
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  Display* display_;
};

}  // namespace orvane::test
