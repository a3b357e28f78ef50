/*
 * Lists the plug-ins in one CLAP library file and opens one of them. scan loads the library, walks
 * its plugin factory and turns each descriptor into a PluginInfo tagged with the file's path; open
 * hands the work to ClapPlugin and returns it as a generic Plugin.
 */
#include "formats/clap/clap.h"

#include "formats/clap/instance.h"
#include "formats/clap/library.h"
#include "wire/text.h"

namespace orvane::clap {
namespace {

std::string text_of(const char* text) {
  return text ? lossy_utf8(text) : std::string();
}

PluginInfo describe(const Library& library, const clap_plugin_descriptor& d) {
  PluginInfo info;
  info.plugin.format = Format::Clap;
  info.plugin.path = library.path();
  info.plugin.windows = false;
  info.plugin.id = text_of(d.id);
  info.plugin.name = text_of(d.name);
  info.plugin.vendor = text_of(d.vendor);
  info.version = text_of(d.version);
  // Features are joined with '|' in order: {"instrument", "synthesizer"} gives
  // "instrument|synthesizer" and sets both instrument and midi_input, while "note-effect" alone
  // sets only midi_input.
  if (d.features != nullptr) {
    for (const char* const* feature = d.features; *feature != nullptr; ++feature) {
      const std::string text = lossy_utf8(*feature);
      if (feature != d.features) info.category += '|';
      info.category += text;
      if (text == "instrument") info.instrument = true;
      if (text == "instrument" || text == "note-effect" || text == "note-detector") {
        info.midi_input = true;
      }
    }
  }
  return info;
}

}  // namespace

Result<std::vector<PluginInfo>> scan(std::string_view path) {
  const std::shared_ptr<Library> library = ORVANE_TRY(Library::load(path));
  const clap_plugin_factory* factory = library->factory();
  std::vector<PluginInfo> found;
  // A factory without get_plugin_count counts as empty; a missing get_plugin_descriptor or a null
  // descriptor skips that index, so found can be shorter than count.
  const std::uint32_t count =
      factory->get_plugin_count != nullptr ? factory->get_plugin_count(factory) : 0;
  for (std::uint32_t index = 0; index < count; ++index) {
    if (factory->get_plugin_descriptor == nullptr) continue;
    const clap_plugin_descriptor* d = factory->get_plugin_descriptor(factory, index);
    if (d == nullptr) continue;
    found.push_back(describe(*library, *d));
  }
  return found;
}

Result<std::unique_ptr<Plugin>> open(const PluginInfo& info) {
  auto plugin = ORVANE_TRY(ClapPlugin::open(info));
  return std::unique_ptr<Plugin>(std::move(plugin));
}

}  // namespace orvane::clap
