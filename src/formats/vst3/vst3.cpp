/*
 * Opens a VST3 plug-in from its descriptor as a generic Plugin, passing any failure through.
 */
#include "formats/vst3/vst3.h"

#include "formats/vst3/module.h"
#include "formats/vst3/plugin.h"

namespace orvane::vst3 {

Result<std::unique_ptr<Plugin>> open(const PluginInfo& info) {
  return std::unique_ptr<Plugin>(ORVANE_TRY(Vst3Plugin::open(info)));
}

}  // namespace orvane::vst3
