// Placeholder until VST3 support is built: every entry point answers that the
// format is not available.
#include "formats/vst3/vst3.h"

namespace orvane::vst3 {
namespace {
constexpr const char* kUnavailable = "VST3 plug-ins are not available in this build";
}

Result<std::vector<PluginInfo>> scan(std::string_view) {
  return fail(kUnavailable);
}

Result<std::unique_ptr<Plugin>> open(const PluginInfo&) {
  return fail(kUnavailable);
}

}  // namespace orvane::vst3
