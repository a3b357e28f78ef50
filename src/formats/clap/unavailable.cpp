// Placeholder until CLAP support is built: every entry point answers that the
// format is not available.
#include "formats/clap/clap.h"

namespace orvane::clap {
namespace {
constexpr const char* kUnavailable = "CLAP plug-ins are not available in this build";
}

Result<std::vector<PluginInfo>> scan(std::string_view) {
  return fail(kUnavailable);
}

Result<std::unique_ptr<Plugin>> open(const PluginInfo&) {
  return fail(kUnavailable);
}

}  // namespace orvane::clap
