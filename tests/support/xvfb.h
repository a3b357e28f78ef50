#pragma once
// A private X server for tests: Xvfb on a display number it picks itself, with DISPLAY
// pointing at it while the object lives. Tests that need a display skip when Xvfb
// cannot start.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

namespace orvane::test {

class Xvfb {
 public:
  /// Starts Xvfb and points DISPLAY at it; null when it cannot start within a few
  /// seconds.
  [[nodiscard]] static std::unique_ptr<Xvfb> start();
  /// Stops the server and gives DISPLAY back its earlier value.
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  /// ":<number>".
  [[nodiscard]] const std::string& display() const { return display_; }

  /// Stops the server now (DISPLAY keeps naming it until destruction).
  void stop();

 private:
  explicit Xvfb(pid_t pid) : pid_(pid) {}

  pid_t pid_;
  std::string display_;
  std::optional<std::string> previous_display_;
  bool display_set_ = false;
};

}  // namespace orvane::test
