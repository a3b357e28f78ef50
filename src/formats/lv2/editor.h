#pragma once
// An LV2 plug-in's X11 UI embedded in the helper's editor window, through suil.
// UIs of other toolkits are never chosen: the helper's windows are plain X11.

#include <lilv/lilv.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "formats/lv2/world.h"
#include "wire/error.h"
#include "wire/plugin.h"

namespace orvane::lv2 {

struct Instance;
class Lv2Plugin;

/// The UI the editor would load.
struct UiChoice {
  std::string uri;
  std::string bundle;  // local paths
  std::string binary;
  bool resizable = true;
};

/// One open UI. Main thread only.
class Editor {
 public:
  /// The plug-in's first `ui:X11UI` whose files lie in the plug-in's bundle and whose
  /// required features we offer, or nothing. Main thread.
  [[nodiscard]] static std::optional<UiChoice> choose(const World& world,
                                                      const LilvPlugin* plugin);

  /// Makes a window through `windows` and loads the UI into it. Main thread.
  [[nodiscard]] static Result<std::unique_ptr<Editor>> open(Lv2Plugin& owner,
                                                            const Instance& instance,
                                                            WindowHost& windows,
                                                            const UiChoice& choice);

  ~Editor();
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;

  /// Sends changed control values to the UI, applies the size the UI asked for and
  /// runs its idle interface. False when the UI asked to be closed. Main thread.
  [[nodiscard]] bool idle(const Instance& instance);

  /// The user resized the window: the size it must take instead, or nothing.
  /// Main thread.
  [[nodiscard]] std::optional<std::pair<std::uint32_t, std::uint32_t>> resized(
      std::uint32_t width, std::uint32_t height);

  /// The size the UI last asked for, for tests. Main thread.
  [[nodiscard]] std::pair<std::uint32_t, std::uint32_t> size() const { return size_; }

 private:
  struct Impl;
  explicit Editor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::pair<std::uint32_t, std::uint32_t> size_{0, 0};
};

}  // namespace orvane::lv2
