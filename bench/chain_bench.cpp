// A channel strip as an audio application runs it through the application library:
// chains of 1, 4 and 16 Mock Gain instances in one helper, processed in series (each
// instance's output is the next one's input), one cycle every 1.33 ms (64 frames at
// 48 kHz), in both wait modes, beside a raw two-process futex ping-pong measured in
// the same run.
//
//   chain_bench [cycles] [--no-realtime] [--sweep] [--spins APP/WORKER[/HANDOFF] ...]
//
// Each mode runs twice: with every spin 0 (every wait sleeps at once) and with the
// defaults (the library's completion spin, the workers' spin of that mode, the
// library's hand-off). --sweep runs more settings to choose the defaults from; --spins
// runs only the settings given (microseconds, the worker's for both modes, the
// hand-off 0 unless given). The application's audio thread runs at
// the workers' real-time priority, as an audio application's does (the raw ping-pong
// inherits it); --no-realtime leaves it an ordinary thread, which spinning workers then
// keep from running on a machine without spare cores.
//
// Per chain length: cycle p50 and p99 in microseconds, the cost of each hop after the
// first ((p50 of 16 - p50 of 1) / 15) against the futex floor, and the CPU time per
// second of wall time of the helper (all its threads) and of this process, from
// /proc/<pid>/task/*/schedstat, beside the helper's idle CPU with the same instances.

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bridge/audio_pool.h"
#include "floors.h"
#include "wire/descriptor.h"
#include "orvane/session.h"

namespace {

using namespace orvane;
using namespace orvane::bench;

constexpr std::int64_t kPeriodNs = 1'333'333;  // 64 frames at 48 kHz
constexpr std::uint32_t kFrames = 64;
constexpr int kLongestChain = 16;

// CPU time of every thread of `pid` so far, in nanoseconds.
std::int64_t cpu_ns(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::int64_t total = 0;
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
    std::int64_t running = 0;
    if (stat >> running) total += running;
  }
  closedir(dir);
  return total;
}

