// Control-link figures of a hosted helper:
//  1. the round trip of a Value request for an open mock (command written to response
//     read), p50 and p99, beside a raw two-process loopback TCP ping-pong of a message
//     of about the same size in the same run;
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

  std::vector<std::int64_t> samples;
  samples.reserve(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    const std::int64_t began = bench::now_ns();
    if (!answered(helper->request(1 + i % 100, rq::Value{0}))) return 1;
    samples.push_back(bench::now_ns() - began);
  }
  const auto value = bench::percentiles(samples);
  // {"instance":42,"request":{"Value":{"id":0}}} is 44 bytes, {"Value":0.5} 13: a
  // 40-byte message each way is the raw equivalent.
  const auto raw = bench::raw_tcp_ping_pong(kRounds, 40);
  std::printf("Value round trip (100 open mocks): p50 %.1f us, p99 %.1f us\n", value.p50_us,
              value.p99_us);
  std::printf("raw loopback TCP ping-pong:        p50 %.1f us, p99 %.1f us\n", raw.p50_us,
              raw.p99_us);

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
