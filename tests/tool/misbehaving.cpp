// CLAP libraries that misbehave while loading: one crashes in its entry's init, one
// never returns from it. Scanners must report both and carry on.
#include <signal.h>
#include <unistd.h>

#include "formats/clap/abi.h"

namespace {

bool init(const char*) {
#ifdef MISBEHAVE_CRASH
  ::raise(SIGSEGV);
#else
  for (;;) ::pause();
#endif
  return true;
}
void deinit() {}
const void* get_factory(const char*) { return nullptr; }

}  // namespace

extern "C" __attribute__((visibility("default"))) const clap_plugin_entry clap_entry = {
    {1, 2, 2}, init, deinit, get_factory};
