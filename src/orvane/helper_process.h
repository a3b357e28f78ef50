#pragma once
// Starting the plug-in host helper and speaking to it over the control link, as the
// application does: listen on a loopback port, start the helper, accept its two
// connections, check both hellos, then send commands and read responses.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire/frame.h"
#include "wire/protocol.h"
#include "wire/error.h"

namespace orvane::app {

/// How to start a helper.
struct LaunchOptions {
  std::string executable;  // path of orvane-plugin-host
  /// The token both hellos must carry. It reaches the helper through its environment,
  /// never its command line, which other users of the machine can read.
  std::string token;
  /// Extra environment entries "NAME=value" for the helper; they win over the token
  /// and this process's own environment.
  std::vector<std::string> environment;
  /// When set, the helper's standard output and error go to this file (created or
  /// truncated); otherwise they are this process's.
  std::string output_path;
  /// How long to wait for both connections and their hellos.
  std::chrono::milliseconds connect_timeout{10'000};
};

/// A running helper with its two connections. One thread at a time. Destroying it
/// closes both connections and reaps the process, killing it if it does not end
/// within a second.
class HelperProcess {
 public:
  /// Starts a helper and waits for both hellos. Fails when the helper exits first, the
  /// time-out passes, or a hello is malformed or carries the wrong version, channel or
  /// token; connections from other addresses than 127.0.0.1 are refused.
  [[nodiscard]] static Result<HelperProcess> launch(const LaunchOptions& options);

  HelperProcess(HelperProcess&& other) noexcept;
  HelperProcess& operator=(HelperProcess&& other) noexcept;
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  ~HelperProcess();

  /// Sends one command and reads its response.
  [[nodiscard]] Result<bridge::Response> request(std::uint32_t instance,
                                                 const bridge::Request& request);
  /// The same with a deadline: a helper that has not answered within `timeout` (its
  /// main thread hangs in a plug-in) fails the request with a `TimedOut` error. Its
  /// answer may still come, so the link is out of step from then on: every later
  /// request fails at once with the same error (`stalled`).
  [[nodiscard]] Result<bridge::Response> request(std::uint32_t instance,
                                                 const bridge::Request& request,
                                                 std::chrono::milliseconds timeout);
  /// Reads the next response with the deadline of the timed `request`.
  [[nodiscard]] Result<bridge::Response> receive(std::chrono::milliseconds timeout);
  /// A request timed out; the control link can no longer be used.
  [[nodiscard]] bool stalled() const { return stalled_; }
  /// Sends one command without waiting for its response.
  [[nodiscard]] Result<void> send(std::uint32_t instance, const bridge::Request& request);
  /// Reads the next response.
  [[nodiscard]] Result<bridge::Response> receive();

  /// The audio connection's descriptor; it stays owned by this object.
  [[nodiscard]] int audio_fd() const { return audio_; }
  /// The control connection's descriptor; it stays owned by this object.
  [[nodiscard]] int control_fd() const { return control_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  /// Waits for the helper to exit; its exit status, or 128 + the signal that ended it.
  /// Fails after `timeout`.
  [[nodiscard]] Result<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  HelperProcess() = default;
  void release();
  /// Bounds every read and write of the control connection by `timeout`.
  void limit_waits(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int control_ = -1;
  bridge::FrameReader responses_{-1};
  int audio_ = -1;
  std::optional<int> exit_status_;
  bool stalled_ = false;
  std::chrono::milliseconds timeout_{-1};  // what the control connection's waits are bounded by
};

/// A fresh random token: 32 lower-case hexadecimal digits from the system's random
/// source.
[[nodiscard]] Result<std::string> random_token();

}  // namespace orvane::app
