// Until the real-time side is built, creating a VST3 processor stops after the
// plug-in was activated.
#include "formats/vst3/instance.h"

namespace orvane::vst3 {

Result<std::unique_ptr<Processor>> make_processor(std::shared_ptr<Instance>, const Layout&, double,
                                                  std::uint32_t) {
  return fail("VST3 processing is not available in this build");
}

}  // namespace orvane::vst3
