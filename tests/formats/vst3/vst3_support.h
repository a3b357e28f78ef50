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
#include "wire/plugin.h"
#include "support/recording_windows.h"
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
  p->huge_state = p->huge_state_accepted = 0;
  p->huge_state_ignores_refusals = false;
  p->claimed_classes = p->class_infos_read = 0;
  p->echo_begin_edits = 0;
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

using test::RecordingWindowHost;

}  // namespace orvane::vst3::testing
