#pragma once
// Helpers for the VST2 tests: paths of the test plug-ins, their probes, opening them,
// and a window host that records what it is asked.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/vst2/vst2.h"
#include "plugins/vst2/probe.h"
#include "support/process.h"
#include "support/recording_windows.h"
#include "wire/plugin.h"

namespace orvane::vst2::testing {

inline std::string plugin_path(const std::string& name) {
  return std::string(ORVANE_TEST_PLUGIN_DIR) + "/vst2/" + name + ".so";
}

/// Loads a test plug-in (the host's own load later finds the same library) and
/// returns its probe, so controls can be set before the host creates anything.
inline Probe* probe(const std::string& name) {
  void* handle = ::dlopen(plugin_path(name).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  auto fn = reinterpret_cast<ProbeFn>(::dlsym(handle, "orvane_vst2_probe"));
  return fn ? fn() : nullptr;
}

/// The probe of a test plug-in with every control back at its default, so that tests
/// run in one process do not see each other's settings.
inline Probe* fresh_probe(const std::string& name) {
  Probe* p = probe(name);
  if (p == nullptr) return nullptr;
  p->rect_width = p->rect_height = 0;
  p->rect_after_open_width = p->rect_after_open_height = 0;
  p->make_child_window = p->automate_on_set = p->empty_chunk = p->accept_any_text = false;
  p->shell_members = 2;
  p->num_params = -1;
  p->chunk_claim = 0;
  return p;
}

inline std::vector<std::int32_t> opcodes(const Probe& p) {
  return {p.opcodes, p.opcodes + p.opcode_count};
}

/// Scans a test plug-in and opens its first descriptor.
inline std::unique_ptr<Plugin> open_test_plugin(const std::string& name) {
  auto found = scan(plugin_path(name));
  EXPECT_TRUE(found) << (found ? "" : found.error().chain());
  if (!found || found->empty()) return nullptr;
  auto plugin = open(found->front());
  EXPECT_TRUE(plugin) << (plugin ? "" : plugin.error().chain());
  return plugin ? std::move(*plugin) : nullptr;
}

using test::RecordingWindowHost;
using test::scan_json;

}  // namespace orvane::vst2::testing
