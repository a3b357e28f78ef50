/*
 * Starts the plug-in host helper and holds its two authenticated loopback connections, then
 * carries commands and responses on the control one. launch listens on a kernel-chosen loopback
 * port, passes the port on the command line and the token through the environment, spawns the
 * helper, and accepts two connections under one deadline; each must send a hello with the right
 * version and token and name a channel not yet taken. The timed request and receive variants bound
 * the control socket's waits and latch `stalled_` on the first time-out. release closes both links
 * before reaping the process, killing it if it lingers.
 */
#include "orvane/helper_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "wire/frame.h"
#include "wire/hex.h"

extern char** environ;

namespace orvane::app {
namespace {

using Clock = std::chrono::steady_clock;

// Closes a descriptor on scope exit unless released.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  // Hands the descriptor to the caller and leaves -1, so the destructor no longer closes it.
  int release() { return std::exchange(fd, -1); }
};

// The zeroed sin_port asks the kernel for any free port, which getsockname reads back into `port`;
// on any failure the guard closes the socket.
Result<int> listen_loopback(std::uint16_t& port) {
  FdGuard socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (socket.fd < 0) return fail(Error::last_os().context("creating the listening socket"));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.fd, 4) != 0 ||
      ::getsockname(socket.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(Error::last_os().context("listening on the loopback address"));
  }
  port = ntohs(address.sin_port);
  return socket.release();
}

// Only the length check returns early; every byte pair is XORed into `difference`, so the loop
// runs the full length whatever the contents.
bool equal_in_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

// Waits for one connection from 127.0.0.1, or fails at the deadline or when the
// helper has exited.
Result<int> accept_helper(int listener, pid_t pid, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail("the helper did not connect in time");
    pollfd ready{listener, POLLIN, 0};
    // Waits in slices of at most 50 ms so the helper's exit is checked between them; with 1200 ms
    // left, each poll waits 50 ms.
    const int polled = ::poll(&ready, 1, static_cast<int>(std::min<long>(left.count(), 50)));
    if (polled < 0 && errno != EINTR) return fail(Error::last_os());
    if (polled <= 0) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        // The status is the exit code, or 128 plus the signal; a helper ended by SIGKILL (9)
        // reports 137.
        return fail(
            "the helper exited before it connected (status " +
            std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + ")");
      }
      continue;
    }
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      // ECONNABORTED is a client that gave up before being accepted, so waiting simply goes on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return fail(Error::last_os());
    }
    if (peer.sin_family != AF_INET || peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
      ::close(fd);  // not ours: only the helper on this machine may connect
      continue;
    }
    return fd;
  }
}

// Reads and checks one hello, with the remaining time as the receive time-out.
Result<bridge::Channel> read_hello(int fd, const std::string& token, Clock::time_point deadline) {
  // Turns the remaining time into a timeval: 2,500,000 µs gives 2 s and 500,000 µs. tv_usec is at
  // least 1, so an expired deadline or a whole number of seconds never yields the all-zero timeval
  // that means no time-out.
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  timeval timeout{};
  timeout.tv_sec = std::max<long>(0, left.count()) / 1'000'000;
  timeout.tv_usec = std::max<long>(1, left.count() % 1'000'000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  auto hello = bridge::read_frame<bridge::Hello>(fd);
  // Clears the time-out again, so later reads on this link wait until limit_waits sets one.
  const timeval none{};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  if (!hello) return fail(std::move(hello).error().context("reading the helper's hello"));
  if (hello->version != bridge::kProtocolVersion) {
    return fail("the helper speaks protocol version " + std::to_string(hello->version));
  }
  if (!equal_in_constant_time(hello->token, token)) return fail("the helper's token is wrong");
  return hello->channel;
}

}  // namespace

// Draws 16 bytes, hex-encoded to 32 digits; getrandom may fill fewer bytes than asked, so the loop
// continues from `filled`.
Result<std::string> random_token() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os().context("making a token"));
    }
    filled += static_cast<std::size_t>(n);
  }
  return bridge::hex_encode(std::span<const std::uint8_t>(bytes, sizeof bytes));
}

