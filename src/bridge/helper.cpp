#include "bridge/helper.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <thread>

#include "bridge/audio_pool.h"
#include "bridge/channel.h"
#include "wire/frame.h"
#include "bridge/instance_server.h"
#include "bridge/native_window.h"
#include "wire/shm.h"
#include "platform/main_queue.h"

namespace orvane::bridge {
namespace {

constexpr std::chrono::milliseconds kWaitWithEditor{2};
constexpr std::chrono::milliseconds kWaitOtherwise{16};
// After answering a command the main loop looks for the next one this long before it
// sleeps: an application that waits for each answer sends its next request within a
// loopback round trip, which then skips a wake-up on both threads. Idle helpers never
// spin.
constexpr std::chrono::microseconds kCommandSpin{50};

using CommandChannel = UnboundedChannel<Command>;

Result<int> open_connection(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::last_os());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EINTR) continue;
    if (errno == EISCONN) break;
    auto error = Error::last_os();
    ::close(fd);
    return fail(std::move(error));
  }
  return fd;
}

struct Link {
  int control = -1;
  std::optional<int> audio;  // until Initialize hands it to the pool
  std::shared_ptr<CommandChannel> commands;
  InstanceTable instances;
  std::shared_ptr<Pool> pool;
};

Result<Response> initialize(Link& link, std::uint32_t instance, const std::string& dispatch) {
  if (instance != 0 || link.pool) return fail("invalid helper initialization");
  auto mapping = ORVANE_TRY(open_dispatch(dispatch));
  if (!link.audio) return fail("audio transport already initialized");
  const int audio = *std::exchange(link.audio, std::nullopt);
  link.pool = ORVANE_TRY(Pool::start(std::move(mapping), audio));
  return response::Ok{};
}

// Ends hosting with exit code 0. Main-thread tasks still queued run first, so nothing
// posted to the main thread is dropped unseen.
[[noreturn]] void end_hosting() {
  platform::main_queue().drain();
  std::_Exit(0);
}

Result<Response> handle(Link& link, const Command& command) {
  // A request that runs out of memory fails alone; every other instance goes on.
  try {
    if (const auto* init = std::get_if<request::Initialize>(&command.request)) {
      return initialize(link, command.instance, init->dispatch);
    }
    return link.instances.handle(command, link.pool.get());
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  }
}

[[noreturn]] void main_loop(Link& link) {
  bool answered = false;
  for (;;) {
    // Completions and listener deliveries land before the instances idle.
    platform::run_main_tasks();
    const bool editor_open = link.instances.turn();
    Command command;
    switch (link.commands->receive(command, editor_open ? kWaitWithEditor : kWaitOtherwise,
                                   answered ? kCommandSpin : std::chrono::microseconds::zero())) {
      case CommandChannel::Status::TimedOut:
        answered = false;
        continue;
      case CommandChannel::Status::Disconnected:
        end_hosting();
      case CommandChannel::Status::Received:
        break;
    }
    if (command.instance == 0 && std::holds_alternative<request::Shutdown>(command.request)) {
      (void)write_frame(link.control, Response(response::Ok{}));
      end_hosting();
    }
    Result<Response> response = handle(link, command);
    const Response answer = response ? std::move(*response) : error_response(response.error());
    auto frame = encode_frame(answer);
    if (frame && body_length(*frame) > kMaxFrameLength) {
      // Too large for the link (a plug-in's huge state): this request fails, the
      // helper and every other instance go on.
      frame = encode_frame(error_response(Error(
          "response of " + std::to_string(body_length(*frame)) +
          " bytes exceeds the frame limit of " + std::to_string(kMaxFrameLength) + " bytes")));
    }
    if (!frame || !send_frame(link.control, *frame)) end_hosting();
    answered = true;
  }
}

// The reader thread: frames to commands until the stream ends or turns bad.
void read_commands(int fd, std::shared_ptr<CommandChannel> commands) {
  FrameReader reader(fd);
  for (;;) {
    auto command = reader.next<Command>();
    if (!command || !commands->send(std::move(*command))) break;
  }
  ::close(fd);
  commands->close_sender();
}

}  // namespace

Result<int> connect(std::uint16_t port, const std::string& token, Channel channel) {
  auto socket = open_connection(port);
  if (!socket) {
    return fail(
        std::move(socket).error().context("connecting to Orvane on port " + std::to_string(port)));
  }
  const int fd = *socket;
  const int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    auto error = Error::last_os();
    ::close(fd);
    return fail(std::move(error));
  }
  if (auto sent = write_frame(fd, Hello{token, kProtocolVersion, channel}); !sent) {
    ::close(fd);
    return fail(std::move(sent).error());
  }
  return fd;
}

Error serve(int control, int audio) {
  auto commands = std::make_shared<CommandChannel>();
  const int reader_fd = ::fcntl(control, F_DUPFD_CLOEXEC, 0);
  if (reader_fd < 0) {
    auto error = Error::last_os();
    ::close(control);
    ::close(audio);
    return error;
  }
  std::thread(read_commands, reader_fd, commands).detach();
  Link link;
  link.control = control;
  link.audio = audio;
  link.commands = std::move(commands);
  main_loop(link);
}

int run_hosting(std::uint16_t port, const std::string& token) {
  // A peer that closed its end makes writes fail instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  const auto fatal = [](const Error& error) {
    std::fprintf(stderr, "orvane-plugin-host: %s\n", error.chain().c_str());
    return 1;
  };
  auto control = connect(port, token, Channel::Control);
  if (!control) return fatal(control.error());
  auto audio = connect(port, token, Channel::Audio);
  if (!audio) {
    ::close(*control);
    return fatal(audio.error());
  }
  return fatal(serve(*control, *audio));
}

}  // namespace orvane::bridge
