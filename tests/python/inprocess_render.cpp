// Runs a plug-in's adapter in this process through the core library, the way a helper
// worker runs it, over raw planar float32 audio: the reference the Python package's
// output is compared with, and the floor its benchmark is measured against.
//
//   inprocess_render <plug-in path> <plug-in id> <rate> <block> <in.f32> <out.f32>
//                    [--realtime] [id=value ...]
//
// in.f32 holds the left channel, then the right one; out.f32 gets the same layout.
// --realtime runs the loop at the real-time priority a helper's workers ask for, so a
// benchmark compares like with like. Prints the seconds the block loop took.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "formats/open.h"
#include "platform/realtime.h"

using namespace orvane;

namespace {

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "inprocess_render: %s\n", message.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) die("usage: <path> <id> <rate> <block> <in.f32> <out.f32> [id=value ...]");
  const std::string path = argv[1];
  const std::string id = argv[2];
  const double rate = std::atof(argv[3]);
  const auto block = static_cast<std::uint32_t>(std::atoi(argv[4]));

  std::ifstream in(argv[5], std::ios::binary | std::ios::ate);
  std::vector<float> input(static_cast<std::size_t>(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(input.data()), static_cast<std::streamsize>(input.size() * 4));
  const std::size_t frames = input.size() / 2;

  auto found = scan(path);
  if (!found) die(found.error().chain());
  const PluginInfo* info = nullptr;
  for (const auto& candidate : *found) {
    if (candidate.plugin.id == id) info = &candidate;
  }
  if (info == nullptr) die("no plug-in " + id + " in " + path);
  auto plugin = open(*info);
  if (!plugin) die(plugin.error().chain());
  const bool realtime = argc > 7 && std::string(argv[7]) == "--realtime";
  for (int i = realtime ? 8 : 7; i < argc; ++i) {
    const std::string setting = argv[i];
    const auto equals = setting.find('=');
    (*plugin)->set_value(static_cast<std::uint32_t>(std::stoul(setting.substr(0, equals))),
                         std::stod(setting.substr(equals + 1)));
  }
  auto processor = (*plugin)->processor(rate, block);
  if (!processor) die(processor.error().chain());

  // What a worker does around every block: its float control, a zeroed output, and the
  // transport the Python package sends (stopped at 120 beats per minute).
  if (realtime) platform::request_realtime_policy();
  const auto control = platform::FloatControl::with_flush_to_zero();
  std::vector<float> output(input.size());
  std::vector<float> out_left(block), out_right(block);
  Event storage[512];
  EventList out_events(storage, 512);
  const auto began = std::chrono::steady_clock::now();
  for (std::size_t position = 0; position < frames; position += block) {
    const std::size_t n = std::min<std::size_t>(block, frames - position);
    std::fill(out_left.begin(), out_left.end(), 0.0f);
    std::fill(out_right.begin(), out_right.end(), 0.0f);
    out_events.clear();
    ProcessBlock b;
    b.transport = Transport{false, 0, 0, 120, static_cast<double>(position) / rate * 2.0, 4, 4,
                            false, false};
    b.frames = static_cast<std::uint32_t>(n);
    b.input_left = std::span<const float>(input.data() + position, n);
    b.input_right = std::span<const float>(input.data() + frames + position, n);
    b.output_left = std::span(out_left.data(), n);
    b.output_right = std::span(out_right.data(), n);
    b.out_events = &out_events;
    control.apply();
    (*processor)->process(b);
    std::copy_n(out_left.begin(), n, output.begin() + static_cast<std::ptrdiff_t>(position));
    std::copy_n(out_right.begin(), n,
                output.begin() + static_cast<std::ptrdiff_t>(frames + position));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::ofstream out(argv[6], std::ios::binary);
  out.write(reinterpret_cast<const char*>(output.data()),
            static_cast<std::streamsize>(output.size() * sizeof(float)));
  std::printf("%.6f\n", seconds);
  return out ? 0 : 1;
}
