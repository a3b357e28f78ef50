#pragma once
// LV2 plug-ins: scanning bundles and opening plug-ins, through lilv.

#include <memory>
#include <string_view>
#include <vector>

#include "wire/descriptor.h"
#include "wire/error.h"
#include "wire/plugin.h"

namespace orvane::lv2 {

/// Lists the plug-ins of the bundle folder at `path`, in URI order. Main thread.
[[nodiscard]] Result<std::vector<PluginInfo>> scan(std::string_view path);

/// Opens the plug-in `info` names (bundle path and plug-in URI). Main thread.
[[nodiscard]] Result<std::unique_ptr<Plugin>> open(const PluginInfo& info);

}  // namespace orvane::lv2
