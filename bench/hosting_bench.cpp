// Control-link figures of a hosted helper:
//  1. the round trip of a Value request for an open mock (command written to response
//     read), p50 and p99, beside a raw loopback TCP ping-pong of a frame of the same
//     size in the same run;
//  2. the CPU time a helper with 100 open mock instances and no editor uses over 10 s
//     of idling, read from /proc (target: under 1% of one core).
// Usage: hosting_bench [path of orvane-plugin-host] [idle seconds]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "bridge/frame.h"
#include "lib/descriptor.h"
#include "orvane/audio_transport.h"
#include "orvane/helper_process.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;
namespace rq = bridge::request;

constexpr int kRounds = 20000;

struct Percentiles {
  double p50, p99;
};

Percentiles percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// A raw ping-pong of `size`-byte messages between two loopback TCP sockets.
Percentiles tcp_ping_pong(std::size_t size) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int server = ::accept(listener, nullptr, nullptr);
  const int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::thread echo([&] {
    std::string buffer(size, '\0');
    for (int i = 0; i < kRounds; ++i) {
      if (!bridge::read_exact(server, buffer.data(), size)) return;
      if (!bridge::write_all(server, buffer)) return;
    }
  });
  std::string message(size, 'x');
  std::vector<double> us;
  us.reserve(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    const auto began = Clock::now();
    (void)bridge::write_all(client, message);
    (void)bridge::read_exact(client, message.data(), size);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
  }
  echo.join();
  ::close(client);
  ::close(server);
  ::close(listener);
  return percentiles(us);
}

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
  auto dispatch = app::Dispatch::create(app::unique_shm_path("bench-dispatch"), app::WaitMode::Native);
  if (!dispatch || !answered(helper->request(0, rq::Initialize{dispatch->path()}))) return 1;
  for (std::uint32_t instance = 1; instance <= 100; ++instance) {
    if (!answered(helper->request(instance, rq::Open{infos()[0]}))) return 1;
  }

  std::vector<double> us;
  us.reserve(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    const auto began = Clock::now();
    if (!answered(helper->request(1 + i % 100, rq::Value{0}))) return 1;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
  }
  const auto value = percentiles(us);
  // {"instance":42,"request":{"Value":{"id":0}}} is 44 bytes, {"Value":0.5} 13: a
  // 40-byte message each way is the raw equivalent.
  const auto raw = tcp_ping_pong(40);
  std::printf("Value round trip (100 open mocks): p50 %.1f us, p99 %.1f us\n", value.p50,
              value.p99);
  std::printf("raw loopback TCP ping-pong:        p50 %.1f us, p99 %.1f us\n", raw.p50, raw.p99);

  const double before = cpu_seconds(helper->pid());
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const double used = cpu_seconds(helper->pid()) - before;
  const double percent = 100.0 * used / idle_seconds;
  std::printf("idle CPU with 100 open mocks over %d s: %.3f s = %.2f%% of one core (target < 1%%)\n",
              idle_seconds, used, percent);
  (void)helper->request(0, rq::Shutdown{});
  return 0;
}
