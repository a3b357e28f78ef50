// Per-block cost of the VST3 and LV2 processors around a trivial gain plug-in, next to
// the mock gain processor and the CLAP processor around the same kind of plug-in, in
// the same run, at 64 frames of stereo audio:
//   - no events in the block;
//   - four parameter events and four notes per block, and a main-thread change every
//     64 blocks (the queues, the parameter changes, the event list).
// Each plug-in figure includes the plug-in's own gain loop, the same work the mock
// does; the difference is what the adapter adds (target for VST3 and LV2: at most 1 us
// per block over the mock). The LV2 gain runs once per parameter change, as LV2
// controls hold one value per run.
//
//   vst3_bench [blocks per round]   (default 200000; 7 rounds, median reported)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "wire/descriptor.h"
#include "plugins/vst3/official/component_id.h"
#include "processor_bench.h"

namespace {

using namespace orvane;
using bench::BlockEvents;
using bench::kBlockFrames;
using bench::median;

constexpr int kRounds = 7;

double run(bench::Subject& s, int blocks, bool with_events) {
  return bench::time_blocks(s, blocks, with_events ? BlockEvents::ParamsAndNotes : BlockEvents::None);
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
  vst3_info.plugin.id = vst3_test::component_id(0);  // the gain
  PluginInfo lv2_info;
  lv2_info.plugin.format = Format::Lv2;
  lv2_info.plugin.path = std::string(ORVANE_TEST_PLUGIN_DIR) + "/lv2/orvane-processing.lv2";
  lv2_info.plugin.id = "http://orvane.test/lv2/processing#gain";
  bench::Subject mock = bench::make_subject(mock_info, 0);
  bench::Subject clap = bench::make_subject(clap_info, 1);
  bench::Subject vst3 = bench::make_subject(vst3_info, 1);
  bench::Subject lv2 = bench::make_subject(lv2_info, 4);

  std::printf("per-block cost at %u frames, median of %d rounds of %d blocks\n", kBlockFrames, kRounds,
              blocks);
  for (const bool with_events : {false, true}) {
    std::vector<double> mock_ns, clap_ns, vst3_ns, lv2_ns, added, lv2_added;
    (void)run(mock, blocks / 10, with_events);  // warm up
    (void)run(clap, blocks / 10, with_events);
    (void)run(vst3, blocks / 10, with_events);
    (void)run(lv2, blocks / 10, with_events);
    for (int r = 0; r < kRounds; ++r) {
      // Interleaved so all of them see the same machine load.
      const double m = run(mock, blocks, with_events);
      const double c = run(clap, blocks, with_events);
      const double v = run(vst3, blocks, with_events);
      const double l = run(lv2, blocks, with_events);
      mock_ns.push_back(m);
      clap_ns.push_back(c);
      vst3_ns.push_back(v);
      lv2_ns.push_back(l);
      added.push_back(v - m);
      lv2_added.push_back(l - m);
    }
    const double overhead = median(added);
    const double lv2_overhead = median(lv2_added);
    std::printf(
        "%-26s mock %7.1f ns  clap %7.1f ns  vst3 %7.1f ns  lv2 %7.1f ns\n"
        "%-26s vst3 adapter adds %7.1f ns (target <= 1000 ns: %s)  "
        "lv2 adapter adds %7.1f ns (target <= 1000 ns: %s)\n",
        with_events ? "4 params + 4 notes:" : "no events:", median(mock_ns), median(clap_ns),
        median(vst3_ns), median(lv2_ns), "", overhead, overhead <= 1000.0 ? "met" : "MISSED",
        lv2_overhead, lv2_overhead <= 1000.0 ? "met" : "MISSED");
  }
  return 0;
}
