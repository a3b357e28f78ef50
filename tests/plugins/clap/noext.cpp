// A plug-in without get_extension: no parameters, state, latency or editor.
#include <string_view>

#include "formats/clap/abi.h"

// Makes clap_entry an unmangled C symbol that stays visible from the shared object, so a host can
// find it by name.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const char* const kFeatures[] = {"audio-effect", nullptr};
// The three numbers are the CLAP version the descriptor declares, and the feature list ends with
// nullptr as CLAP requires.
const clap_plugin_descriptor kDescriptor = {
    {1, 2, 2}, "org.orvane.test.noext", "No Extensions", "Orvane Tests", "", "", "", "0.1", "",
    kFeatures};

bool plugin_init(const clap_plugin*) {
  return true;
}
void plugin_destroy(const clap_plugin* plugin) {
  // Frees the object that create allocated with new.
  delete plugin;
}
bool activate(const clap_plugin*, double, std::uint32_t, std::uint32_t) {
  return true;
}
void deactivate(const clap_plugin*) {}
clap_process_status process(const clap_plugin*, const clap_process*) {
  return CLAP_PROCESS_CONTINUE;
}

std::uint32_t count(const clap_plugin_factory*) {
  return 1;
}
const clap_plugin_descriptor* descriptor(const clap_plugin_factory*, std::uint32_t index) {
  // Only index 0 exists, which matches the count of 1 that count reports.
  return index == 0 ? &kDescriptor : nullptr;
}
const clap_plugin* create(const clap_plugin_factory*, const clap_host*, const char* id) {
  // Any ID other than the descriptor's, or a null ID, creates nothing.
  if (id == nullptr || std::string_view(id) != kDescriptor.id) return nullptr;
  // Leaves start_processing, stop_processing, reset, get_extension and on_main_thread null, so the
  // host can query no extension.
  return new clap_plugin{&kDescriptor, nullptr, plugin_init, plugin_destroy, activate, deactivate,
                         nullptr,      nullptr, nullptr,     process,        nullptr,  nullptr};
}
const clap_plugin_factory kFactory = {count, descriptor, create};

bool init(const char*) {
  return true;
}
void deinit() {}
const void* get_factory(const char* id) {
  // Returns a factory only for the plug-in factory ID and nullptr for every other factory ID.
  return id && std::string_view(id) == CLAP_PLUGIN_FACTORY_ID ? &kFactory : nullptr;
}

}  // namespace

EXPORT const clap_plugin_entry clap_entry = {{1, 2, 2}, init, deinit, get_factory};
