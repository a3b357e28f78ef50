#pragma once
// The seam between the LV2 adapter and its processing: the adapter hands the shared
// instance record to `make_processor` when the host asks for a processor.

#include <memory>

#include "lib/error.h"
#include "lib/plugin.h"

namespace orvane::lv2 {

struct Instance;

/// Makes the processor of `instance`, already instantiated at the processor's sample
/// rate and block size (`instance->features`), and activates the plug-in. Main thread.
[[nodiscard]] Result<std::unique_ptr<Processor>> make_processor(std::shared_ptr<Instance> instance);

}  // namespace orvane::lv2
