/*
 * Writes plug-in descriptors, parameter infos, setups and scan results as JSON, and reads them
 * back. Each writer emits one object with its keys in a fixed order. Each reader hands
 * json::read_struct a list of field names and a callback that receives the index of the field
 * found and reads that field into a default-constructed value. The name lists in the anonymous
 * namespace must therefore keep the order of the switch cases that consume them.
 * decode_plugin_info and decode_scan_output wrap the readers for whole documents and check the
 * text after the value.
 */
#include "wire/descriptor_json.h"

#include <limits>

#include "wire/text.h"

namespace orvane {

Result<void> write_json(json::Writer& out, const PluginRef& ref) {
  // The UTF-8 check comes before anything is written, so a bad path leaves no partial object for
  // this ref; inside a PluginInfo, though, the outer object and its "plugin" key are already out.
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
  // A failure here returns at once with the outer object left open, so the caller has to discard
  // the text.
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

// Cannot fail: only a PluginRef path is checked for UTF-8.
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
  // An absent steps is written as null, which read_param_info turns back into an empty optional.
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

void write_json(json::Writer& out, const Setup& setup) {
  out.begin_object();
  out.key("sample_rate");
  out.f64(setup.sample_rate);
  out.key("max_frames");
  out.u64(setup.max_frames);
  out.end_object();
}

namespace {

// Indexed by Format's numeric value: read_format casts the matched position straight to Format, so
// this order must match the enum and the spellings in format_name.
constexpr std::string_view kFormatNames[] = {"Clap", "Vst3", "Vst2", "AudioUnit", "Lv2"};
// Position i here is the field index the read_plugin_ref switch receives; the same holds for the
// three lists below and their readers.
constexpr std::string_view kPluginRefFields[] = {"format", "path",   "id",
                                                 "name",   "vendor", "windows"};
constexpr std::string_view kPluginInfoFields[] = {"plugin", "instrument", "midi_input", "version",
                                                  "category"};
constexpr std::string_view kParamInfoFields[] = {"id",    "name",        "module", "default",
                                                 "steps", "automatable", "hidden", "bypass"};
constexpr std::string_view kSetupFields[] = {"sample_rate", "max_frames"};

}  // namespace

Result<Format> read_format(json::Reader& in) {
  const json::EnumTag tag = ORVANE_TRY(json::begin_enum(in, kFormatNames));
  ORVANE_TRY_VOID(json::unit_variant(in, tag));
  // The tag's index is a position in kFormatNames; for example "Vst2", at position 2, becomes
  // Format::Vst2.
  return static_cast<Format>(tag.index);
}

Result<PluginRef> read_plugin_ref(json::Reader& in) {
  PluginRef ref;
  // Six names but 5 passed: under the decoder rules only the sixth, windows, may be missing, and
  // it then keeps the false of the default-constructed ref.
  ORVANE_TRY_VOID(json::read_struct(in, "struct PluginRef", kPluginRefFields, 5,
                                    [&](std::size_t field) -> Result<void> {
                                      switch (field) {
                                        case 0:
                                          ref.format = ORVANE_TRY(read_format(in));
                                          break;
                                        case 1:
                                          ref.path = ORVANE_TRY(in.string("path string"));
                                          break;
                                        case 2:
                                          ref.id = ORVANE_TRY(in.string());
                                          break;
                                        case 3:
                                          ref.name = ORVANE_TRY(in.string());
                                          break;
                                        case 4:
                                          ref.vendor = ORVANE_TRY(in.string());
                                          break;
                                        // The default case is index 5, windows; the readers below
                                        // likewise let default take their last field.
                                        default:
                                          ref.windows = ORVANE_TRY(in.boolean());
                                          break;
                                      }
                                      return {};
                                    }));
  return ref;
}

Result<PluginInfo> read_plugin_info(json::Reader& in) {
  PluginInfo info;
  ORVANE_TRY_VOID(json::read_struct(in, "struct PluginInfo", kPluginInfoFields, 5,
                                    [&](std::size_t field) -> Result<void> {
                                      switch (field) {
                                        case 0:
                                          // The nested ref is read with its own field list, so a
                                          // missing windows inside "plugin" is still accepted.
                                          info.plugin = ORVANE_TRY(read_plugin_ref(in));
                                          break;
                                        case 1:
                                          info.instrument = ORVANE_TRY(in.boolean());
                                          break;
                                        case 2:
                                          info.midi_input = ORVANE_TRY(in.boolean());
                                          break;
                                        case 3:
                                          info.version = ORVANE_TRY(in.string());
                                          break;
                                        default:
                                          info.category = ORVANE_TRY(in.string());
                                          break;
                                      }
                                      return {};
                                    }));
  return info;
}

Result<ParamInfo> read_param_info(json::Reader& in) {
  ParamInfo param;
  ORVANE_TRY_VOID(json::read_struct(
      in, "struct ParamInfo", kParamInfoFields, 8, [&](std::size_t field) -> Result<void> {
        switch (field) {
          case 0:
            param.id = ORVANE_TRY(in.u32());
            break;
          case 1:
            param.name = ORVANE_TRY(in.string());
            break;
          case 2:
            param.module = ORVANE_TRY(in.string());
            break;
          case 3:
            // Peeking first lets a null default be consumed and stored as quiet NaN; any other
            // token must read as f64.
            if (ORVANE_TRY(in.peek()) == json::Token::Null) {
              ORVANE_TRY_VOID(in.null("f64"));
              param.default_value = std::numeric_limits<double>::quiet_NaN();
            } else {
              param.default_value = ORVANE_TRY(in.f64());
            }
            break;
          case 4:
            // Same peek: null leaves steps empty, and any other token must read as u32.
            if (ORVANE_TRY(in.peek()) == json::Token::Null) {
              ORVANE_TRY_VOID(in.null("u32"));
              param.steps.reset();
            } else {
              param.steps = ORVANE_TRY(in.u32());
            }
            break;
          case 5:
            param.automatable = ORVANE_TRY(in.boolean());
            break;
          case 6:
            param.hidden = ORVANE_TRY(in.boolean());
            break;
          default:
            param.bypass = ORVANE_TRY(in.boolean());
            break;
        }
        return {};
      }));
  return param;
}

Result<Setup> read_setup(json::Reader& in) {
  Setup setup;
  ORVANE_TRY_VOID(json::read_struct(in, "struct Setup", kSetupFields, 2,
                                    [&](std::size_t field) -> Result<void> {
                                      // With only two fields, an if replaces the switch: index 0
                                      // is sample_rate and anything else is max_frames.
                                      if (field == 0) {
                                        setup.sample_rate = ORVANE_TRY(in.f64());
                                      } else {
                                        setup.max_frames = ORVANE_TRY(in.u32());
                                      }
                                      return {};
                                    }));
  return setup;
}

Result<PluginInfo> decode_plugin_info(std::string_view text) {
  json::Reader in(text);
  PluginInfo info = ORVANE_TRY(read_plugin_info(in));
  // finish checks the rest of the text, so trailing content after a valid descriptor turns the
  // whole decode into an error.
  ORVANE_TRY_VOID(in.finish());
  return info;
}

Result<std::string> encode_plugin_info(const PluginInfo& info) {
  std::string text;
  // The writer appends into text, which is returned whole once write_json succeeds.
  json::Writer out(text);
  ORVANE_TRY_VOID(write_json(out, info));
  return text;
}

Result<std::string> to_json(const ScanOutput& output) {
  std::string text;
  json::Writer out(text);
  out.begin_object();
  // A scan result is an object with one key naming the variant, the same shape decode_scan_output
  // reads.
  if (const auto* found = std::get_if<std::vector<PluginInfo>>(&output.result)) {
    out.key("Found");
    out.begin_array();
    // One descriptor with a non-UTF-8 path aborts the whole output; no partial text is returned.
    for (const auto& info : *found) ORVANE_TRY_VOID(write_json(out, info));
    out.end_array();
  } else {
    out.key("Failed");
    out.string(std::get<std::string>(output.result));
  }
  out.end_object();
  return text;
}


Result<ScanOutput> decode_scan_output(std::string_view text) {
  json::Reader in(text);
  ORVANE_TRY_VOID(in.begin_object("enum ScanOutput"));
  const auto key = ORVANE_TRY(in.next_key());
  // An empty object gives no key and is rejected here rather than decoding to a default result.
  if (!key) return fail(in.error("expected a variant of enum ScanOutput"));
  ScanOutput output;
  if (*key == "Found") {
    std::vector<PluginInfo> found;
    // Found must hold an array; the loop reads descriptors while next_element reports another, so
    // an empty array yields an empty Found.
    ORVANE_TRY_VOID(in.begin_array("a sequence"));
    while (ORVANE_TRY(in.next_element())) found.push_back(ORVANE_TRY(read_plugin_info(in)));
    output.result = std::move(found);
  } else if (*key == "Failed") {
    output.result = ORVANE_TRY(in.string());
  } else {
    return fail(in.error("unknown variant of enum ScanOutput"));
  }
  ORVANE_TRY_VOID(in.end_single_key_object());
  ORVANE_TRY_VOID(in.finish());
  return output;
}

}  // namespace orvane
