// A hosted session on the built-in mock, the way an audio application runs one:
// start the helper, open Mock Gain, process one second of a test tone in 64-frame
// blocks through shared memory, and print what was heard.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "lib/descriptor.h"
#include "orvane/audio_transport.h"
#include "orvane/helper_process.h"

namespace {

using namespace orvane;
namespace rq = bridge::request;

constexpr double kSampleRate = 48000.0;
constexpr std::uint32_t kFrames = 64;
constexpr std::uint32_t kInstance = 1;

int fail_with(const std::string& what) {
  std::fprintf(stderr, "demo: %s\n", what.c_str());
  return 1;
}

bool ok(const Result<bridge::Response>& response, std::string& error) {
  if (!response) {
    error = response.error().chain();
    return false;
  }
  if (const auto* failure = std::get_if<bridge::response::Error>(&*response)) {
    error = failure->message;
    return false;
  }
  return true;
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

  auto token = app::random_token();
  if (!token) return fail_with(token.error().chain());
  app::LaunchOptions options;
  options.executable = helper_path;
  options.token = *token;
  auto helper = app::HelperProcess::launch(options);
  if (!helper) return fail_with(helper.error().chain());

  // Workers sleep on a shared futex word; WaitMode::Socket would use wake bytes.
  const auto mode = app::WaitMode::Native;
  auto dispatch = app::Dispatch::create(app::unique_shm_path("demo-dispatch"), mode);
  if (!dispatch) return fail_with(dispatch.error().chain());
  dispatch->attach_audio_socket(::dup(helper->audio_fd()));
  auto region = app::BlockRegion::create(app::unique_shm_path("demo-block"), kFrames, 64);
  if (!region) return fail_with(region.error().chain());

  std::string error;
  const auto gain = infos()[0];
  if (!ok(helper->request(0, rq::Initialize{dispatch->path()}), error) ||
      !ok(helper->request(kInstance, rq::Open{gain}), error) ||
      !ok(helper->request(kInstance, rq::SetValue{0, 0.25}), error) ||
      !ok(helper->request(kInstance, rq::Processor{{kSampleRate, kFrames}, region->path(), 64}),
          error)) {
    return fail_with(error);
  }

  // One second of a 440 Hz tone at half scale.
  const auto blocks = static_cast<std::uint32_t>(kSampleRate) / kFrames;
  double phase = 0.0;
  double in_energy = 0.0;
  double out_energy = 0.0;
  std::vector<double> round_trips_us;
  round_trips_us.reserve(blocks);
  auto in_l = region->channel(bridge::BlockChannel::MainInLeft);
  auto in_r = region->channel(bridge::BlockChannel::MainInRight);
  auto out_l = region->channel(bridge::BlockChannel::OutLeft);
  region->set_frames(kFrames);
  region->set_inputs(true, false);
  for (std::uint32_t block = 0; block < blocks; ++block) {
    for (std::uint32_t i = 0; i < kFrames; ++i) {
      const auto sample = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * phase));
      phase += 440.0 / kSampleRate;
      phase -= std::floor(phase);
      in_l[i] = sample;
      in_r[i] = sample;
      in_energy += static_cast<double>(sample) * sample;
    }
    const auto began = app::Clock::now();
    region->begin(bridge::kCommandProcess, true);
    if (auto queued = dispatch->submit(kInstance); !queued) {
      return fail_with(queued.error().chain());
    }
    if (auto done = dispatch->wait(*region, kInstance, began + std::chrono::seconds(5)); !done) {
      return fail_with(done.error().chain());
    }
    round_trips_us.push_back(
        std::chrono::duration<double, std::micro>(app::Clock::now() - began).count());
    for (std::uint32_t i = 0; i < kFrames; ++i) out_energy += static_cast<double>(out_l[i]) * out_l[i];
  }

  (void)helper->request(kInstance, rq::Close{});
  (void)helper->request(0, rq::Shutdown{});
  const auto status = helper->wait_exit(std::chrono::seconds(5));

  const double gain_heard = std::sqrt(out_energy / in_energy);
  std::printf("Hosted Mock Gain in %s (pid %d), %s waits\n", helper_path.c_str(),
              static_cast<int>(helper->pid()), mode == app::WaitMode::Native ? "native" : "socket");
  std::printf("  blocks processed: %u of %u frames (%.2f s at %.0f Hz)\n", blocks, kFrames,
              blocks * kFrames / kSampleRate, kSampleRate);
  std::printf("  gain heard:       %.4fx (%.2f dB), gain set 0.25 -> 0.50x\n", gain_heard,
              20.0 * std::log10(gain_heard));
  std::printf("  block round trip: p50 %.1f us, p99 %.1f us, max %.1f us\n",
              percentile(round_trips_us, 0.5), percentile(round_trips_us, 0.99),
              percentile(round_trips_us, 1.0));
  std::printf("  helper exit:      %s\n",
              status ? std::to_string(*status).c_str() : status.error().chain().c_str());
  return status && *status == 0 && std::abs(gain_heard - 0.5) < 1e-4 ? 0 : 1;
}
