/*
 * Starts a private Xvfb in a forked child, learns its display number through a pipe passed with
 * -displayfd, and points DISPLAY at it. stop ends and reaps the child, and the destructor stops it
 * and puts DISPLAY back. start returns the object only after the number has been read, since
 * DISPLAY is set only then.
 */
#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace orvane::test {
namespace {

// The number Xvfb writes to its -displayfd once it accepts connections.
std::optional<int> read_display_number(int fd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Reads until a newline arrives, with one 15-second deadline shared by every poll and read
  // rather than a fresh wait for each.
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[32];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // The parent has closed its copy of the write end, so end of file means the child and its
    // server are gone.
    if (n <= 0) return std::nullopt;  // the server exited
    text.append(buffer, static_cast<std::size_t>(n));
  }
  try {
    // stoi takes the leading digits, so "12\n" gives 12.
    return std::stoi(text);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::unique_ptr<Xvfb> Xvfb::start() {
  int fds[2];
  // O_CLOEXEC keeps both ends out of any other program this process runs; the child clears the
  // flag on the write end alone before exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  const std::string ready_fd = std::to_string(fds[1]);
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
    // -displayfd: the server takes the first free display number itself, so parallel
    // tests never collide.
    ::fcntl(fds[1], F_SETFD, 0);  // inherited by the server
    ::execlp("Xvfb", "Xvfb", "-displayfd", ready_fd.c_str(), "-screen", "0", "1280x1024x24",
             "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // The object owns the pid before the wait, so every failing return below stops and reaps the
  // child.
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

Xvfb::~Xvfb() {
  stop();
  // A server that never reported a number never touched DISPLAY, so there is nothing to restore.
  if (!display_set_) return;
  if (previous_display_) {
    ::setenv("DISPLAY", previous_display_->c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

void Xvfb::stop() {
  // pid_ is -1 after a first stop, so a second call, such as the one from the destructor, does
  // nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Checks every 5 ms whether the server has exited; after 5 seconds it sends SIGKILL and waits
  // for it without a limit.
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

}  // namespace orvane::test
