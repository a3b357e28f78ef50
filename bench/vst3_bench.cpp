// Per-block cost of the VST3 processor around a trivial gain plug-in, next to the mock
// gain processor and the CLAP processor around the same kind of plug-in, in the same
// run, at 64 frames of stereo audio:
//   - no events in the block;
//   - four parameter events and four notes per block, and a main-thread change every
//     64 blocks (the queues, the parameter changes, the event list).
// Each plug-in figure includes the plug-in's own gain loop, the same work the mock
// does; the difference is what the adapter adds (target for VST3: at most 1 us per
// block over the mock).
//
//   vst3_bench [blocks per round]   (default 200000; 7 rounds, median reported)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "formats/open.h"
#include "lib/descriptor.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kFrames = 64;
constexpr int kRounds = 7;

struct Subject {
  std::unique_ptr<Plugin> plugin;
  std::unique_ptr<Processor> processor;
  std::uint32_t gain_id;
};

Subject make(const PluginInfo& info, std::uint32_t gain_id) {
  auto plugin = open(info);
  if (!plugin) {
    std::fprintf(stderr, "open %s: %s\n", info.plugin.id.c_str(), plugin.error().chain().c_str());
    std::exit(1);
  }
  auto processor = (*plugin)->processor(48000.0, kFrames);
  if (!processor) {
    std::fprintf(stderr, "processor: %s\n", processor.error().chain().c_str());
    std::exit(1);
  }
  return {std::move(*plugin), std::move(*processor), gain_id};
}

// Nanoseconds per block over `blocks` blocks.
double run(Subject& s, int blocks, bool with_events) {
  std::vector<float> in_l(kFrames, 0.5f), in_r(kFrames, -0.5f), out_l(kFrames), out_r(kFrames);
  std::vector<Event> out_storage(64);
  EventList out_events(out_storage.data(), 64);
  std::vector<Event> events;
  if (with_events) {
    for (std::uint32_t t : {0u, 16u, 32u, 48u}) {
      events.push_back(Event::param_value(t, s.gain_id, 0.25));
      events.push_back(Event::note_on(t, 0, static_cast<std::uint8_t>(60 + t / 16), 0.8f));
    }
  }
  ProcessBlock block;
  block.input_left = in_l;
  block.input_right = in_r;
  block.output_left = out_l;
  block.output_right = out_r;
  block.events = events;
  block.out_events = &out_events;
  block.frames = kFrames;
  block.transport = {false, 0.0, 0.0, 120.0, 0.0, 4, 4, true, false};
  const auto start = Clock::now();
  for (int i = 0; i < blocks; ++i) {
    // The worker zero-fills the outputs and clears the output list before each block.
    std::fill(out_l.begin(), out_l.end(), 0.0f);
    std::fill(out_r.begin(), out_r.end(), 0.0f);
    out_events.clear();
    if (with_events && (i & 63) == 0) s.plugin->set_value(s.gain_id, 0.25);
    s.processor->process(block);
  }
  const auto elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  return elapsed / blocks;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int blocks = argc > 1 ? std::atoi(argv[1]) : 200000;
  PluginInfo mock_info;
  for (const auto& info : infos()) {
    if (info.plugin.id == kMockGainId) mock_info = info;
  }
  PluginInfo clap_info;
  clap_info.plugin.format = Format::Clap;
  clap_info.plugin.path = std::string(ORVANE_TEST_PLUGIN_DIR) + "/clap/instruments.clap";
  clap_info.plugin.id = "org.orvane.test.gain";
  PluginInfo vst3_info;
  vst3_info.plugin.format = Format::Vst3;
  vst3_info.plugin.path = std::string(ORVANE_TEST_PLUGIN_DIR) + "/vst3/OrvaneGain.vst3";
  vst3_info.plugin.id = "4F52565445535400436F6D7000000001";
  Subject mock = make(mock_info, 0);
  Subject clap = make(clap_info, 1);
  Subject vst3 = make(vst3_info, 1);

  std::printf("per-block cost at %u frames, median of %d rounds of %d blocks\n", kFrames, kRounds,
              blocks);
  for (const bool with_events : {false, true}) {
    std::vector<double> mock_ns, clap_ns, vst3_ns, added;
    (void)run(mock, blocks / 10, with_events);  // warm up
    (void)run(clap, blocks / 10, with_events);
    (void)run(vst3, blocks / 10, with_events);
    for (int r = 0; r < kRounds; ++r) {
      // Interleaved so all three see the same machine load.
      const double m = run(mock, blocks, with_events);
      const double c = run(clap, blocks, with_events);
      const double v = run(vst3, blocks, with_events);
      mock_ns.push_back(m);
      clap_ns.push_back(c);
      vst3_ns.push_back(v);
      added.push_back(v - m);
    }
    const double overhead = median(added);
    std::printf(
        "%-26s mock %7.1f ns  clap %7.1f ns  vst3 %7.1f ns  vst3 adapter adds %7.1f ns  "
        "(target <= 1000 ns: %s)\n",
        with_events ? "4 params + 4 notes:" : "no events:", median(mock_ns), median(clap_ns),
        median(vst3_ns), overhead, overhead <= 1000.0 ? "met" : "MISSED");
  }
  return 0;
}
