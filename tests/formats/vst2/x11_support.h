#pragma once
// A private Xvfb display and a window host that makes real top-level X11 windows on
// it, for editor tests. libX11 is loaded at run time so the test binary needs no link
// dependency; both are absent (tests skip) when Xvfb or libX11 is missing.

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/plugin.h"

namespace orvane::vst2::testing {

/// The Xlib calls the tests use, looked up once.
struct Xlib {
  decltype(&XOpenDisplay) open_display;
  decltype(&XCloseDisplay) close_display;
  decltype(&XDefaultRootWindow) root_window;
  decltype(&XCreateSimpleWindow) create_window;
  decltype(&XMapWindow) map_window;
  decltype(&XStoreName) store_name;
  decltype(&XResizeWindow) resize_window;
  decltype(&XDestroyWindow) destroy_window;
  decltype(&XSync) sync;
  decltype(&XQueryTree) query_tree;
  decltype(&XFree) free;
  decltype(&XGetGeometry) geometry;

  static const Xlib* get() {
    static const std::optional<Xlib> lib = []() -> std::optional<Xlib> {
      void* h = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_GLOBAL);
      if (h == nullptr) return std::nullopt;
      Xlib x{};
      const auto load = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name));
        return fn != nullptr;
      };
      if (!load(x.open_display, "XOpenDisplay") || !load(x.close_display, "XCloseDisplay") ||
          !load(x.root_window, "XDefaultRootWindow") ||
          !load(x.create_window, "XCreateSimpleWindow") || !load(x.map_window, "XMapWindow") ||
          !load(x.store_name, "XStoreName") || !load(x.resize_window, "XResizeWindow") ||
          !load(x.destroy_window, "XDestroyWindow") || !load(x.sync, "XSync") ||
          !load(x.query_tree, "XQueryTree") || !load(x.free, "XFree") ||
          !load(x.geometry, "XGetGeometry")) {
        return std::nullopt;
      }
      return x;
    }();
    return lib ? &*lib : nullptr;
  }
};

/// An Xvfb server on a free display number, made the process's DISPLAY.
class Xvfb {
 public:
  Xvfb() {
    if (::access("/usr/bin/Xvfb", X_OK) != 0 || Xlib::get() == nullptr) return;
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
              "1280x1024x24", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) return;
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  [[nodiscard]] bool running() const { return !display_.empty(); }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

/// Real top-level windows on the current DISPLAY.
class X11WindowHost : public WindowHost {
 public:
  X11WindowHost() : x_(Xlib::get()) {
    if (x_) display_ = x_->open_display(nullptr);
  }
  ~X11WindowHost() override {
    if (display_) x_->close_display(display_);
  }
  [[nodiscard]] bool ok() const { return display_ != nullptr; }
  bool x11_available() override { return ok(); }

  Result<NativeWindow> create(std::string_view title, std::uint32_t width, std::uint32_t height,
                              bool) override {
    if (!display_) return fail(std::string(kNoX11Windows));
    const Window w =
        x_->create_window(display_, x_->root_window(display_), 0, 0, width, height, 0, 0, 0);
    x_->store_name(display_, w, std::string(title).c_str());
    x_->map_window(display_, w);
    x_->sync(display_, False);
    const std::uint32_t id = next_id_++;
    windows_[id] = w;
    return NativeWindow{id, ParentHandle{ParentHandle::Kind::X11, w}};
  }
  void resize(std::uint32_t id, std::uint32_t width, std::uint32_t height) override {
    if (auto it = windows_.find(id); it != windows_.end()) {
      x_->resize_window(display_, it->second, width, height);
      x_->sync(display_, False);
    }
  }
  void close(std::uint32_t id) override {
    if (auto it = windows_.find(id); it != windows_.end()) {
      x_->destroy_window(display_, it->second);
      x_->sync(display_, False);
      windows_.erase(it);
    }
  }

  [[nodiscard]] std::optional<Window> window(std::uint32_t id) const {
    auto it = windows_.find(id);
    return it == windows_.end() ? std::nullopt : std::optional<Window>(it->second);
  }
  /// The child windows of `w`, as the server sees them now.
  [[nodiscard]] std::vector<Window> children(Window w) const {
    Window root, parent, *kids = nullptr;
    unsigned count = 0;
    x_->sync(display_, False);
    std::vector<Window> out;
    if (x_->query_tree(display_, w, &root, &parent, &kids, &count) && kids) {
      out.assign(kids, kids + count);
      x_->free(kids);
    }
    return out;
  }
  [[nodiscard]] std::pair<unsigned, unsigned> size(Window w) const {
    Window root;
    int x, y;
    unsigned width = 0, height = 0, border, depth;
    x_->geometry(display_, w, &root, &x, &y, &width, &height, &border, &depth);
    return {width, height};
  }

 private:
  const Xlib* x_;
  Display* display_ = nullptr;
  std::map<std::uint32_t, Window> windows_;
  std::uint32_t next_id_ = 1;
};

}  // namespace orvane::vst2::testing
