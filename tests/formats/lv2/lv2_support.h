#pragma once
// Shared by the LV2 tests: where the test bundles are, and bundles made on the spot.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "wire/descriptor.h"

namespace orvane::lv2::testing {

/// A test bundle built with the tests ("orvane-test", "orvane-requires", ...).
inline std::string bundle_path(const std::string& name) {
  return std::string(ORVANE_TEST_PLUGIN_DIR) + "/lv2/" + name + ".lv2";
}

inline PluginInfo descriptor(const std::string& uri,
                             const std::string& bundle = bundle_path("orvane-test")) {
  PluginInfo info;
  info.plugin.format = Format::Lv2;
  info.plugin.path = bundle;
  info.plugin.id = uri;
  info.plugin.name = "LV2 Test";
  return info;
}

/// A folder of its own under the temporary folder, removed with the object.
class TempFolder {
 public:
  TempFolder() {
    static int next = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("orvane-lv2-test-" + std::to_string(::getpid()) + "-" + std::to_string(next++));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  /// Writes `text` to `name` inside the folder (folders made as needed).
  void write(const std::string& name, const std::string& text) const {
    const auto file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace orvane::lv2::testing
