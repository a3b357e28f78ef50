#pragma once
// Editor tests on a real X server: the instance window host of the helper, recording
// the X11 windows it makes.

#include <X11/Xlib.h>

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "bridge/native_window.h"

namespace orvane::vst2::testing {

/// The helper's own window host, remembering the X11 window behind each id.
class RecordingNativeWindows : public WindowHost {
 public:
  bool is_wayland() override { return inner_.is_wayland(); }
  bool x11_available() override { return inner_.x11_available(); }
  Result<NativeWindow> create(std::string_view title, std::uint32_t width, std::uint32_t height,
                              bool resizable) override {
    auto window = inner_.create(title, width, height, resizable);
    if (window) xids_[window->id] = static_cast<Window>(window->parent.handle);
    return window;
  }
  void resize(std::uint32_t id, std::uint32_t width, std::uint32_t height) override {
    inner_.resize(id, width, height);
  }
  void close(std::uint32_t id) override {
    inner_.close(id);
    xids_.erase(id);
  }
  [[nodiscard]] std::optional<Window> xid(std::uint32_t id) const {
    const auto it = xids_.find(id);
    return it == xids_.end() ? std::nullopt : std::optional<Window>(it->second);
  }

 private:
  bridge::NativeWindows inner_;
  std::map<std::uint32_t, Window> xids_;
};

}  // namespace orvane::vst2::testing
