// Wire protocol throughput and memory with plug-in states of 64 MiB:
//  - decoding a LoadState command from a frame body in memory (MB/s of frame bytes);
//  - reading and decoding the same frame from a socket: speed, and the reader's peak
//    extra memory against the frame size (target: at most 1.6 times);
//  - encoding and writing a State response: peak extra memory against the state size,
//    state included (target: at most 3.1 times).
// Each measurement runs in its own child process so its peak resident size is its own.
// Speeds are given in wall time and in CPU time; the target is judged on CPU time,
// which other load on a shared machine does not distort.
//
//   wire_bench [MiB]   (default 64) ; exits 1 when a target is missed.

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "wire/frame.h"
#include "wire/protocol.h"

namespace {

using namespace orvane::bridge;
using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kMinDecodeMBs = 500.0;
constexpr double kMaxLoadRatio = 1.6;
constexpr double kMaxStateRatio = 3.1;

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t peak_resident_bytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

// CPU time of this process (user and system), unaffected by other load on the machine.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::vector<std::uint8_t> random_state(std::size_t size) {
  std::vector<std::uint8_t> state(size);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (std::size_t k = 0; k < 8 && i + k < size; ++k)
      state[i + k] = static_cast<std::uint8_t>(x >> (8 * k));
  }
  return state;
}

// Runs `body` in a child process; its exit status is the result.
int in_child(const std::function<int()>& body) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int result = body();
    std::fflush(stdout);
    std::_Exit(result);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

void wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, -1);
}

int decode_in_memory(std::size_t state_size) {
  std::string body;
  if (!encode_message(body, Command{1, request::LoadState{random_state(state_size)}})) return 2;
  double best = 1e9;
  double best_cpu = 1e9;
  for (int run = 0; run < 5; ++run) {
    const auto start = Clock::now();
    const double cpu_start = cpu_seconds();
    const auto command = decode_message<Command>(body);
    best_cpu = std::min(best_cpu, cpu_seconds() - cpu_start);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    if (!command) {
      std::printf("decode failed: %s\n", command.error().chain().c_str());
      return 2;
    }
  }
  const double size = static_cast<double>(body.size());
  const double rate = size / best_cpu / 1e6;
  std::printf(
      "LoadState decode (in memory): %.0f MiB body, best of 5: %.1f ms wall = %.0f MB/s, "
      "%.1f ms CPU = %.0f MB/s  [target >= %.0f]\n",
      size / kMiB, best * 1e3, size / best / 1e6, best_cpu * 1e3, rate, kMinDecodeMBs);
  return rate >= kMinDecodeMBs ? 0 : 1;
}

int read_from_socket(std::size_t state_size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 2;
  const pid_t writer = ::fork();
  if (writer == 0) {
    ::close(fds[0]);
    const bool ok = static_cast<bool>(
        write_frame(fds[1], Command{1, request::LoadState{random_state(state_size)}}));
    std::_Exit(ok ? 0 : 2);
  }
  ::close(fds[1]);
  const int result = in_child([&] {
    const std::size_t frame = 4 + 2 * state_size + 48;  // prefix, hex text and the JSON around it
    wait_readable(fds[0]);
    const std::size_t baseline = resident_bytes();
    const auto start = Clock::now();
    const double cpu_start = cpu_seconds();
    const auto command = read_frame<Command>(fds[0]);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpu_seconds() - cpu_start;
    if (!command || std::get<request::LoadState>(command->request).state.size() != state_size) {
      std::printf("read_frame failed\n");
      return 2;
    }
    const double extra = static_cast<double>(peak_resident_bytes() - baseline);
    const double ratio = extra / static_cast<double>(frame);
    std::printf(
        "LoadState read_frame (socket): %.0f MB/s of frame bytes wall, %.0f MB/s of reader CPU "
        "time; peak extra memory %.1f MiB = %.2f x frame  [target <= %.1f]\n",
        static_cast<double>(frame) / seconds / 1e6, static_cast<double>(frame) / cpu / 1e6,
        extra / kMiB, ratio, kMaxLoadRatio);
    return ratio <= kMaxLoadRatio ? 0 : 1;
  });
  ::close(fds[0]);
  int status = 0;
  ::waitpid(writer, &status, 0);
  return result;
}

int write_state(std::size_t state_size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 2;
  const pid_t drain = ::fork();
  if (drain == 0) {
    ::close(fds[1]);
    static char sink[1 << 16];
    while (::read(fds[0], sink, sizeof sink) > 0) {
    }
    std::_Exit(0);
  }
  ::close(fds[0]);
  const int result = in_child([&] {
    const std::size_t baseline = resident_bytes();
    // What the instance server does: the plug-in's saved state moves into the response.
    std::vector<std::uint8_t> state = random_state(state_size);
    const std::size_t with_state = resident_bytes();
    const Response response = response::State{std::move(state)};
    const auto start = Clock::now();
    if (!write_frame(fds[1], response)) return 2;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::size_t peak = peak_resident_bytes();
    const double total = static_cast<double>(peak - baseline) / static_cast<double>(state_size);
    const double encoding =
        static_cast<double>(peak - with_state) / static_cast<double>(state_size);
    std::printf(
        "State encode+write (socket): %.1f ms; peak extra memory %.2f x state with the state "
        "itself, %.2f x for encoding and writing  [target <= %.1f]\n",
        seconds * 1e3, total, encoding, kMaxStateRatio);
    return total <= kMaxStateRatio ? 0 : 1;
  });
  ::close(fds[1]);
  int status = 0;
  ::waitpid(drain, &status, 0);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const std::size_t state_size = mib << 20;
  std::printf("state size %zu MiB\n", mib);
  int missed = 0;
  for (const auto& measure : {decode_in_memory, read_from_socket, write_state}) {
    const int result = in_child([&] { return measure(state_size); });
    if (result == 2) std::printf("measurement failed\n");
    missed |= result;
  }
  return missed ? 1 : 0;
}
