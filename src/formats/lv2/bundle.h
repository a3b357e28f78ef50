#pragma once
// An LV2 bundle as the helper trusts it: loaded into the world, and each plug-in's
// data and binary checked to lie inside the bundle before lilv reads further.

#include <string>
#include <string_view>

#include "formats/lv2/world.h"
#include "wire/descriptor.h"
#include "wire/error.h"

namespace orvane::lv2 {

struct Bundle {
  std::string uri;     // file URI ending in "/"
  std::string folder;  // canonical path without a trailing "/"
};

/// Loads the bundle folder at `path` into `world`. Main thread.
[[nodiscard]] Result<Bundle> open_bundle(World& world, std::string_view path);

/// Refuses a plug-in whose data files or binary lie outside its bundle, whose binary
/// is missing, or whose data files are not Turtle. Call before asking lilv anything of
/// the plug-in beyond its URI. Main thread.
[[nodiscard]] Result<void> check_plugin(const World& world, const Bundle& bundle,
                                        const LilvPlugin* plugin);

/// The descriptor of `plugin`, found in the bundle at `path` (kept as given).
/// Main thread.
[[nodiscard]] PluginInfo describe(const World& world, const LilvPlugin* plugin,
                                  std::string_view path);

}  // namespace orvane::lv2
