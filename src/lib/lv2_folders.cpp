/*
 * Lists the folders to search for LV2 bundles. A non-empty LV2_PATH replaces the defaults
 * entirely. Otherwise the list is the user's ~/.lv2, two system folders and, on the architectures
 * listed, the multiarch folder.
 */
#include "lib/lv2_folders.h"

#include <cstdlib>
#include <string_view>

namespace orvane {
namespace {

// Debian installs architecture-dependent LV2 bundles under the multiarch triplet.
constexpr std::string_view kMultiarch =
#if defined(__x86_64__)
    "x86_64-linux-gnu";
#elif defined(__aarch64__)
    "aarch64-linux-gnu";
#elif defined(__i386__)
    "i386-linux-gnu";
#elif defined(__arm__)
    "arm-linux-gnueabihf";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64-linux-gnu";
#else
    "";
#endif

}  // namespace

std::vector<std::string> lv2_folders() {
  std::vector<std::string> folders;
  if (const char* value = std::getenv("LV2_PATH"); value != nullptr && *value != '\0') {
    std::string_view rest = value;
    while (true) {
      const auto colon = rest.find(':');
      const auto part = rest.substr(0, colon);
      // Empty parts are skipped, so "a::b:" yields just "a" and "b".
      if (!part.empty()) folders.emplace_back(part);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return folders;
  }
  // An unset or empty HOME drops only the per-user folder.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    folders.push_back(std::string(home) + "/.lv2");
  }
  folders.emplace_back("/usr/local/lib/lv2");
  folders.emplace_back("/usr/lib/lv2");
  // On architectures not listed the triplet is empty, and no multiarch folder is added.
  if (!kMultiarch.empty()) folders.push_back("/usr/lib/" + std::string(kMultiarch) + "/lv2");
  return folders;
}

}  // namespace orvane