void sleep_until_ns(std::int64_t when) {
  const timespec at{static_cast<time_t>(when / 1'000'000'000), static_cast<long>(when % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

struct ChainFigures {
  Figures cycle;
  double helper_cpu;  // share of one core
  double app_cpu;
};

struct RunFigures {
  ChainFigures chains[3];  // 1, 4, 16
  double helper_idle_cpu;
};

constexpr int kChains[3] = {1, 4, 16};

RunFigures run(const std::string& helper, app::WaitMode mode, std::chrono::microseconds app_spin,
               std::chrono::microseconds worker_spin, std::chrono::microseconds handoff,
               std::size_t cycles) {
  app::SessionOptions options{
      .helper = helper, .mode = mode, .completion_spin = app_spin, .handoff = handoff};
  options.environment.push_back(std::string(bridge::Pool::kSpinVariable) + "=" +
                                std::to_string(worker_spin.count()));
  auto session = app::Session::start(std::move(options));
  if (!session) die(session.error().chain());
  std::vector<app::Instance> chain;
  for (int k = 0; k < kLongestChain; ++k) {
    auto instance = session->open(infos()[0]);
    if (!instance) die(instance.error().chain());
    // Gain 0.5 is unity: the signal passes the whole chain unchanged.
    if (!instance->set_value(0, 0.5) || !instance->prepare(48000, kFrames, 16)) die("prepare");
    chain.push_back(std::move(*instance));
  }
  const pid_t pid = session->pid();
  const std::vector<float> input(kFrames, 0.25f);

  RunFigures figures{};
  {
    const std::int64_t wall = now_ns();
    const std::int64_t cpu = cpu_ns(pid);
    sleep_until_ns(wall + 500'000'000);
    figures.helper_idle_cpu =
        static_cast<double>(cpu_ns(pid) - cpu) / static_cast<double>(now_ns() - wall);
  }

  for (int c = 0; c < 3; ++c) {
    const int length = kChains[c];
    std::vector<std::int64_t> samples;
    samples.reserve(cycles);
    const std::size_t warm_up = 100;
    std::int64_t next = now_ns();
    std::int64_t helper_cpu = 0;
    std::int64_t app_cpu = 0;
    std::int64_t wall = 0;
    for (std::size_t i = 0; i < cycles + warm_up; ++i) {
      if (i == warm_up) {
        helper_cpu = cpu_ns(pid);
        app_cpu = cpu_ns(getpid());
        wall = now_ns();
      }
      sleep_until_ns(next);
      const std::int64_t start = now_ns();
      std::span<const float> left = input;
      std::span<const float> right = input;
      for (int k = 0; k < length; ++k) {
        auto out = chain[k].process({.frames = kFrames, .left = left, .right = right});
        if (!out) die(out.error().chain());
        left = out->left;
        right = out->right;
      }
      const std::int64_t end = now_ns();
      if (left[kFrames - 1] != 0.25f) die("the chain changed the signal");
      if (i >= warm_up) samples.push_back(end - start);
      next = std::max(next + kPeriodNs, end);
    }
    const double seconds = static_cast<double>(now_ns() - wall);
    figures.chains[c] = ChainFigures{percentiles(samples),
                                     static_cast<double>(cpu_ns(pid) - helper_cpu) / seconds,
                                     static_cast<double>(cpu_ns(getpid()) - app_cpu) / seconds};
  }
  return figures;
}

void report(const char* mode, std::chrono::microseconds app_spin,
            std::chrono::microseconds worker_spin, std::chrono::microseconds handoff,
            const RunFigures& f, const Figures& floor) {
  const double hop = (f.chains[2].cycle.p50_us - f.chains[0].cycle.p50_us) / 15.0;
  for (int c = 0; c < 3; ++c) {
    const ChainFigures& chain = f.chains[c];
    const std::string spins = std::to_string(app_spin.count()) + "/" +
                              std::to_string(worker_spin.count()) + "/" +
                              std::to_string(handoff.count());
    std::printf("%-6s %11s %5d %9.1f %9.1f", mode, spins.c_str(), kChains[c], chain.cycle.p50_us,
                chain.cycle.p99_us);
    if (c == 2) {
      std::printf(" %8.2f %8.2f", hop, hop / floor.p50_us);
    } else {
      std::printf(" %8s %8s", "", "");
    }
    std::printf(" %8.1f%% %7.1f%% %7.1f%%\n", 100.0 * chain.helper_cpu,
                100.0 * (chain.helper_cpu - f.helper_idle_cpu), 100.0 * chain.app_cpu);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t cycles = 1500;
  bool realtime = true;
  bool sweep = false;
  struct Given {
    int app_us = 0;
    int worker_us = 0;
    int handoff_us = 0;
  };
  std::vector<Given> given;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--spins" && i + 1 < argc) {
      Given g;
      if (std::sscanf(argv[++i], "%d/%d/%d", &g.app_us, &g.worker_us, &g.handoff_us) < 2) {
        die("--spins APP/WORKER[/HANDOFF]");
      }
      given.push_back(g);
    } else if (arg == "--no-realtime") {
      realtime = false;
    } else if (arg == "--sweep") {
      sweep = true;
    } else {
      cycles = std::max<std::size_t>(std::strtoul(argv[i], nullptr, 10), 200);
    }
  }
  if (realtime) {
    sched_param param{};
    param.sched_priority = 40;  // the workers' priority
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  }
  const std::string helper =
      (std::filesystem::canonical("/proc/self/exe").parent_path() / "orvane-plugin-host").string();

  using us = std::chrono::microseconds;
  struct Setting {
    us app;
    us worker_native;
    us worker_socket;
    us handoff;
  };
  std::vector<Setting> settings = {
      {us(0), us(0), us(0), us(0)},
      {app::kDefaultCompletionSpin, bridge::Pool::kDefaultNativeSpin,
       bridge::Pool::kDefaultSocketSpin, app::kDefaultHandoff},
  };
  if (!given.empty()) {
    settings.clear();
    for (const Given& g : given) {
      settings.push_back({us(g.app_us), us(g.worker_us), us(g.worker_us), us(g.handoff_us)});
    }
  }
  if (sweep) {
    for (int app_us : {10, 25, 100}) {
      for (int worker_us : {0, 10, 25, 50, 100}) {
        settings.push_back({us(app_us), us(worker_us), us(worker_us), app::kDefaultHandoff});
      }
    }
    for (int handoff_us : {0, 2, 10, 20}) {
      settings.push_back({app::kDefaultCompletionSpin, bridge::Pool::kDefaultNativeSpin,
                          bridge::Pool::kDefaultSocketSpin, us(handoff_us)});
    }
  }

  const Figures floor = raw_futex_ping_pong(20'000);
  std::printf("raw futex ping-pong, two processes: p50 %.2f us, p99 %.2f us\n", floor.p50_us,
              floor.p99_us);
  std::printf("chains of Mock Gain in series, one cycle every 1.33 ms, %zu cycles each\n", cycles);
  std::printf("spins: application completion wait / helper worker / application hand-off,\n"
              "in us; per-hop cost is "
              "(p50 of 16 - p50 of 1) / 15; CPU in share of one core (extra: above idle)\n\n");
  std::printf("%-6s %11s %5s %9s %9s %8s %8s %9s %8s %8s\n", "mode", "spins", "chain", "p50 us",
              "p99 us", "hop us", "hop/ftx", "helper", "extra", "app");
  for (const app::WaitMode mode : {app::WaitMode::Native, app::WaitMode::Socket}) {
    const bool native = mode == app::WaitMode::Native;
    for (const Setting& s : settings) {
      const us worker = native ? s.worker_native : s.worker_socket;
      const RunFigures f = run(helper, mode, s.app, worker, s.handoff, cycles);
      report(native ? "native" : "socket", s.app, worker, s.handoff, f, floor);
    }
    std::printf("\n");
  }
  std::printf("targets: hop/ftx <= 0.25 in a 16-hop chain in both modes; a single hop no slower\n"
              "than with spins 0; helper extra CPU < 5%% (native), < 15%% (socket)\n");
  return 0;
}
