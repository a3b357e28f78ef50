// Figures of hosts over several helpers:
//  (a) from a crash in a shared helper of 16 mock instances (the crashed block coming
//      back as such) to the survivors' first good block, median of several crashes
//      (target: at most 100 ms);
//  (b) loading a project of 64 instances of Debian's VST2 plug-ins with their states,
//      all in one helper and one helper per plug-in in parallel, beside the same
//      adapters opened and loaded in this process (the floor); targets: per plug-in
//      at most 0.75x all-in-one and at most 1.5x the floor;
//  (c) resident memory of one more helper with its worker threads, reported.
// Usage: sandbox_bench [path of orvane-plugin-host] [VST2 folder]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "floors.h"
#include "formats/open.h"
#include "wire/descriptor.h"
#include "orvane/host.h"

namespace {

using namespace orvane;
namespace fs = std::filesystem;

// The plug-ins of (b), from dpf-plugins-vst and zam-plugins.
constexpr const char* kPlugins[] = {"3BandEQ-vst.so", "MVerb-vst.so",      "Kars-vst.so",
                                    "ZamComp-vst.so", "ZamEQ2-vst.so",     "ZamDelay-vst.so",
                                    "ZamGate-vst.so", "PingPongPan-vst.so"};
constexpr int kProjectInstances = 64;

double ms_since(std::int64_t began) {
  return static_cast<double>(bench::now_ns() - began) / 1e6;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

// VmRSS of a process, in KiB.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

app::Host make_host(const std::string& helper, app::Placement placement) {
  auto host = app::Host::create({.helper = helper,
                                 .placement = placement,
                                 .crash_record = app::unique_shm_path("bench-crash-record")});
  if (!host) {
    std::fprintf(stderr, "%s\n", host.error().chain().c_str());
    std::exit(1);
  }
  return std::move(*host);
}

void crash_to_first_good_block(const std::string& helper) {
  const std::vector<float> in(64, 0.5f);
  const app::ProcessInput plain{.frames = 64, .left = in, .right = in};
  std::vector<double> figures;
  for (int round = 0; round < 7; ++round) {
    app::Host host = make_host(helper, app::Placement::Shared);
    std::vector<app::InstanceId> ids;
    for (int i = 0; i < 16; ++i) {
      auto id = host.open(infos()[0]);
      if (!id || !host.prepare(*id, 48000, 64, 8)) std::exit(1);
      ids.push_back(*id);
    }
    for (auto id : ids) (void)host.process(id, plain, std::chrono::seconds(5));
    const bridge::EventRecord crash[] = {app::param_record(0, 98, 1.0)};
    app::ProcessInput crashing = plain;
    crashing.events = crash;
    (void)host.process(ids[0], crashing, std::chrono::seconds(5));
    if (host.process(ids[0], plain, std::chrono::seconds(5)).health != app::BlockHealth::Crashed) {
      std::fprintf(stderr, "the crash was not seen\n");
      std::exit(1);
    }
    const std::int64_t crashed = bench::now_ns();
    // The application's loop: idle on its main thread, blocks for a survivor.
    for (;;) {
      if (ms_since(crashed) > 10'000) {
        std::fprintf(stderr, "the survivors did not come back\n");
        std::exit(1);
      }
      (void)host.idle();
      if (host.process(ids[1], plain, std::chrono::seconds(5)).health == app::BlockHealth::Done) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    figures.push_back(ms_since(crashed));
    std::remove(host.crash_record().path().c_str());
  }
  std::printf(
      "(a) crash to the survivors' first good block, 16 mocks in one helper: "
      "median %.1f ms (target <= 100 ms)\n",
      median(figures));
}

void project_load(const std::string& helper, const fs::path& folder) {
  std::vector<PluginInfo> plugins;
  for (const char* name : kPlugins) {
    auto found = app::scan(helper, (folder / name).string());
    if (found && !found->empty()) plugins.push_back(found->front());
  }
  if (plugins.empty()) {
    std::printf("(b) skipped: no VST2 plug-ins in %s (scripts/packages.d/vst2.test.txt)\n",
                folder.c_str());
    return;
  }
  // Every instance with a state saved from a fresh instance of its plug-in.
  std::vector<app::LoadItem> items;
  {
    app::Host donor = make_host(helper, app::Placement::PerPlugin);
    std::vector<std::vector<std::uint8_t>> states;
    for (const auto& info : plugins) {
      auto id = donor.open(info);
      auto state = id ? donor.save_state(*id) : fail("not opened");
      states.push_back(state ? *state : std::vector<std::uint8_t>{});
    }
    for (int i = 0; i < kProjectInstances; ++i) {
      const std::size_t k = static_cast<std::size_t>(i) % plugins.size();
      app::LoadItem item{.info = plugins[k], .setup = Setup{48000, 256}};
      if (!states[k].empty()) item.state = states[k];
      items.push_back(std::move(item));
    }
    std::remove(donor.crash_record().path().c_str());
  }

  auto load = [&](app::Placement placement) {
    std::vector<double> figures;
    for (int round = 0; round < 3; ++round) {
      app::Host host = make_host(helper, placement);
      const std::int64_t began = bench::now_ns();
      const auto loaded = host.load(items);
      figures.push_back(ms_since(began));
      for (const auto& result : loaded) {
        if (!result) std::fprintf(stderr, "  %s\n", result.error().chain().c_str());
      }
      std::remove(host.crash_record().path().c_str());
    }
    return median(figures);
  };
  const double shared = load(app::Placement::Shared);
  const double per_plugin = load(app::Placement::PerPlugin);

  std::vector<double> floors;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<Plugin>> opened;
    const std::int64_t began = bench::now_ns();
    for (const auto& item : items) {
      auto plugin = orvane::open(item.info);
      if (!plugin) continue;
      if (item.state) (void)(*plugin)->load_state(*item.state);
      (void)(*plugin)->processor(item.setup->sample_rate, item.setup->max_frames);
      opened.push_back(std::move(*plugin));
    }
    floors.push_back(ms_since(began));
  }
  const double floor = median(floors);
  std::printf("(b) project load, %d instances of %zu VST2 plug-ins with states:\n",
              kProjectInstances, plugins.size());
  std::printf("    all in one helper      %8.1f ms\n", shared);
  std::printf(
      "    one helper per plug-in %8.1f ms = %.2fx all-in-one (target <= 0.75x), "
      "%.2fx the floor (target <= 1.5x)\n",
      per_plugin, per_plugin / shared, per_plugin / floor);
  std::printf("    in this process (floor)%8.1f ms\n", floor);
}

void memory_per_helper(const std::string& helper) {
  constexpr int kHelpers = 8;
  app::Host host = make_host(helper, app::Placement::PerInstance);
  std::vector<long> resident;
  for (int i = 0; i < kHelpers; ++i) {
    auto id = host.open(infos()[0]);
    if (!id || !host.prepare(*id, 48000, 256)) std::exit(1);
    resident.push_back(resident_kib(host.helper_pid(*id)));
  }
  long total = 0;
  for (long kib : resident) total += kib;
  std::printf(
      "(c) resident memory per extra helper (workers running, one mock): "
      "%.1f MiB on average over %d helpers (min %.1f, max %.1f)\n",
      static_cast<double>(total) / kHelpers / 1024.0, kHelpers,
      static_cast<double>(*std::min_element(resident.begin(), resident.end())) / 1024.0,
      static_cast<double>(*std::max_element(resident.begin(), resident.end())) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string helper =
      argc > 1 ? argv[1]
               : (fs::canonical("/proc/self/exe").parent_path() / "orvane-plugin-host").string();
  const fs::path folder = argc > 2 ? fs::path(argv[2]) : fs::path("/usr/lib/vst");
  crash_to_first_good_block(helper);
  project_load(helper, folder);
  memory_per_helper(helper);
  return 0;
}
