// Proves that the LV2 processor's per-block work allocates nothing: every global
// allocation made while a block (or a reset) runs on this thread is counted. The
// plug-ins are C and allocate nothing per block either.
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "formats/open.h"
#include "support/allocation_counter.h"

namespace {

std::size_t ALLOCATIONS = 0;

// Runs 100 blocks of `events` through a fresh instance of a processing test plug-in,
// setting parameter `param` from the main thread before each block (when given).
bool run_blocks(const char* name, std::span<const orvane::Event> events, int param) {
  using namespace orvane;
  PluginInfo info;
  info.plugin.format = Format::Lv2;
  info.plugin.path = std::string(ORVANE_TEST_PLUGIN_DIR) + "/lv2/orvane-processing.lv2";
  info.plugin.id = std::string("http://orvane.test/lv2/processing#") + name;
  auto plugin = open(info);
  if (!plugin) {
    std::fprintf(stderr, "open %s: %s\n", name, plugin.error().chain().c_str());
    return false;
  }
  auto processor = (*plugin)->processor(48000.0, 256);
  if (!processor) {
    std::fprintf(stderr, "processor %s: %s\n", name, processor.error().chain().c_str());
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
  block.transport = {false, 0.0, 0.0, 120.0, 1.0, 4, 4, true, false};

  for (int i = 0; i < 100; ++i) {
    if (param >= 0) (*plugin)->set_value(static_cast<std::uint32_t>(param), (i % 10) / 10.0);
    // A tempo change every ten blocks sends a position; the rest only move on.
    block.transport.tempo = 120.0 + (i / 10);
    block.transport.position += 256.0 * block.transport.tempo / 60.0 / 48000.0;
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
  // Notes, MIDI of every length, expressions and parameter changes that split blocks
  // (the gain's bypass, port 5, among them).
  const std::vector<Event> events = {
      Event::note_on(0, 1, 60, 0.5f),        Event::param_value(0, 4, 0.25),
      Event::note_off(10, 1, 60, 0.0f),      Event::midi(20, 0x93, 60, 100),
      Event::midi(21, 0xC3, 5, 0),           Event::midi(22, 0xF8, 0, 0),
      Event::expression(30, 1, 60, 0, 2.0f), Event::param_value(40, 4, 0.75),
      Event::param_value(40, 3, 0.001),      Event::midi(41, 0xF0, 0, 0),
      Event::param_value(50, 5, 1.0),        Event::param_value(100, 4, 0.5),
      Event::note_on(500, 2, 64, 1.0f)};
  struct Subject {
    const char* name;
    int param;  // set from the main thread before each block; -1 for none
  };
  const Subject subjects[] = {{"gain", 4},     {"mono", 2},   {"sidechain", -1}, {"synth", -1},
                              {"through", -1}, {"worker", 3}, {"delay", 4},      {"position", -1}};
  bool ran = true;
  for (const Subject& s : subjects) ran = ran && run_blocks(s.name, events, s.param);
  if (!ran) return 1;
  std::printf("allocations during 800 blocks: %zu\n", ALLOCATIONS);
  return ALLOCATIONS == 0 ? 0 : 1;
}
