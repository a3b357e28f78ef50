#pragma once
// VST2 plug-ins: scanning files and opening plug-ins.

#include <memory>
#include <string_view>
#include <vector>

#include "wire/descriptor.h"
#include "wire/error.h"
#include "wire/plugin.h"

namespace orvane::vst2 {

/// Lists the plug-ins in the file or bundle at `path`. Main thread.
[[nodiscard]] Result<std::vector<PluginInfo>> scan(std::string_view path);

/// Opens the plug-in `info` names. Main thread.
[[nodiscard]] Result<std::unique_ptr<Plugin>> open(const PluginInfo& info);

}  // namespace orvane::vst2
