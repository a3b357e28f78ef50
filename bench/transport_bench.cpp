// Round trip of one audio block through the transport, Orvane's side here and the
// helper's worker pool in a forked process, next to this machine's floor: a raw
// two-process futex ping-pong and a raw one-byte ping-pong over loopback TCP.
//
//   transport_bench [blocks] [--realtime]     (default 100000 blocks)
//
// --realtime runs this (Orvane's) side at the workers' real-time priority.
//
// Prints p50 and p99 in microseconds for: the raw futex ping-pong, native waits, the
// raw TCP ping-pong, socket mode, and the cycle of 256 instances queued together
// (one 64-frame block each, two workers) in both modes.

#include <arpa/inet.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bridge/audio_pool.h"
#include "wire/shm.h"
#include "floors.h"
#include "formats/mock/mock.h"
#include "wire/descriptor.h"
#include "orvane/audio_transport.h"
#include "platform/realtime.h"

namespace {

using namespace orvane;
using namespace orvane::bench;

void print(const char* name, Figures f, std::size_t count) {
  std::printf("%-44s p50 %8.2f us   p99 %8.2f us   (%zu)\n", name, f.p50_us, f.p99_us, count);
}

// ---------------------------------------------------------------------------------
// The transport

// The helper's audio side in a child process: the pool with `workers` workers and a
// mock gain processor in every region. Returns the child's pid once it is ready.
pid_t start_helper(const app::Dispatch& dispatch, const std::vector<app::BlockRegion>& regions,
                   unsigned workers, int listener, std::uint16_t port) {
  int ready[2];
  if (pipe(ready) != 0) die("pipe");
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    auto mapping = bridge::open_dispatch(dispatch.path());
    if (!mapping) die(mapping.error().chain());
    auto pool = bridge::Pool::start(std::move(*mapping), connect_loopback(port), workers);
    if (!pool) die(pool.error().chain());
    std::vector<std::unique_ptr<Plugin>> plugins;
    for (std::uint32_t n = 1; n <= regions.size(); ++n) {
      auto plugin = mock::open(infos()[0]);
      auto shm = bridge::Shm::open(regions[n - 1].path());
      if (!shm) die(shm.error().chain());
      auto installed = (*pool)->install(n, std::move(*shm), *(*plugin)->processor(48000, 64), 16);
      if (!installed) die(installed.error().chain());
      plugins.push_back(std::move(*plugin));
    }
    const char byte = 1;
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char byte;
  if (read(ready[0], &byte, 1) != 1) die("the helper process did not start");
  close(ready[0]);
  (void)listener;
  return child;
}

struct TransportFigures {
  Figures round_trip;
  Figures cycle;
};

TransportFigures transport(app::WaitMode mode, std::size_t blocks, std::size_t cycles) {
  constexpr std::uint32_t kInstances = 256;
  auto dispatch = app::Dispatch::create(app::unique_shm_path("bench-dispatch"), mode);
  if (!dispatch) die(dispatch.error().chain());
  std::vector<app::BlockRegion> regions;
  regions.reserve(kInstances);
  for (std::uint32_t n = 1; n <= kInstances; ++n) {
    auto region = app::BlockRegion::create(app::unique_shm_path("bench-block"), 64, 16);
    if (!region) die(region.error().chain());
    region->set_frames(64);
    region->set_inputs(true, false);
    regions.push_back(std::move(*region));
  }
  std::uint16_t port = 0;
  const int listener = listen_loopback(port);
  const pid_t helper = start_helper(*dispatch, regions, 2, listener, port);
  dispatch->attach_audio_socket(accept_one(listener));
  close(listener);

  const auto deadline = [] { return app::Clock::now() + std::chrono::seconds(5); };
  app::BlockRegion& one = regions[0];
  std::vector<std::int64_t> samples;
  samples.reserve(std::max(blocks, cycles));
  for (std::size_t i = 0; i < blocks + 1000; ++i) {  // the first thousand warm up
    const std::int64_t start = now_ns();
    one.begin(bridge::kCommandProcess, true);
    if (!dispatch->submit(1) || !dispatch->wait(one, 1, deadline())) die("block failed");
    if (i >= 1000) samples.push_back(now_ns() - start);
  }
  TransportFigures figures{};
  figures.round_trip = percentiles(samples);

  std::vector<app::Pending> pending;
  for (std::uint32_t n = 1; n <= kInstances; ++n) pending.push_back({&regions[n - 1], n});
  samples.clear();
  for (std::size_t c = 0; c < cycles + 50; ++c) {
    const std::int64_t start = now_ns();
    for (std::uint32_t n = 1; n <= kInstances; ++n) {
      regions[n - 1].begin(bridge::kCommandProcess, true);
      if (!dispatch->queue(n)) die("queue full");
    }
    if (!dispatch->wake(kInstances) || !dispatch->wait(pending, deadline())) die("cycle failed");
    if (c >= 50) samples.push_back(now_ns() - start);
  }
  figures.cycle = percentiles(samples);
  kill(helper, SIGKILL);
  waitpid(helper, nullptr, 0);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t blocks = 100'000;
  bool realtime = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--realtime") {
      realtime = true;
    } else {
      blocks = std::max<std::size_t>(std::strtoul(argv[i], nullptr, 10), 1000);
    }
  }
  const std::size_t cycles = std::max<std::size_t>(blocks / 50, 200);
  // An audio application's own audio thread usually runs at real-time priority too;
  // the raw ping-pong processes inherit it, so the floors stay comparable.
  if (realtime) platform::request_realtime_policy();
  std::printf("one 64-frame block of the mock gain, Orvane side to helper worker and back\n");
  const Figures futex_floor = raw_futex_ping_pong(blocks);
  const TransportFigures native = transport(app::WaitMode::Native, blocks, cycles);
  const Figures tcp_floor = raw_tcp_ping_pong(blocks, 1);
  const TransportFigures socket = transport(app::WaitMode::Socket, blocks, cycles);
  print("raw futex ping-pong, two processes", futex_floor, blocks);
  print("native waits, block round trip", native.round_trip, blocks);
  print("raw one-byte TCP ping-pong, loopback", tcp_floor, blocks);
  print("socket mode, block round trip", socket.round_trip, blocks);
  print("native waits, 256 instances per cycle", native.cycle, cycles);
  print("socket mode, 256 instances per cycle", socket.cycle, cycles);
  std::printf("native p50 / futex floor p50: %.3f\n",
              native.round_trip.p50_us / futex_floor.p50_us);
  std::printf("socket p50 / TCP floor p50:   %.3f\n", socket.round_trip.p50_us / tcp_floor.p50_us);
  return 0;
}
