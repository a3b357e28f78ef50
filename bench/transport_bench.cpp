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
#include "bridge/shm.h"
#include "formats/mock/mock.h"
#include "lib/descriptor.h"
#include "orvane/audio_transport.h"
#include "platform/realtime.h"

namespace {

using namespace orvane;

std::int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

struct Figures {
  double p50_us;
  double p99_us;
};

Figures percentiles(std::vector<std::int64_t>& samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))] / 1000.0;
  };
  return {at(0.50), at(0.99)};
}

void print(const char* name, Figures f, std::size_t count) {
  std::printf("%-44s p50 %8.2f us   p99 %8.2f us   (%zu)\n", name, f.p50_us, f.p99_us, count);
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "transport_bench: %s\n", what.c_str());
  std::exit(1);
}

// ---------------------------------------------------------------------------------
// Floors

long futex(std::uint32_t* word, int op, std::uint32_t value) {
  return syscall(SYS_futex, word, op, value, nullptr, nullptr, 0);
}

Figures raw_futex_ping_pong(std::size_t rounds) {
  void* memory = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  auto* ping = static_cast<std::uint32_t*>(memory);
  auto* pong = ping + 16;  // another cache line
  const pid_t child = fork();
  if (child == 0) {
    for (std::uint32_t i = 1;; ++i) {
      while (std::atomic_ref<std::uint32_t>(*ping).load(std::memory_order_acquire) != i) {
        futex(ping, FUTEX_WAIT, i - 1);
      }
      std::atomic_ref<std::uint32_t>(*pong).store(i, std::memory_order_release);
      futex(pong, FUTEX_WAKE, 1);
    }
  }
  std::vector<std::int64_t> samples;
  samples.reserve(rounds);
  for (std::uint32_t i = 1; i <= rounds; ++i) {
    const std::int64_t start = now_ns();
    std::atomic_ref<std::uint32_t>(*ping).store(i, std::memory_order_release);
    futex(ping, FUTEX_WAKE, 1);
    while (std::atomic_ref<std::uint32_t>(*pong).load(std::memory_order_acquire) != i) {
      futex(pong, FUTEX_WAIT, i - 1);
    }
    samples.push_back(now_ns() - start);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  munmap(memory, 4096);
  return percentiles(samples);
}

int listen_loopback(std::uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    die("cannot listen on loopback");
  }
  port = ntohs(address.sin_port);
  return fd;
}

int connect_loopback(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("connect");
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

int accept_one(int listener) {
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

Figures raw_tcp_ping_pong(std::size_t rounds) {
  std::uint16_t port = 0;
  const int listener = listen_loopback(port);
  const pid_t child = fork();
  if (child == 0) {
    const int fd = connect_loopback(port);
    char byte;
    while (recv(fd, &byte, 1, 0) == 1 && send(fd, &byte, 1, MSG_NOSIGNAL) == 1) {
    }
    _exit(0);
  }
  const int fd = accept_one(listener);
  std::vector<std::int64_t> samples;
  samples.reserve(rounds);
  char byte = 1;
  for (std::size_t i = 0; i < rounds; ++i) {
    const std::int64_t start = now_ns();
    if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1 || recv(fd, &byte, 1, 0) != 1) die("ping-pong");
    samples.push_back(now_ns() - start);
  }
  close(fd);
  close(listener);
  waitpid(child, nullptr, 0);
  return percentiles(samples);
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
  const Figures tcp_floor = raw_tcp_ping_pong(blocks);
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
