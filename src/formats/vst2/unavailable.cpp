// Placeholder until VST2 support is built: every entry point answers that the
// format is not available.
#include "formats/vst2/vst2.h"

namespace orvane::vst2 {
namespace {
constexpr const char* kUnavailable = "VST2 plug-ins are not available in this build";
}

Result<std::vector<PluginInfo>> scan(std::string_view) {
  return fail(kUnavailable);
}

Result<std::unique_ptr<Plugin>> open(const PluginInfo&) {
  return fail(kUnavailable);
}

}  // namespace orvane::vst2
