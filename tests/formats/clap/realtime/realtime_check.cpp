// Proves that the CLAP processor's per-block work allocates nothing: every global
// allocation made while a block runs on this thread is counted.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "formats/clap/instance.h"
#include "formats/open.h"
#include "support/allocation_counter.h"

namespace {

std::size_t ALLOCATIONS = 0;

// Runs 100 blocks of `events` through a fresh instance; `between` runs on the main
// thread before each block. Returns false when the instance cannot be made.
template <class Between>
bool run_blocks(const char* library, const char* id, std::span<const orvane::Event> events,
                Between between) {
  using namespace orvane;
  PluginInfo info;
  info.plugin.format = Format::Clap;
  info.plugin.path = std::string(ORVANE_TEST_PLUGIN_DIR) + "/clap/" + library + ".clap";
  info.plugin.id = id;
  auto plugin = open(info);
  if (!plugin) {
    std::fprintf(stderr, "open %s: %s\n", id, plugin.error().chain().c_str());
    return false;
  }
  auto processor = (*plugin)->processor(48000.0, 256);
  if (!processor) return false;

  std::vector<float> in(256, 0.5f), out_l(256), out_r(256);
  std::vector<Event> out_storage(64);
  EventList out_events(out_storage.data(), 64);
  ProcessBlock block;
  block.input_left = in;
  block.input_right = in;
  block.output_left = out_l;
  block.output_right = out_r;
  block.events = events;
  block.out_events = &out_events;
  block.frames = 256;
  block.transport = {true, 4.0, 8.0, 120.0, 1.0, 4, 4, true, false};

  void* handle = dlopen(info.plugin.path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  for (int i = 0; i < 100; ++i) {
    between(**plugin, handle, i);
    block.transport.position += 0.5;
    out_events.clear();
    const orvane::testing::AllocationCounter counter;
    (*processor)->process(block);
    (*processor)->reset();
    ALLOCATIONS += counter.count();
  }
  if (handle != nullptr) dlclose(handle);
  return true;
}

}  // namespace

int main() {
  using namespace orvane;
  // Parameters both ways: block automation, main-thread changes through the queue,
  // the plug-in's own output converted back to events and queued for the main thread,
  // and range lists handed over while blocks run.
  const std::vector<Event> params = {Event::param_value(3, 10, 0.25),
                                     Event::note_on(5, 0, 60, 1.0f),
                                     Event::param_value(400, 99, 1.0)};
  const bool full =
      run_blocks("full", "org.orvane.test.full", params, [](Plugin& plugin, void* handle, int i) {
        auto* act = handle
                        ? reinterpret_cast<void (*)(const char*)>(dlsym(handle, "orvane_test_act"))
                        : nullptr;
        if (act != nullptr && i % 10 == 0) act("emit");
        plugin.set_value(10, (i % 10) / 10.0);
        // A fresh range list to swap in: the block that takes it frees nothing.
        if (i % 10 == 5) {
          auto& instance = *static_cast<clap::ClapPlugin&>(plugin).instance();
          instance.audio_ranges.publish(
              std::make_unique<std::vector<clap::Range>>(instance.ranges));
        }
      });
  // Notes, MIDI, expressions and parameters in both dialects with the transport; the
  // recorders echo every event, so notes and MIDI come back as output events too.
  const std::vector<Event> notes = {
      Event::note_on(0, 1, 60, 0.5f),        Event::note_off(10, 1, 60, 0.0f),
      Event::midi(20, 0x93, 60, 0x80),       Event::midi(21, 0x93, 60, 0),
      Event::midi(22, 0xB0, 7, 100),         Event::expression(30, 1, 60, 0, 2.0f),
      Event::expression(31, 1, 60, 1, 0.5f), Event::expression(32, 1, 60, 2, 0.5f),
      Event::param_value(40, 5, 0.75),       Event::note_on(500, 2, 64, 1.0f)};
  const auto nothing = [](Plugin&, void*, int) {};
  const bool recorders =
      run_blocks("instruments", "org.orvane.test.recorder", notes, nothing) &&
      run_blocks("instruments", "org.orvane.test.recorder-midi", notes, nothing) &&
      run_blocks("instruments", "org.orvane.test.synth", notes, nothing);
  if (!full || !recorders) return 1;
  const std::size_t allocations = ALLOCATIONS;
  std::printf("allocations during 400 blocks: %zu\n", allocations);
  return allocations == 0 ? 0 : 1;
}
