// A hosted session on the built-in mock, the way an audio application runs one: scan
// the mock path, start the helper, open Mock Gain, set its gain, process one second of
// a test tone in 64-frame blocks, and print what was heard.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "wire/descriptor.h"
#include "orvane/session.h"

namespace {

using namespace orvane;

constexpr double kSampleRate = 48000.0;
constexpr std::uint32_t kFrames = 64;

int fail_with(const std::string& what) {
  std::fprintf(stderr, "demo: %s\n", what.c_str());
  return 1;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe");
  const std::string helper_path =
      argc > 1 ? argv[1] : (self.parent_path() / "orvane-plugin-host").string();

  // What the helper finds at the mock path: Mock Gain first.
  auto plugins = app::scan(helper_path, std::string(kMockPath));
  if (!plugins) return fail_with(plugins.error().chain());

  // Workers sleep on a shared futex word; WaitMode::Socket would use wake bytes.
  auto session = app::Session::start({.helper = helper_path, .mode = app::WaitMode::Native});
  if (!session) return fail_with(session.error().chain());
  auto gain = session->open(plugins->front());
  if (!gain) return fail_with(gain.error().chain());
  if (auto set = gain->set_value(0, 0.25); !set) return fail_with(set.error().chain());
  auto text = gain->format_value(0, 0.25);
  if (!text) return fail_with(text.error().chain());
  if (auto prepared = gain->prepare(kSampleRate, kFrames); !prepared) {
    return fail_with(prepared.error().chain());
  }

  // One second of a 440 Hz tone at half scale.
  const auto blocks = static_cast<std::uint32_t>(kSampleRate) / kFrames;
  double phase = 0.0;
  double in_energy = 0.0;
  double out_energy = 0.0;
  std::vector<double> round_trips_us;
  round_trips_us.reserve(blocks);
  std::vector<float> tone(kFrames);
  for (std::uint32_t block = 0; block < blocks; ++block) {
    for (float& sample : tone) {
      sample = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * phase));
      phase += 440.0 / kSampleRate;
      phase -= std::floor(phase);
      in_energy += static_cast<double>(sample) * sample;
    }
    const auto began = app::Clock::now();
    auto out = gain->process({.frames = kFrames, .left = tone, .right = tone});
    if (!out) return fail_with(out.error().chain());
    round_trips_us.push_back(
        std::chrono::duration<double, std::micro>(app::Clock::now() - began).count());
    for (float sample : out->left) out_energy += static_cast<double>(sample) * sample;
  }

  const pid_t pid = session->pid();
  const auto mode = session->mode();
  if (auto closed = gain->close(); !closed) return fail_with(closed.error().chain());
  session->shutdown();

  const double gain_heard = std::sqrt(out_energy / in_energy);
  std::printf("Hosted %s in %s (pid %d), %s waits\n", plugins->front().plugin.name.c_str(),
              helper_path.c_str(), static_cast<int>(pid),
              mode == app::WaitMode::Native ? "native" : "socket");
  std::printf("  blocks processed: %u of %u frames (%.2f s at %.0f Hz)\n", blocks, kFrames,
              blocks * kFrames / kSampleRate, kSampleRate);
  std::printf("  gain heard:       %.4fx (%.2f dB), gain set 0.25 -> %s\n", gain_heard,
              20.0 * std::log10(gain_heard), text->c_str());
  std::printf("  block round trip: p50 %.1f us, p99 %.1f us, max %.1f us\n",
              percentile(round_trips_us, 0.5), percentile(round_trips_us, 0.99),
              percentile(round_trips_us, 1.0));
  return std::abs(gain_heard - 0.5) < 1e-4 ? 0 : 1;
}
