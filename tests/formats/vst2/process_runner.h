#pragma once
// Runs the helper executable as Orvane would for a scan, capturing standard output.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace orvane::vst2::testing {

struct RunResult {
  std::string out;
  int exit_code = -1;  // -1: killed by a signal
  double seconds = 0;
};

/// Runs `args` (argv[0] first) with standard input and error closed to /dev/null.
inline RunResult run_process(const std::vector<std::string>& args,
                             const std::vector<std::string>& extra_env = {}) {
  RunResult result;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 2);
    for (const auto& e : extra_env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline constexpr std::string_view kScanPrefix = "\nORVANE-SCAN:";

/// The JSON of a scan's output, or empty when the output has no scan line.
inline std::string scan_json(const std::string& out) {
  const std::size_t at = out.rfind(kScanPrefix);
  if (at == std::string::npos) return {};
  std::string json = out.substr(at + kScanPrefix.size());
  while (!json.empty() && json.back() == '\n') json.pop_back();
  return json;
}

}  // namespace orvane::vst2::testing
