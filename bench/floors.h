/*
 * Each ping-pong forks a partner that answers every message, times only this side of each round
 * trip with now_ns, and reduces the samples with percentiles. The TCP partner ends when its socket
 * closes; the futex partner loops until it is killed. Any setup failure goes through die, which
 * ends the whole process with status 1.
 */
#pragma once
// The floors benchmarks compare against, and what measuring them needs: a clock,
// percentiles, loopback sockets, and raw TCP and futex ping-pongs between two processes.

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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace orvane::bench {

inline std::int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

struct Figures {
  double p50_us;
  double p99_us;
};

// Sorts the caller's vector in place and takes the sample at index q*(n-1) rounded down, with no
// interpolation. Of 1500 samples, p50 is index 749 and p99 is index 1484; each is divided by 1000
// to give microseconds.
inline Figures percentiles(std::vector<std::int64_t>& samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))] / 1000.0;
  };
  return {at(0.50), at(0.99)};
}

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

// Binding port 0 lets the kernel pick a free loopback port, and getsockname reads it back into
// `port` for the child to connect to.
inline int listen_loopback(std::uint16_t& port) {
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

inline int connect_loopback(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("connect");
  // TCP_NODELAY sends each small message at once instead of holding it back until the previous one
  // is acknowledged.
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

inline int accept_one(int listener) {
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// A raw ping-pong of `size`-byte messages between this process and a forked echo
// over loopback TCP: the floor of any request/response over the loopback.
inline Figures raw_tcp_ping_pong(std::size_t rounds, std::size_t size) {
  std::uint16_t port = 0;
  const int listener = listen_loopback(port);
  const pid_t child = fork();
  if (child == 0) {
    const int fd = connect_loopback(port);
    std::string echo(size, '\0');
    // The echo loop ends on any short recv or send, such as recv returning 0 once the parent
    // closes. _exit then skips the stdio buffers and exit handlers inherited from the parent.
    while (recv(fd, echo.data(), size, MSG_WAITALL) == static_cast<ssize_t>(size) &&
           send(fd, echo.data(), size, MSG_NOSIGNAL) == static_cast<ssize_t>(size)) {
    }
    _exit(0);
  }
  const int fd = accept_one(listener);
  std::vector<std::int64_t> samples;
  samples.reserve(rounds);
  std::string message(size, 'x');
  const auto whole = static_cast<ssize_t>(size);
  for (std::size_t i = 0; i < rounds; ++i) {
    const std::int64_t start = now_ns();
    if (send(fd, message.data(), size, MSG_NOSIGNAL) != whole ||
        recv(fd, message.data(), size, MSG_WAITALL) != whole) {
      die("ping-pong");
    }
    samples.push_back(now_ns() - start);
  }
  // Closing makes the child's recv return 0, so the child exits and waitpid can reap it.
  close(fd);
  close(listener);
  waitpid(child, nullptr, 0);
  return percentiles(samples);
}

// FUTEX_WAIT sleeps only while the word still holds `value`, so a store made between the caller's
// check and this call is not lost.
inline long futex(std::uint32_t* word, int op, std::uint32_t value) {
  return syscall(SYS_futex, word, op, value, nullptr, nullptr, 0);
}

// A raw ping-pong between this process and a forked one over two futex words in shared
// memory: the floor of any wake-up across processes.
inline Figures raw_futex_ping_pong(std::size_t rounds) {
  // An anonymous shared mapping starts zeroed and stays shared across fork, so both words start at
  // 0 in both processes.
  void* memory = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  auto* ping = static_cast<std::uint32_t*>(memory);
  auto* pong = ping + 16;  // another cache line
  const pid_t child = fork();
  if (child == 0) {
    // In round i, the child sleeps on ping, expecting i-1, until it reads i. It then stores i in
    // pong and wakes the parent, which waits on pong the same way.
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
  // The child's loop never ends, so it is killed before it is reaped.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  munmap(memory, 4096);
  return percentiles(samples);
}

}  // namespace orvane::bench
