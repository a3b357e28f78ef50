#pragma once
// A window host without a window system, for plug-in tests: it records what it is
// asked and hands out ids and parent handles.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/plugin.h"

namespace orvane::test {

class RecordingWindowHost : public WindowHost {
 public:
  struct Created {
    std::string title;
    std::uint32_t width, height;
    bool resizable;
  };
  Result<NativeWindow> create(std::string_view title, std::uint32_t width, std::uint32_t height,
                              bool resizable) override {
    if (fail_create) return fail("window system gone");
    created.push_back({std::string(title), width, height, resizable});
    return NativeWindow{next_id, ParentHandle{parent_kind, 0x1000u + next_id++}};
  }
  void resize(std::uint32_t id, std::uint32_t width, std::uint32_t height) override {
    resized.push_back({id, width, height});
    if (on_resize) on_resize();
  }
  void close(std::uint32_t id) override { closed.push_back(id); }

  bool fail_create = false;
  ParentHandle::Kind parent_kind = ParentHandle::Kind::X11;
  std::uint32_t next_id = 1;
  std::vector<Created> created;
  std::vector<std::array<std::uint32_t, 3>> resized;
  std::vector<std::uint32_t> closed;
  /// Runs after each recorded resize.
  std::function<void()> on_resize;
};

}  // namespace orvane::test
