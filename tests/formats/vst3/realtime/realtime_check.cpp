// Proves that the VST3 processor's per-block work allocates nothing: every global
// allocation made while a block (or a reset) runs on this thread is counted.
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "formats/open.h"
#include "plugins/vst3/official/component_id.h"
#include "support/allocation_counter.h"

namespace {

std::size_t ALLOCATIONS = 0;

// Idle needs a window host; these plug-ins have no editors.
struct NoWindows final : orvane::WindowHost {
  orvane::Result<orvane::NativeWindow> create(std::string_view, std::uint32_t, std::uint32_t,
                                              bool) override {
    return orvane::fail(std::string(orvane::kNoX11Windows));
  }
  void resize(std::uint32_t, std::uint32_t, std::uint32_t) override {}
  void close(std::uint32_t) override {}
};
NoWindows NO_WINDOWS;

// Runs 100 blocks of `events` through a fresh instance of a test bundle; `between`
// runs on the main thread before each block. False when the instance cannot be made.
template <class Between>
bool run_blocks(const char* bundle, int variant, std::span<const orvane::Event> events,
                Between between) {
  using namespace orvane;
  PluginInfo info;
  info.plugin.format = Format::Vst3;
  info.plugin.path = std::string(ORVANE_TEST_PLUGIN_DIR) + "/vst3/" + bundle + ".vst3";
  info.plugin.id = vst3_test::component_id(variant);
  auto plugin = open(info);
  if (!plugin) {
    std::fprintf(stderr, "open %s: %s\n", bundle, plugin.error().chain().c_str());
    return false;
  }
  auto processor = (*plugin)->processor(48000.0, 256);
  if (!processor) {
    std::fprintf(stderr, "processor %s: %s\n", bundle, processor.error().chain().c_str());
    return false;
  }
  std::vector<float> in(256, 0.5f), aux(256, 0.25f), out_l(256), out_r(256);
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
  block.aux = ProcessBlock::Aux{aux, aux};
  block.transport = {true, 4.0, 8.0, 120.0, 1.0, 4, 4, true, false};

  for (int i = 0; i < 100; ++i) {
    between(**plugin, i);
    block.transport.position += 0.5;
    out_events.clear();
    const orvane::testing::AllocationCounter counter;
    (*processor)->process(block);
    if (i % 10 == 9) (*processor)->reset();
    ALLOCATIONS += counter.count();
  }
  return true;
}

}  // namespace

int main() {
  using namespace orvane;
  // Every kind of block event, mapped and unmapped controllers, parameters both ways
  // (the recorders echo their parameters and notes), and the legacy MIDI output.
  const std::vector<Event> events = {
      Event::note_on(0, 1, 60, 0.5f),        Event::note_off(10, 1, 60, 0.0f),
      Event::midi(20, 0x93, 60, 100),        Event::midi(21, 0x93, 60, 0),
      Event::midi(22, 0xB0, 7, 100),         Event::midi(23, 0xB0, 10, 100),
      Event::midi(24, 0xE0, 0, 64),          Event::midi(25, 0xA0, 60, 3),
      Event::expression(30, 1, 60, 0, 2.0f), Event::expression(31, 1, 60, 1, 0.5f),
      Event::expression(32, 1, 60, 2, 0.5f), Event::param_value(40, 1, 0.75),
      Event::param_value(41, 9, 1.0),        Event::note_on(500, 2, 64, 1.0f)};
  // Main-thread changes through the queue, and a MIDI map and note-expression set the
  // main thread rebuilds every ten blocks while the audio side keeps reading them.
  const auto main_thread = [](Plugin& plugin, int i) {
    plugin.set_value(1, (i % 10) / 10.0);
    if (i % 10 == 0) plugin.set_value(12, (i / 10) % 2);
    (void)plugin.idle(NO_WINDOWS);
  };
  const bool ran = run_blocks("OrvaneRecorder", 3, events, main_thread) &&
                   run_blocks("OrvaneRecorderPlain", 4, events, main_thread) &&
                   run_blocks("OrvaneSideChain", 2, events, [](Plugin&, int) {});
  if (!ran) return 1;
  std::printf("allocations during 300 blocks: %zu\n", ALLOCATIONS);
  return ALLOCATIONS == 0 ? 0 : 1;
}
