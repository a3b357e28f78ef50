// Libraries that fail one step of loading, one per compile definition.
#include <string_view>

#include "formats/clap/abi.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
// Some variants leave a few of these unused.
#pragma GCC diagnostic ignored "-Wunused-function"

std::uint32_t count(const clap_plugin_factory*) {
  return 0;
}
const clap_plugin_descriptor* descriptor(const clap_plugin_factory*, std::uint32_t) {
  return nullptr;
}
const clap_plugin* create(const clap_plugin_factory*, const clap_host*, const char*) {
  return nullptr;
}

#ifdef BROKEN_NO_CREATE
const clap_plugin_factory kFactory = {count, descriptor, nullptr};
#else
const clap_plugin_factory kFactory = {count, descriptor, create};
#endif

bool init(const char*) {
#ifdef BROKEN_INIT
  return false;
#else
  return true;
#endif
}
void deinit() {}
const void* get_factory(const char* id) {
#ifdef BROKEN_NO_FACTORY
  (void)id;
  return nullptr;
#else
  return id && std::string_view(id) == CLAP_PLUGIN_FACTORY_ID ? &kFactory : nullptr;
#endif
}

}  // namespace

#if defined(BROKEN_NULL_ENTRY)
// An exported absolute symbol at address 0: the loader finds it and answers null.
asm(".globl clap_entry\n.set clap_entry, 0\n");
#elif !defined(BROKEN_NO_ENTRY)
EXPORT const clap_plugin_entry clap_entry = {
#ifdef BROKEN_VERSION
    {0, 9, 0},
#else
    {1, 2, 2},
#endif
    init,
    deinit,
    get_factory};
#else
EXPORT const clap_plugin_entry not_the_entry = {{1, 2, 2}, init, deinit, get_factory};
#endif
