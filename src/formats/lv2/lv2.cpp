/*
 * Opens an LV2 plug-in through `Lv2Plugin` and returns it as a generic `Plugin`.
 */
#include "formats/lv2/lv2.h"

#include "formats/lv2/instance.h"

namespace orvane::lv2 {

Result<std::unique_ptr<Plugin>> open(const PluginInfo& info) {
  auto plugin = ORVANE_TRY(Lv2Plugin::open(info));
  return std::unique_ptr<Plugin>(std::move(plugin));
}

}  // namespace orvane::lv2
