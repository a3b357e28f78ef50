// A library offering several plug-ins, one index of which has no descriptor. Nothing
// can be created from it; it exists to be scanned.
#include <atomic>
#include <string_view>

#include "formats/clap/abi.h"

// Gives the entry point and the counter hook C linkage and default visibility, so they can be
// found by name.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Counts init calls, so a test can see how often scanning initialized the library.
std::atomic<int> g_inits{0};

const char* const kEffectFeatures[] = {"audio-effect", "note-effect", nullptr};
const char* const kSynthFeatures[] = {"instrument", "synthesizer", "stereo", nullptr};

const clap_plugin_descriptor kEffect = {
    {1, 2, 2},   "org.orvane.test.effect", "Test Effect", "Orvane Tests", "", "", "", "1.0.0",
    "an effect", kEffectFeatures};
// A vendor that is not UTF-8, no version and no url.
const clap_plugin_descriptor kSynth = {{1, 2, 2},    "org.orvane.test.synth",
                                       "Test Synth", "Bad \xff Vendor",
                                       nullptr,      nullptr,
                                       nullptr,      nullptr,
                                       nullptr,      kSynthFeatures};
// Only the id is set; its name, vendor, every other string and its feature list are null.
const clap_plugin_descriptor kBare = {{1, 2, 2}, "org.orvane.test.bare",
                                      nullptr,   nullptr,
                                      nullptr,   nullptr,
                                      nullptr,   nullptr,
                                      nullptr,   nullptr};

// Reports four plug-ins, but index 1 has no descriptor, so one index among the four yields
// nullptr.
std::uint32_t count(const clap_plugin_factory*) {
  return 4;
}
const clap_plugin_descriptor* descriptor(const clap_plugin_factory*, std::uint32_t index) {
  switch (index) {
    case 0:
      return &kEffect;
    case 2:
      return &kSynth;
    case 3:
      return &kBare;
    default:
      return nullptr;
  }
}
// Every id creates nothing.
const clap_plugin* create(const clap_plugin_factory*, const clap_host*, const char*) {
  return nullptr;
}
const clap_plugin_factory kFactory = {count, descriptor, create};

bool init(const char*) {
  // Each call is counted and every call succeeds.
  ++g_inits;
  return true;
}
void deinit() {}
const void* get_factory(const char* id) {
  return id && std::string_view(id) == CLAP_PLUGIN_FACTORY_ID ? &kFactory : nullptr;
}

}  // namespace

EXPORT const clap_plugin_entry clap_entry = {{1, 2, 2}, init, deinit, get_factory};
EXPORT int orvane_test_init_count() {
  return g_inits.load();
}
