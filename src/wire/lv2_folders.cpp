/*
 * Gives the folders searched for LV2 bundles and the names of the vocabulary bundles.
 * `lv2_folders` uses `LV2_PATH` alone when it is set, and otherwise a fixed list. The multiarch
 * triplet is chosen at compile time and adds one Debian folder; on targets not listed, the triplet
 * is empty and that folder is left out.
 */
#include "wire/lv2_folders.h"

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
  // A set, non-empty `LV2_PATH` replaces the default folders completely; none of them are
  // appended.
  if (const char* value = std::getenv("LV2_PATH"); value != nullptr && *value != '\0') {
    std::string_view rest = value;
    // The value is split on ':' and empty parts are dropped. For example, "a::b:" gives the two
    // folders a and b.
    while (true) {
      const auto colon = rest.find(':');
      const auto part = rest.substr(0, colon);
      if (!part.empty()) folders.emplace_back(part);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return folders;
  }
  // When HOME is unset or empty, ~/.lv2 is left out and the system folders remain.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    folders.push_back(std::string(home) + "/.lv2");
  }
  folders.emplace_back("/usr/local/lib/lv2");
  folders.emplace_back("/usr/lib/lv2");
  if (!kMultiarch.empty()) folders.push_back("/usr/lib/" + std::string(kMultiarch) + "/lv2");
  return folders;
}

// The function-local static is built once, on the first call; C++ makes that initialization safe
// across threads. The views point at string literals, so they stay valid for the whole program.
const std::vector<std::string_view>& lv2_vocabulary_bundles() {
  static const std::vector<std::string_view> names = {
      "core.lv2",       "atom.lv2",        "buf-size.lv2",        "data-access.lv2",
      "dynmanifest.lv2", "event.lv2",      "instance-access.lv2", "log.lv2",
      "midi.lv2",       "morph.lv2",       "options.lv2",         "parameters.lv2",
      "patch.lv2",      "port-groups.lv2", "port-props.lv2",      "presets.lv2",
      "resize-port.lv2", "schemas.lv2",    "state.lv2",           "time.lv2",
      "ui.lv2",         "units.lv2",       "uri-map.lv2",         "urid.lv2",
      "worker.lv2"};
  return names;
}

}  // namespace orvane
