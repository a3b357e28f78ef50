#include "lib/plugin.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>

namespace orvane {

Result<NativeWindow> WindowHost::create_x11(std::string_view, std::uint32_t, std::uint32_t, bool) {
  return fail(std::string(kNoX11Windows));
}

bool Processor::poll_process() {
  // A programming error: only asynchronous processors have pending blocks.
  std::fputs("this processor has no pending block\n", stderr);
  std::abort();
}

}  // namespace orvane
