#pragma once
// A private X server for tests: Xvfb on a display number it picks itself, with DISPLAY
// pointing at it while the object lives. Tests that need a display skip when Xvfb
// cannot start.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace orvane::test {

class Xvfb {
 public:
  /// Starts Xvfb and sets DISPLAY; null when it cannot start within a few seconds.
  [[nodiscard]] static std::unique_ptr<Xvfb> start() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return nullptr;
    }
    if (pid == 0) {
      // The server must not outlive a test binary that crashed.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      // -displayfd: the server takes the first free display number and writes it
      // there once it accepts connections.
      const int ready = ::dup(fds[1]);  // without close-on-exec
      const std::string ready_fd = std::to_string(ready);
      ::execlp("Xvfb", "Xvfb", "-displayfd", ready_fd.c_str(), "-screen", "0", "1280x1024x24",
               "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    auto server = std::unique_ptr<Xvfb>(new Xvfb(pid));
    const auto number = read_display_number(fds[0]);
    ::close(fds[0]);
    if (!number) return nullptr;  // the destructor stops the child
    server->display_ = ":" + std::to_string(*number);
    if (const char* previous = std::getenv("DISPLAY")) server->previous_display_ = previous;
    ::setenv("DISPLAY", server->display_.c_str(), 1);
    server->display_set_ = true;
    return server;
  }

  ~Xvfb() {
    stop();
    if (!display_set_) return;
    if (previous_display_) {
      ::setenv("DISPLAY", previous_display_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  /// ":<number>".
  [[nodiscard]] const std::string& display() const { return display_; }

  /// Stops the server now (DISPLAY keeps naming it until destruction).
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
  }

 private:
  explicit Xvfb(pid_t pid) : pid_(pid) {}

  static std::optional<int> read_display_number(int fd) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (text.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buffer[32];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;  // the server exited
      text.append(buffer, static_cast<std::size_t>(n));
    }
    try {
      return std::stoi(text);
    } catch (...) {
      return std::nullopt;
    }
  }

  pid_t pid_;
  std::string display_;
  std::optional<std::string> previous_display_;
  bool display_set_ = false;
};

}  // namespace orvane::test