Result<HelperProcess> HelperProcess::launch(const LaunchOptions& options) {
  std::uint16_t port = 0;
  // The guard closes the listener whenever launch returns, after both connections or on failure.
  FdGuard listener{ORVANE_TRY(listen_loopback(port))};

  // The caller's entries come first: the first of two equal names wins.
  std::vector<std::string> environment = options.environment;
  // The token follows the caller's entries, and any token inherited from this process is dropped;
  // 25 is the length of "ORVANE_PLUGIN_HOST_TOKEN=".
  environment.push_back("ORVANE_PLUGIN_HOST_TOKEN=" + options.token);
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "ORVANE_PLUGIN_HOST_TOKEN=", 25) != 0)
      environment.emplace_back(*entry);
  }
  // envp and argv point into `environment`, `executable`, `port_flag` and `port_text`, which must
  // not change until posix_spawn returns.
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string port_text = std::to_string(port);
  std::string executable = options.executable;
  std::string port_flag = "--port";
  char* argv[] = {executable.data(), port_flag.data(), port_text.data(), nullptr};

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // Opens the file as descriptor 1 in the child, then duplicates it onto 2 so standard error
  // shares it.
  if (!options.output_path.empty()) {
    ::posix_spawn_file_actions_addopen(&actions, 1, options.output_path.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  HelperProcess helper;
  // posix_spawn returns its error number instead of setting errno, hence Error::os(spawned).
  const int spawned =
      ::posix_spawn(&helper.pid_, executable.c_str(), &actions, nullptr, argv, envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return fail(Error::os(spawned).context("starting " + options.executable));
  }

  const auto deadline = Clock::now() + options.connect_timeout;
  // The control and audio links may arrive in either order; each must send its hello before the
  // next accept. An early return destroys `helper`, whose release closes any accepted link and
  // ends the child.
  for (int i = 0; i < 2; ++i) {
    FdGuard connection{ORVANE_TRY(accept_helper(listener.fd, helper.pid_, deadline))};
    const bridge::Channel channel = ORVANE_TRY(read_hello(connection.fd, options.token, deadline));
    // Any channel other than Control goes to the audio slot.
    int& slot = channel == bridge::Channel::Control ? helper.control_ : helper.audio_;
    if (slot >= 0) return fail("the helper announced the same channel twice");
    slot = connection.release();
  }
  // TCP_NODELAY lets each small frame go out at once instead of waiting to be coalesced.
  const int one = 1;
  ::setsockopt(helper.control_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(helper.audio_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The reader is built only now that control_ holds the accepted descriptor.
  helper.responses_ = bridge::FrameReader(helper.control_);
  return helper;
}

// The moved-from object keeps pid and descriptors of -1, so its release closes nothing and waits
// for nothing.
HelperProcess::HelperProcess(HelperProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      control_(std::exchange(other.control_, -1)),
      responses_(std::exchange(other.responses_, bridge::FrameReader(-1))),
      audio_(std::exchange(other.audio_, -1)),
      exit_status_(other.exit_status_),
      stalled_(other.stalled_),
      timeout_(other.timeout_) {}

HelperProcess& HelperProcess::operator=(HelperProcess&& other) noexcept {
  if (this != &other) {
    // Closes and reaps whatever this object already holds before taking over the other's.
    release();
    pid_ = std::exchange(other.pid_, -1);
    control_ = std::exchange(other.control_, -1);
    responses_ = std::exchange(other.responses_, bridge::FrameReader(-1));
    audio_ = std::exchange(other.audio_, -1);
    exit_status_ = other.exit_status_;
    stalled_ = other.stalled_;
    timeout_ = other.timeout_;
  }
  return *this;
}

HelperProcess::~HelperProcess() {
  release();
}

// Closing the links first gives the helper end of file, so a healthy one exits within the
// one-second wait; otherwise SIGKILL and a blocking waitpid, retried on EINTR. pid_ of -1 makes a
// second call do nothing.
void HelperProcess::release() {
  if (control_ >= 0) ::close(std::exchange(control_, -1));
  if (audio_ >= 0) ::close(std::exchange(audio_, -1));
  if (pid_ > 0 && !exit_status_) {
    // A closed link ends a healthy helper; one that hangs is killed.
    if (!wait_exit(std::chrono::milliseconds(1000))) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  pid_ = -1;
}

Result<void> HelperProcess::send(std::uint32_t instance, const bridge::Request& request) {
  return bridge::write_frame(control_, bridge::Command{instance, request});
}

Result<bridge::Response> HelperProcess::receive() {
  // The reader keeps buffered bytes between calls, so responses are matched to sends only by
  // order.
  return responses_.next<bridge::Response>();
}

Result<bridge::Response> HelperProcess::request(std::uint32_t instance,
                                                const bridge::Request& request) {
  ORVANE_TRY_VOID(send(instance, request));
  return receive();
}

namespace {
Error no_answer() { return Error("the helper did not answer in time", ErrorKind::TimedOut); }

// Bounds every read and write of the connection by `timeout`.
void set_timeouts(int fd, std::chrono::milliseconds timeout) {
  // At least 1 µs, since a zero timeval would remove the bound; 1500 ms gives 1 s and 500,000 µs.
  const auto us = std::max<std::int64_t>(
      1, std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
  const timeval limit{static_cast<time_t>(us / 1'000'000),
                      static_cast<suseconds_t>(us % 1'000'000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// A socket time-out shows up as EAGAIN or EWOULDBLOCK from the read or write.
bool timed_out(const Error& error) {
  const auto code = error.os_code();
  return code == EAGAIN || code == EWOULDBLOCK;
}
}  // namespace

void HelperProcess::limit_waits(std::chrono::milliseconds timeout) {
  // Most requests share one deadline; the socket options change only when it does.
  if (timeout == timeout_) return;
  set_timeouts(control_, timeout);
  timeout_ = timeout;
}

Result<bridge::Response> HelperProcess::request(std::uint32_t instance,
                                                const bridge::Request& request,
                                                std::chrono::milliseconds timeout) {
  // A stalled link is never read again, so a late answer cannot be taken for another request's
  // response.
  if (stalled_) return fail(no_answer());
  limit_waits(timeout);
  // Two arguments select the untimed overload, which runs under the socket bounds just set.
  auto response = this->request(instance, request);
  // Errors other than a time-out come back unchanged and leave the link usable.
  if (!response && timed_out(response.error())) {
    stalled_ = true;
    return fail(no_answer());
  }
  return response;
}

Result<bridge::Response> HelperProcess::receive(std::chrono::milliseconds timeout) {
  if (stalled_) return fail(no_answer());
  limit_waits(timeout);
  auto response = receive();
  if (!response && timed_out(response.error())) {
    stalled_ = true;
    return fail(no_answer());
  }
  return response;
}

// Polls every 2 ms until the deadline and caches the status, so later calls return it without
// waitpid; a zero timeout checks once.
Result<int> HelperProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_status_) return *exit_status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return *exit_status_;
    }
    // EINTR is retried; any other waitpid failure is returned without caching a status.
    if (done < 0 && errno != EINTR) return fail(Error::last_os());
    if (Clock::now() >= deadline) return fail("the helper is still running", ErrorKind::TimedOut);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace orvane::app
