// Describing the plug-ins of an LV2 bundle from its data alone; no plug-in code runs.

#include <lv2/core/lv2.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include "formats/lv2/bundle.h"
#include "formats/lv2/lv2.h"
#include "formats/lv2/ports.h"
#include "formats/lv2/world.h"
#include "wire/text.h"

namespace orvane::lv2 {
namespace {

// LV2 classes to the category texts the other formats use; a class not listed takes
// the category of its nearest listed ancestor.
constexpr std::pair<std::string_view, std::string_view> kCategories[] = {
    {"InstrumentPlugin", "Instrument|Synth"},
    {"GeneratorPlugin", "Instrument|Generator"},
    {"OscillatorPlugin", "Instrument|Generator"},
    {"ConstantPlugin", "Instrument|Generator"},
    {"DynamicsPlugin", "Fx|Dynamics"},
    {"EQPlugin", "Fx|EQ"},
    {"FilterPlugin", "Fx|Filter"},
    {"ReverbPlugin", "Fx|Reverb"},
    {"DelayPlugin", "Fx|Delay"},
    {"ModulatorPlugin", "Fx|Modulation"},
    {"DistortionPlugin", "Fx|Distortion"},
    {"AnalyserPlugin", "Fx|Analyzer"},
    {"SpatialPlugin", "Fx|Spatial"},
    {"SpectralPlugin", "Fx|Spectral"},
    {"PitchPlugin", "Fx|Pitch Shift"},
    {"SimulatorPlugin", "Fx|Restoration"},
    {"UtilityPlugin", "Fx|Tools"},
    {"MIDIPlugin", "Fx|MIDI"},
};

// The plug-in's class and its ancestors, nearest first (a bounded walk: class data
// may loop).
std::vector<std::string> classes_of(const World& world, const LilvPlugin* plugin) {
  // Starts at the plug-in's own class and follows each parent URI through the world's class table,
  // so a parent the world does not know ends the walk there; at most 16 URIs come back, the
  // plug-in's own class first.
  const LilvPluginClasses* classes = lilv_world_get_plugin_classes(world.lilv());
  const LilvPluginClass* cls = lilv_plugin_get_class(plugin);
  std::vector<std::string> out;
  for (int depth = 0; cls != nullptr && depth < 16; ++depth) {
    out.push_back(node_text(lilv_plugin_class_get_uri(cls)));
    const LilvNode* parent = lilv_plugin_class_get_parent_uri(cls);
    cls = parent != nullptr ? lilv_plugin_classes_get_by_uri(classes, parent) : nullptr;
  }
  return out;
}

// Only classes under the LV2 core prefix are matched, by the name after the prefix, and the list
// is walked nearest first, so the plug-in's own class wins over an ancestor: a core DelayPlugin
// with its core ancestors gives "Fx|Delay". An empty list, or one with no listed core class, gives
// "Fx".
std::string category_of(const std::vector<std::string>& classes) {
  static constexpr std::string_view kCore = LV2_CORE_PREFIX;
  for (const std::string& uri : classes) {
    if (!uri.starts_with(kCore)) continue;
    const std::string_view name = std::string_view(uri).substr(kCore.size());
    for (const auto& [key, category] : kCategories) {
      if (key == name) return std::string(category);
    }
  }
  return "Fx";
}

// Each number is the first value of its predicate, taken only when it is an integer. The text is
// empty when neither is given; a missing one counts as 0, so a minor of 2 with no micro gives
// "2.0".
std::string version_of(const World& world, const LilvPlugin* plugin) {
  const auto number = [&](const Node& predicate) -> std::optional<int> {
    LilvNodes* values = lilv_plugin_get_value(plugin, predicate.get());
    std::optional<int> out;
    if (const LilvNode* v = values ? lilv_nodes_get_first(values) : nullptr;
        v != nullptr && lilv_node_is_int(v)) {
      out = lilv_node_as_int(v);
    }
    lilv_nodes_free(values);
    return out;
  };
  const auto minor = number(world.uris().minor_version);
  const auto micro = number(world.uris().micro_version);
  if (!minor && !micro) return {};
  return std::to_string(minor.value_or(0)) + "." + std::to_string(micro.value_or(0));
}

}  // namespace

PluginInfo describe(const World& world, const LilvPlugin* plugin, std::string_view path) {
  PluginInfo info;
  info.plugin.format = Format::Lv2;
  info.plugin.path = std::string(path);
  info.plugin.id = node_text(lilv_plugin_get_uri(plugin));
  // The name and author nodes come back owned by the caller, hence the frees; a plug-in without
  // them leaves the field untouched.
  if (LilvNode* name = lilv_plugin_get_name(plugin)) {
    info.plugin.name = node_text(name);
    lilv_node_free(name);
  }
  if (LilvNode* author = lilv_plugin_get_author_name(plugin)) {
    info.plugin.vendor = node_text(author);
    lilv_node_free(author);
  }
  info.plugin.windows = false;
  info.version = version_of(world, plugin);
  const std::vector<std::string> classes = classes_of(world, plugin);
  // Compares full URIs against the whole ancestor chain, so a subclass of the instrument class
  // counts as an instrument too.
  info.instrument = std::find(classes.begin(), classes.end(), LV2_CORE__InstrumentPlugin) !=
                    classes.end();
  // Any atom input that supports MIDI events marks the plug-in as taking MIDI input.
  for (const Port& port : read_ports(world, plugin)) {
    if (port.kind == PortKind::Atom && port.is_input() && port.supports_midi) {
      info.midi_input = true;
    }
  }
  info.category = category_of(classes);
  return info;
}

Result<std::vector<PluginInfo>> scan(std::string_view path) {
  World& world = World::get();
  const Bundle bundle = ORVANE_TRY_CTX(open_bundle(world, path),
                                       "reading LV2 bundle " + lossy_utf8(path));
  std::vector<PluginInfo> found;
  std::optional<Error> first_refusal;
  // A refused plug-in is skipped rather than failing the bundle; only the first refusal is kept,
  // and it is returned only when nothing could be described, so a bundle with one good and one
  // refused plug-in yields just the good one and no error.
  for (const LilvPlugin* plugin : world.plugins_of(bundle.uri)) {
    if (auto checked = check_plugin(world, bundle, plugin); !checked) {
      if (!first_refusal) first_refusal = std::move(checked).error();
      continue;
    }
    found.push_back(describe(world, plugin, path));
  }
  if (found.empty()) {
    Error error = first_refusal ? std::move(*first_refusal) : Error("no LV2 plug-in in the bundle");
    return fail(std::move(error).context("reading LV2 bundle " + lossy_utf8(path)));
  }
  return found;
}

}  // namespace orvane::lv2
