#pragma once
// JSON forms of descriptors, parameters and the scan result.

#include <string>
#include <variant>
#include <vector>

#include "wire/descriptor.h"
#include "wire/error.h"
#include "wire/json_reader.h"
#include "wire/json_writer.h"
#include "wire/plugin.h"

namespace orvane {

/// Writes a descriptor. Fails with "path contains invalid UTF-8 characters" when its
/// path is not UTF-8; the writer's output is then unspecified.
[[nodiscard]] Result<void> write_json(json::Writer& out, const PluginInfo& info);
[[nodiscard]] Result<void> write_json(json::Writer& out, const PluginRef& ref);
void write_json(json::Writer& out, const ParamInfo& param);
void write_json(json::Writer& out, const Setup& setup);

/// Decoders: each reads one value from an object or an array form, keys that are not
/// field names skipped; errors carry the reader's position. Only `windows` of a
/// `PluginRef` may be left out (false). Any thread.
[[nodiscard]] Result<Format> read_format(json::Reader& in);
[[nodiscard]] Result<PluginRef> read_plugin_ref(json::Reader& in);
[[nodiscard]] Result<PluginInfo> read_plugin_info(json::Reader& in);
/// `default` may be null (NaN), `steps` null (absent).
[[nodiscard]] Result<ParamInfo> read_param_info(json::Reader& in);
[[nodiscard]] Result<Setup> read_setup(json::Reader& in);

/// A whole JSON document holding one descriptor (white space around it allowed).
[[nodiscard]] Result<PluginInfo> decode_plugin_info(std::string_view text);
/// The compact JSON of one descriptor; fails only on a non-UTF-8 path.
[[nodiscard]] Result<std::string> encode_plugin_info(const PluginInfo& info);

/// The result of a scan: the plug-ins found, or the failure's message chain.
struct ScanOutput {
  std::variant<std::vector<PluginInfo>, std::string> result;  // Found or Failed
};

/// {"Found":[...]} or {"Failed":"..."}; fails only on a non-UTF-8 path.
[[nodiscard]] Result<std::string> to_json(const ScanOutput& output);
/// The scan result from its JSON text, as `to_json` writes it.
[[nodiscard]] Result<ScanOutput> decode_scan_output(std::string_view text);

}  // namespace orvane
