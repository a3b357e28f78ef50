// Per-block cost of the CLAP processor around a trivial gain plug-in, next to the
// mock gain processor in the same run, at 64 frames of stereo audio:
//   - no events in the block;
//   - four parameter events and a main-thread change per block (the queue, the
//     range table and the plug-in's own parameter handling).
// The CLAP figure includes the plug-in's own gain loop, which is the same work the
// mock does; the difference is what the adapter adds (target: at most 2 us per block).
//
//   clap_bench [blocks per round]   (default 200000; 7 rounds, median reported)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "wire/descriptor.h"
#include "processor_bench.h"

namespace {

using namespace orvane;
using bench::BlockEvents;
using bench::kBlockFrames;
using bench::median;

constexpr int kRounds = 7;

double run(bench::Subject& s, int blocks, bool with_events) {
  return bench::time_blocks(s, blocks, with_events ? BlockEvents::Params : BlockEvents::None);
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
  bench::Subject mock = bench::make_subject(mock_info, 0);
  bench::Subject clap = bench::make_subject(clap_info, 1);

  std::printf("per-block cost at %u frames, median of %d rounds of %d blocks\n", kBlockFrames, kRounds,
              blocks);
  for (const bool with_events : {false, true}) {
    std::vector<double> mock_ns, clap_ns, added;
    (void)run(mock, blocks / 10, with_events);  // warm up
    (void)run(clap, blocks / 10, with_events);
    for (int r = 0; r < kRounds; ++r) {
      // Interleaved so both see the same machine load.
      const double m = run(mock, blocks, with_events);
      const double c = run(clap, blocks, with_events);
      mock_ns.push_back(m);
      clap_ns.push_back(c);
      added.push_back(c - m);
    }
    const double overhead = median(added);
    std::printf(
        "%-28s mock %7.1f ns  clap %7.1f ns  adapter adds %7.1f ns  (target <= 2000 ns: %s)\n",
        with_events ? "4 param events + changes:" : "no events:", median(mock_ns), median(clap_ns),
        overhead, overhead <= 2000.0 ? "met" : "MISSED");
  }
  return 0;
}
