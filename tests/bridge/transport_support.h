#pragma once
// Real components for the transport tests: a loopback TCP connection as the audio
// socket, and the helper's audio side running in a process of its own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"

namespace orvane::test {

/// A listening socket on 127.0.0.1 with a system-chosen port.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackListener() { close(fd_); }
  LoopbackListener(const LoopbackListener&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  /// The next connection, with TCP_NODELAY set; -1 after `timeout_ms`.
  [[nodiscard]] int accept_one(int timeout_ms = 10'000) const {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) != 1) return -1;
    const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    const int on = 1;
    if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
  }
  /// Connects to this listener from the same process.
  [[nodiscard]] int connect_here() const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect on loopback");
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

/// Both ends of one loopback TCP connection: (Orvane's end, the helper's end).
inline std::pair<int, int> loopback_connection() {
  LoopbackListener listener;
  const int helper = listener.connect_here();
  const int orvane = listener.accept_one();
  return {orvane, helper};
}

/// The helper's audio side in its own process (tests/bridge/peer), driven by lines.
class PeerProcess {
 public:
  static std::string binary() {
    std::string host = host_binary();
    return host.substr(0, host.rfind('/') + 1) + "transport_peer";
  }

  explicit PeerProcess(const std::vector<std::string>& args) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    const std::string program = binary();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
  }
  ~PeerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      finish(true);
    }
    if (stdin_ >= 0) close(stdin_);
    close(stdout_);
    close(stderr_);
  }
  PeerProcess(const PeerProcess&) = delete;

  /// The next line the peer printed, without its newline; empty at end of output.
  std::string read_line(int timeout_ms = 10'000) {
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd ready{stdout_, POLLIN, 0};
      if (poll(&ready, 1, timeout_ms) != 1) return {};
      char chunk[256];
      const ssize_t n = read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  /// Sends one command line and returns the answer line.
  std::string command(const std::string& line) {
    const std::string text = line + "\n";
    if (write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
    return read_line();
  }
  /// Waits for the process to end on its own (its input stays open); its exit
  /// status, 128 + signal when killed.
  int wait_exit() { return finish(false); }
  /// Everything the peer wrote on standard error (after it ended).
  std::string error_output() {
    std::string text;
    char chunk[256];
    ssize_t n;
    while ((n = read(stderr_, chunk, sizeof chunk)) > 0) text.append(chunk, n);
    return text;
  }

 private:
  int finish(bool close_input) {
    if (close_input && stdin_ >= 0) close(std::exchange(stdin_, -1));
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string buffer_;
};

}  // namespace orvane::test
