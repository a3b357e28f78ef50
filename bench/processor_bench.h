#pragma once
// What the per-block benchmarks of the format adapters share: a plug-in opened with
// its processor, timed blocks of stereo audio at 64 frames, and the median of rounds.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "formats/open.h"

namespace orvane::bench {

inline constexpr std::uint32_t kBlockFrames = 64;

/// A plug-in, its processor and the id of its gain parameter.
struct Subject {
  std::unique_ptr<Plugin> plugin;
  std::unique_ptr<Processor> processor;
  std::uint32_t gain_id;
};

/// Opens `info` with a processor at 48 kHz; ends the program when it cannot.
inline Subject make_subject(const PluginInfo& info, std::uint32_t gain_id) {
  auto plugin = open(info);
  if (!plugin) {
    std::fprintf(stderr, "open %s: %s\n", info.plugin.id.c_str(), plugin.error().chain().c_str());
    std::exit(1);
  }
  auto processor = (*plugin)->processor(48000.0, kBlockFrames);
  if (!processor) {
    std::fprintf(stderr, "processor: %s\n", processor.error().chain().c_str());
    std::exit(1);
  }
  return {std::move(*plugin), std::move(*processor), gain_id};
}

/// What each timed block carries.
enum class BlockEvents {
  None,
  Params,          // four parameter events, and a main-thread change every 64 blocks
  ParamsAndNotes,  // the same and four notes
};

/// Nanoseconds per block over `blocks` blocks. The main-thread change sets the gain
/// before its block and reads the value back after it.
inline double time_blocks(Subject& s, int blocks, BlockEvents kind) {
  using Clock = std::chrono::steady_clock;
  constexpr std::uint32_t n = kBlockFrames;
  std::vector<float> in_l(n, 0.5f), in_r(n, -0.5f), out_l(n), out_r(n);
  std::vector<Event> out_storage(64);
  EventList out_events(out_storage.data(), 64);
  std::vector<Event> events;
  const bool with_events = kind != BlockEvents::None;
  if (with_events) {
    for (std::uint32_t t : {0u, 16u, 32u, 48u}) {
      events.push_back(Event::param_value(t, s.gain_id, 0.25));
      if (kind == BlockEvents::ParamsAndNotes) {
        events.push_back(Event::note_on(t, 0, static_cast<std::uint8_t>(60 + t / 16), 0.8f));
      }
    }
  }
  ProcessBlock block;
  block.input_left = in_l;
  block.input_right = in_r;
  block.output_left = out_l;
  block.output_right = out_r;
  block.events = events;
  block.out_events = &out_events;
  block.frames = n;
  block.transport = {false, 0.0, 0.0, 120.0, 0.0, 4, 4, true, false};
  const auto start = Clock::now();
  for (int i = 0; i < blocks; ++i) {
    // The worker zero-fills the outputs and clears the output list before each block.
    std::fill(out_l.begin(), out_l.end(), 0.0f);
    std::fill(out_r.begin(), out_r.end(), 0.0f);
    out_events.clear();
    const bool change = with_events && (i & 63) == 0;
    if (change) s.plugin->set_value(s.gain_id, 0.25);
    s.processor->process(block);
    if (change) (void)s.plugin->value(s.gain_id);
  }
  const auto elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  return elapsed / blocks;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace orvane::bench
