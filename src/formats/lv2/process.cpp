#include "formats/lv2/process.h"

#include "formats/lv2/instance.h"

namespace orvane::lv2 {

Result<std::unique_ptr<Processor>> make_processor(std::shared_ptr<Instance> instance) {
  (void)instance;
  return fail("lv2 processing is not available");
}

}  // namespace orvane::lv2
