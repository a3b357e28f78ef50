#pragma once
// Turning a descriptor from an open request into a live plug-in.

#include <memory>

#include "wire/descriptor.h"
#include "wire/error.h"
#include "wire/plugin.h"

namespace orvane {

/// Opens the plug-in `info` names: the mocks by their path, everything else by
/// format. Main thread.
[[nodiscard]] Result<std::unique_ptr<Plugin>> open(const PluginInfo& info);

/// Lists the plug-ins at `path`, choosing the scanner by the mock path or the
/// lower-cased extension. Main thread.
[[nodiscard]] Result<std::vector<PluginInfo>> scan(std::string_view path);

}  // namespace orvane
