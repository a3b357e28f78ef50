#pragma once
// JSON forms of descriptors, parameters and the scan result.

#include <string>
#include <variant>
#include <vector>

#include "lib/descriptor.h"
#include "lib/error.h"
#include "lib/json_writer.h"
#include "lib/plugin.h"

namespace orvane {

/// Writes a descriptor. Fails with "path contains invalid UTF-8 characters" when its
/// path is not UTF-8; the writer's output is then unspecified.
[[nodiscard]] Result<void> write_json(json::Writer& out, const PluginInfo& info);
[[nodiscard]] Result<void> write_json(json::Writer& out, const PluginRef& ref);
void write_json(json::Writer& out, const ParamInfo& param);

/// The result of a scan: the plug-ins found, or the failure's message chain.
struct ScanOutput {
  std::variant<std::vector<PluginInfo>, std::string> result;  // Found or Failed
};

/// {"Found":[...]} or {"Failed":"..."}; fails only on a non-UTF-8 path.
[[nodiscard]] Result<std::string> to_json(const ScanOutput& output);

}  // namespace orvane
