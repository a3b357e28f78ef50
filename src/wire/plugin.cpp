/*
 * Holds the default bodies of two virtual methods and the check that a `Setup` is usable before a
 * processor is made.
 */
#include "wire/plugin.h"

#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace orvane {

// Unless a host overrides it, every X11 window request fails with the shared message.
Result<NativeWindow> WindowHost::create_x11(std::string_view, std::uint32_t, std::uint32_t, bool) {
  return fail(std::string(kNoX11Windows));
}

Result<void> check_setup(const Setup& setup) {
  // `isfinite` rejects NaN and infinities; the second test rejects zero and negative rates.
  if (!std::isfinite(setup.sample_rate) || setup.sample_rate <= 0.0) {
    return fail("the sample rate must be a finite number above 0");
  }
  if (setup.max_frames == 0 || setup.max_frames > kMaxFramesLimit) {
    return fail("max_frames must be from 1 to " + std::to_string(kMaxFramesLimit));
  }
  return {};
}

// This is reached only on a processor that does not override it; the program stops instead of
// returning.
bool Processor::poll_process() {
  // A programming error: only asynchronous processors have pending blocks.
  std::fputs("this processor has no pending block\n", stderr);
  std::abort();
}

}  // namespace orvane
