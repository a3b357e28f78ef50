// Placeholder until Audio Unit support is built: every entry point answers that the
// format is not available.
#include "formats/au/au.h"

namespace orvane::au {
namespace {
constexpr const char* kUnavailable = "Audio Unit plug-ins are not available in this build";
}

Result<std::vector<PluginInfo>> scan_bundle(std::string_view) {
  return fail(kUnavailable);
}

Result<std::unique_ptr<Plugin>> open(const PluginInfo&) {
  return fail(kUnavailable);
}

}  // namespace orvane::au
