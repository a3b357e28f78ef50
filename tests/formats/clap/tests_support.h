#pragma once
// Helpers shared by the CLAP tests: where the test plug-ins are, how to reach the
// probes they export, and window hosts for editor tests.

#include <dlfcn.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wire/plugin.h"

namespace orvane::clap::testing {

inline std::string plugin_path(const std::string& name) {
  return std::string(ORVANE_TEST_PLUGIN_DIR) + "/clap/" + name + ".clap";
}

/// True while the library at `path` is loaded in this process.
inline bool is_loaded(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

/// A function exported by an already loaded test plug-in; null when not loaded.
template <class F>
F* probe(const std::string& path, const char* name) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  void* symbol = ::dlsym(handle, name);
  ::dlclose(handle);  // the library stays loaded through our own reference
  return reinterpret_cast<F*>(symbol);
}

/// The probes of full.clap, valid while a `Library` of it is held.
struct FullProbes {
  explicit FullProbes(const std::string& path = plugin_path("full"))
      : library_count(probe<int(const char*)>(path, "orvane_test_library_count")),
        count(probe<int(const char*)>(path, "orvane_test_count")),
        value(probe<double(std::uint32_t)>(path, "orvane_test_value")),
        editor_window(probe<unsigned long()>(path, "orvane_test_editor_window")),
        act(probe<void(const char*)>(path, "orvane_test_act")) {}
  int (*library_count)(const char*);
  int (*count)(const char*);
  double (*value)(std::uint32_t);
  unsigned long (*editor_window)();
  void (*act)(const char*);
};

/// A window host that records what it was asked and hands out windows of a chosen
/// kind without a window system.
class FakeWindowHost : public WindowHost {
 public:
  Result<NativeWindow> create(std::string_view title, std::uint32_t width, std::uint32_t height,
                              bool resizable) override {
    calls.push_back("create " + std::string(title) + " " + std::to_string(width) + "x" +
                    std::to_string(height) + (resizable ? " resizable" : ""));
    if (!error.empty()) return fail(error);
    return NativeWindow{++next_id, ParentHandle{kind, 0x1234}};
  }
  void resize(std::uint32_t id, std::uint32_t width, std::uint32_t height) override {
    calls.push_back("resize " + std::to_string(id) + " " + std::to_string(width) + "x" +
                    std::to_string(height));
  }
  void close(std::uint32_t id) override { calls.push_back("close " + std::to_string(id)); }

  std::vector<std::string> calls;
  std::string error;  // when set, create fails with it
  ParentHandle::Kind kind = ParentHandle::Kind::X11;
  std::uint32_t next_id = 0;
};

}  // namespace orvane::clap::testing
