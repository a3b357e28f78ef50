#pragma once
// The seam between the LV2 adapter and its processing: the adapter hands the shared
// instance record to `make_processor` when the host asks for a processor.

#include <memory>

#include "wire/error.h"
#include "wire/plugin.h"

namespace orvane::lv2 {

struct Instance;

/// Makes the processor of `instance`, already instantiated at the processor's sample
/// rate and block size (`instance->features`), and activates the plug-in. Main thread.
///
/// What the adapter expects of the processor: `processor_alive` is 1 while it lives;
/// every `run` sits between `gate.enter()` and `gate.leave()` (a closed gate means
/// silence for that block); `controls` are copied into the plug-in's control inputs
/// before each run and its control outputs (meters, latency) back after it; changes on
/// `patch_to_audio` go to the plug-in as `patch:Set`, and the plug-in's own `patch:Set`
/// outputs come back on `patch_to_main`; worker requests arrive through the scheduler
/// installed with `features->set_work_scheduler`.
[[nodiscard]] Result<std::unique_ptr<Processor>> make_processor(std::shared_ptr<Instance> instance);

}  // namespace orvane::lv2
