/*
 * Serialises plug-in descriptors, parameters and scan results as JSON objects through a
 * json::Writer. `to_json` writes either a "Found" array of descriptors, each nesting its PluginRef
 * under "plugin", or a "Failed" message string. The only failure is a plug-in path that is not
 * valid UTF-8, which aborts the whole document.
 */
#include "lib/descriptor_json.h"

#include "lib/text.h"

namespace orvane {

Result<void> write_json(json::Writer& out, const PluginRef& ref) {
  // Checked before this object is begun, but enclosing objects and arrays may already be open, so
  // on failure the caller's text is left partial.
  if (!is_valid_utf8(ref.path)) return fail("path contains invalid UTF-8 characters");
  out.begin_object();
  out.key("format");
  out.string(format_name(ref.format));
  out.key("path");
  out.string(ref.path);
  out.key("id");
  out.string(ref.id);
  out.key("name");
  out.string(ref.name);
  out.key("vendor");
  out.string(ref.vendor);
  out.key("windows");
  out.boolean(ref.windows);
  out.end_object();
  return {};
}

Result<void> write_json(json::Writer& out, const PluginInfo& info) {
  out.begin_object();
  out.key("plugin");
  // A bad path in the nested reference ends this descriptor at once, leaving its object unclosed.
  ORVANE_TRY_VOID(write_json(out, info.plugin));
  out.key("instrument");
  out.boolean(info.instrument);
  out.key("midi_input");
  out.boolean(info.midi_input);
  out.key("version");
  out.string(info.version);
  out.key("category");
  out.string(info.category);
  out.end_object();
  return {};
}

void write_json(json::Writer& out, const ParamInfo& param) {
  out.begin_object();
  out.key("id");
  out.u64(param.id);
  out.key("name");
  out.string(param.name);
  out.key("module");
  out.string(param.module);
  out.key("default");
  out.f64(param.default_value);
  out.key("steps");
  // A parameter without a step count is written as null rather than left out, so every parameter
  // object carries the same keys.
  if (param.steps) {
    out.u64(*param.steps);
  } else {
    out.null();
  }
  out.key("automatable");
  out.boolean(param.automatable);
  out.key("hidden");
  out.boolean(param.hidden);
  out.key("bypass");
  out.boolean(param.bypass);
  out.end_object();
}

Result<std::string> to_json(const ScanOutput& output) {
  std::string text;
  json::Writer out(text);
  out.begin_object();
  if (const auto* found = std::get_if<std::vector<PluginInfo>>(&output.result)) {
    out.key("Found");
    out.begin_array();
    // The first bad descriptor returns the error, discarding the text written so far.
    for (const auto& info : *found) ORVANE_TRY_VOID(write_json(out, info));
    out.end_array();
  } else {
    out.key("Failed");
    out.string(std::get<std::string>(output.result));
  }
  out.end_object();
  return text;
}

}  // namespace orvane
