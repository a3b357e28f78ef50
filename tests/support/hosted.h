#pragma once
// A helper process hosted the way Orvane hosts it: the real executable, the control
// link over loopback TCP, and the dispatch mapping in /dev/shm.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "wire/protocol.h"
#include "orvane/audio_transport.h"
#include "orvane/helper_process.h"

namespace orvane::test {

/// The JSON text of a response, for exact comparisons.
std::string json_of(const Result<bridge::Response>& response);

/// A launched helper with its dispatch mapping (not yet initialized).
struct Hosted {
  explicit Hosted(app::WaitMode mode = app::WaitMode::Socket, std::string token = "t0k3n",
                  std::vector<std::string> environment = {});
  /// Ends the helper and removes the file its output went to.
  ~Hosted();
  Hosted(const Hosted&) = delete;
  Hosted& operator=(const Hosted&) = delete;

  /// Sends a request and returns the response's JSON text (or the failure's chain).
  std::string ask(std::uint32_t instance, const bridge::Request& request);
  /// Initialize with this helper's dispatch mapping.
  void initialize();
  /// Open a mock by id in `instance`.
  void open_mock(std::uint32_t instance, std::string_view id);
  /// Creates a block region and installs the instance's processor on it.
  app::BlockRegion& install(std::uint32_t instance, std::uint32_t frames_cap = 64,
                            std::uint32_t events_cap = 16, double sample_rate = 48000);
  /// Runs the region's current block (or a reset) and waits for it.
  Result<void> run(app::BlockRegion& region, std::uint32_t instance, std::uint32_t command = 1);

  std::string output_path;
  std::optional<app::HelperProcess> helper;
  std::optional<app::Dispatch> dispatch;
  std::vector<std::unique_ptr<app::BlockRegion>> regions;
};

}  // namespace orvane::test
