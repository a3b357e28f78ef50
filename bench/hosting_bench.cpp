// Control-link figures of a hosted helper:
//  1. the round trip of a Value request for an open mock (command written to response
//     read), p50 and p99, beside a raw two-process loopback TCP ping-pong of a message
//     of about the same size in the same run, the two taking turns in slices;
//  2. the CPU time a helper with 100 open mock instances and no editor uses over 10 s
//     of idling, read from /proc (target: under 1% of one core).
// Usage: hosting_bench [path of orvane-plugin-host] [idle seconds]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "floors.h"
#include "wire/descriptor.h"
#include "orvane/audio_transport.h"
#include "orvane/helper_process.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;
namespace rq = bridge::request;

constexpr int kRounds = 20000;

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool answered(const Result<bridge::Response>& response) {
  return response && !std::holds_alternative<bridge::response::Error>(*response);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string helper_path =
      argc > 1 ? argv[1]
               : (std::filesystem::canonical("/proc/self/exe").parent_path() / "orvane-plugin-host")
                     .string();
  const int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 10;

  app::LaunchOptions options;
  options.executable = helper_path;
  options.token = app::random_token().value_or("bench");
  auto helper = app::HelperProcess::launch(options);
  if (!helper) {
    std::fprintf(stderr, "%s\n", helper.error().chain().c_str());
    return 1;
  }
  auto dispatch =
      app::Dispatch::create(app::unique_shm_path("bench-dispatch"), app::WaitMode::Native);
  if (!dispatch || !answered(helper->request(0, rq::Initialize{dispatch->path()}))) return 1;
  for (std::uint32_t instance = 1; instance <= 100; ++instance) {
    if (!answered(helper->request(instance, rq::Open{infos()[0]}))) return 1;
  }

  // The two exchanges take turns in slices, so a change in the machine's load during
  // the run weighs on both alike; the ratio of the medians is the figure.
  constexpr int kSlices = 10;
  std::vector<std::int64_t> samples;
  samples.reserve(kRounds);
  std::vector<double> slice_ratios;
  double raw_p50_sum = 0, raw_p99_sum = 0;
  for (int slice = 0; slice < kSlices; ++slice) {
    std::vector<std::int64_t> slice_samples;
    for (int i = 0; i < kRounds / kSlices; ++i) {
      const std::int64_t began = bench::now_ns();
      if (!answered(helper->request(1 + i % 100, rq::Value{0}))) return 1;
      slice_samples.push_back(bench::now_ns() - began);
    }
    samples.insert(samples.end(), slice_samples.begin(), slice_samples.end());
    // {"instance":42,"request":{"Value":{"id":0}}} is 44 bytes, {"Value":0.5} 13: a
    // 40-byte message each way is the raw equivalent.
    const auto raw = bench::raw_tcp_ping_pong(kRounds / kSlices, 40);
    raw_p50_sum += raw.p50_us;
    raw_p99_sum += raw.p99_us;
    slice_ratios.push_back(bench::percentiles(slice_samples).p50_us / raw.p50_us);
  }
  const auto value = bench::percentiles(samples);
  std::sort(slice_ratios.begin(), slice_ratios.end());
  std::printf("Value round trip (100 open mocks): p50 %.1f us, p99 %.1f us\n", value.p50_us,
              value.p99_us);
  std::printf("raw loopback TCP ping-pong:        p50 %.1f us, p99 %.1f us (mean of slices)\n",
              raw_p50_sum / kSlices, raw_p99_sum / kSlices);
  std::printf("Value p50 / raw p50, median of %d interleaved slices: %.2fx (target <= 1.15x)\n",
              kSlices, slice_ratios[kSlices / 2]);

  const double before = cpu_seconds(helper->pid());
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const double used = cpu_seconds(helper->pid()) - before;
  const double percent = 100.0 * used / idle_seconds;
  std::printf(
      "idle CPU with 100 open mocks over %d s: %.3f s = %.2f%% of one core (target < 1%%)\n",
      idle_seconds, used, percent);
  (void)helper->request(0, rq::Shutdown{});
  return 0;
}
