#pragma once
// Helpers for the VST3 tests: paths of the test bundles, the probe of our own test
// plug-ins, opening them, and a window host that records what it is asked.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "formats/vst3/module.h"
#include "formats/vst3/plugin.h"
#include "lib/plugin.h"
#include "plugins/vst3/ours/probe.h"

namespace orvane::vst3::testing {

/// The bundle of a test plug-in ("OrvaneSplit", "OrvaneGain", ...).
inline std::string bundle_path(const std::string& name) {
  return std::string(ORVANE_TEST_PLUGIN_DIR) + "/vst3/" + name + ".vst3";
}

/// The probe of one of our own test plug-ins, every control back at its default. The
/// library is loaded here too; the host's own load finds the same one.
inline Probe* fresh_probe(const std::string& name) {
  const std::string so = bundle_path(name) + "/Contents/x86_64-linux/" + name + ".so";
  void* handle = ::dlopen(so.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  auto fn = reinterpret_cast<ProbeFn>(::dlsym(handle, "orvane_vst3_probe"));
  if (fn == nullptr) return nullptr;
  Probe* p = fn();
  p->controller_state_fails = p->reject_state = p->editor_resizes = false;
  p->latency_per_ms = 1;
  return p;
}

/// A descriptor for class `id` of a test bundle.
inline PluginInfo info_for(const std::string& name, const std::string& id) {
  PluginInfo info;
  info.plugin.format = Format::Vst3;
  info.plugin.path = bundle_path(name);
  info.plugin.id = id;
  info.plugin.name = name;
  return info;
}

/// Scans a test bundle and opens its first class.
inline std::unique_ptr<Vst3Plugin> open_first(const std::string& name) {
  auto found = scan(bundle_path(name));
  EXPECT_TRUE(found) << (found ? "" : found.error().chain());
  if (!found || found->empty()) return nullptr;
  auto plugin = Vst3Plugin::open(found->front());
  EXPECT_TRUE(plugin) << (plugin ? "" : plugin.error().chain());
  return plugin ? std::move(*plugin) : nullptr;
}

/// A window host without a window system: records requests, hands out ids.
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
    return NativeWindow{next_id, ParentHandle{ParentHandle::Kind::X11, 0x1000u + next_id++}};
  }
  void resize(std::uint32_t id, std::uint32_t width, std::uint32_t height) override {
    resized.push_back({id, width, height});
    if (on_resize) on_resize();
  }
  void close(std::uint32_t id) override { closed.push_back(id); }

  bool fail_create = false;
  std::uint32_t next_id = 1;
  std::vector<Created> created;
  std::vector<std::array<std::uint32_t, 3>> resized;
  std::vector<std::uint32_t> closed;
  std::function<void()> on_resize;
};

}  // namespace orvane::vst3::testing
