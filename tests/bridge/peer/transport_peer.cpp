// A stand-in for the hosting helper's audio side, driven line by line on stdin:
//
//   transport_peer <dispatch path> <port> [--no-native-waits]
//
// connects to 127.0.0.1:<port> (the audio connection), validates the dispatch
// mapping, starts the worker pool with two workers and prints "ready" (or "error
// <message chain>" and exits 1). Then, one answer line per command:
//
//   open <instance> gain|sine <region path> <max events>   install a mock processor
//   set <instance> <parameter id> <value>                 set a mock parameter
//   close <instance>                                      remove the processor
//   allocs                                                heap allocations so far on
//                                                         the audio worker threads
//
// End of input ends the process with status 0.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <new>
#include <sstream>
#include <string>

#include "wire/address_wait.h"
#include "bridge/audio_pool.h"
#include "wire/shm.h"
#include "formats/mock/mock.h"
#include "wire/descriptor.h"
#include "support/allocation_counter.h"

namespace {

using namespace orvane;

int connect_audio(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return -1;
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

void answer(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void answer(const Result<void>& result) {
  answer(result ? std::string("ok") : "error " + result.error().chain());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  testing::count_threads_named("bridge-audio-");
  const bool hide_native = argc > 3 && std::string(argv[3]) == "--no-native-waits";
  std::unique_ptr<bridge::address_wait::ScopedAbsentForTesting> hidden;
  if (hide_native) hidden = std::make_unique<bridge::address_wait::ScopedAbsentForTesting>();

  auto dispatch = bridge::open_dispatch(argv[1]);
  if (!dispatch) {
    answer("error " + dispatch.error().chain());
    return 1;
  }
  const int audio = connect_audio(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (audio < 0) {
    answer("error cannot connect");
    return 1;
  }
  auto pool = bridge::Pool::start(std::move(*dispatch), audio, 2);
  if (!pool) {
    answer("error " + pool.error().chain());
    return 1;
  }
  answer("ready");

  std::map<std::uint32_t, std::unique_ptr<Plugin>> plugins;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "open") {
      std::uint32_t instance = 0, max_events = 0;
      std::string kind, path;
      in >> instance >> kind >> path >> max_events;
      auto plugin = mock::open(infos()[kind == "sine" ? 1 : 0]);
      auto processor = (*plugin)->processor(48000.0, 4096);
      auto region = bridge::Shm::open(path);
      if (!region) {
        answer(fail(region.error()));
        continue;
      }
      auto installed =
          (*pool)->install(instance, std::move(*region), std::move(*processor), max_events);
      if (installed) plugins[instance] = std::move(*plugin);
      answer(installed);
    } else if (command == "set") {
      std::uint32_t instance = 0, id = 0;
      double value = 0;
      in >> instance >> id >> value;
      if (auto found = plugins.find(instance); found != plugins.end()) {
        found->second->set_value(id, value);
      }
      answer("ok");
    } else if (command == "close") {
      std::uint32_t instance = 0;
      in >> instance;
      auto removed = (*pool)->remove(instance);
      if (removed) plugins.erase(instance);
      answer(removed);
    } else if (command == "allocs") {
      answer(std::to_string(testing::named_thread_allocations()));
    } else {
      answer("error unknown command");
    }
  }
  // The workers run until the process ends, as in the helper.
  std::fflush(stdout);
  _exit(0);
}
