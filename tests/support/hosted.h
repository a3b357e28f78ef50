#pragma once
// A helper process hosted the way Orvane hosts it: the real executable, the control
// link over loopback TCP, the dispatch mapping in /dev/shm, and blocks run by the
// helper's workers through the real transport in either wait mode. `HostedTest` and
// `HostedBlocksTest` give each test a helper of its own.

#include <gtest/gtest.h>

#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <vector>

#include "orvane/audio_transport.h"
#include "orvane/helper_process.h"
#include "wire/protocol.h"
#include "wire/shm.h"

namespace orvane::test {

/// The JSON text of a response, for exact comparisons.
std::string json_of(const Result<bridge::Response>& response);

/// What a prepared block's inputs hold: sample i of a channel is its signal at i. A
/// channel without a signal is left as the region has it.
using Signal = float (*)(std::uint32_t frame);
struct BlockInputs {
  Signal left = nullptr;
  Signal right = nullptr;
  Signal aux_left = nullptr;
  Signal aux_right = nullptr;
};

/// Records the failure of a typed ask: a failed link, an Error answer (its text) or an
/// answer of another kind. Fatal, so ASSERT_NO_FATAL_FAILURE can stop the test on it.
void fail_ask(const bridge::Request& request, const Result<bridge::Response>& answer,
              std::source_location where);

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
  /// Sends a request and returns the answer as `R`; any other outcome fails the test
  /// (see `fail_ask`) and gives `R{}`.
  template <class R>
  R ask(std::uint32_t instance, const bridge::Request& request,
        std::source_location where = std::source_location::current());
  /// The text of the helper's Error answer; "no error" for any other answer and
  /// "link failed: ..." when none came.
  std::string error_of(std::uint32_t instance, const bridge::Request& request);
  /// The notices an idle pass of `instance` brings.
  std::vector<bridge::WireNotice> notices(std::uint32_t instance);
  /// Initialize with this helper's dispatch mapping (a fatal failure when refused).
  void initialize();
  /// Asks the helper to exit and expects it to end with status 0.
  void shutdown();
  /// Open a mock by id in `instance`.
  void open_mock(std::uint32_t instance, std::string_view id);

  /// Creates a block region and installs the instance's processor on it (a refusal is
  /// a fatal failure, as for `ask<R>`).
  app::BlockRegion& install(std::uint32_t instance, std::uint32_t frames_cap = 64,
                            std::uint32_t events_cap = 16, double sample_rate = 48000);
  /// `install`, then sets the region up for blocks of `frames` frames with its main
  /// inputs on and filled from `inputs`.
  app::BlockRegion& prepare(std::uint32_t instance, const BlockInputs& inputs,
                            std::uint32_t frames = 64, std::uint32_t events_cap = 16,
                            double sample_rate = 48000);
  /// Runs the region's current block (or a reset) and waits for it.
  Result<void> run(app::BlockRegion& region, std::uint32_t instance,
                   std::uint32_t command = bridge::kCommandProcess);
  /// `run`, expecting the block to come back done.
  void process(app::BlockRegion& region, std::uint32_t instance,
               std::uint32_t command = bridge::kCommandProcess);

  std::string output_path;
  std::optional<app::HelperProcess> helper;
  std::optional<app::Dispatch> dispatch;
  std::vector<std::unique_ptr<app::BlockRegion>> regions;
};

template <class R>
R Hosted::ask(std::uint32_t instance, const bridge::Request& request, std::source_location where) {
  Result<bridge::Response> answer = helper ? helper->request(instance, request) : fail("no helper");
  if (answer) {
    if (auto* typed = std::get_if<R>(&*answer)) return std::move(*typed);
  }
  fail_ask(request, answer, where);
  return R{};
}

/// A test with a helper of its own, initialized before the test body and shut down
/// after it, expecting status 0 unless the test sets `ended_` (it ended the helper).
class HostedTest : public ::testing::Test {
 protected:
  void SetUp() override { start(app::WaitMode::Native); }
  void TearDown() override;
  /// Launches and initializes the helper. A fixture that needs something first (a
  /// display, files the plug-ins read) overrides SetUp and calls this.
  void start(app::WaitMode mode, std::string token = "t0k3n",
             std::vector<std::string> environment = {});

  template <class R>
  R ask(std::uint32_t slot, const bridge::Request& request,
        std::source_location where = std::source_location::current()) {
    return hosted_->ask<R>(slot, request, where);
  }
  std::string error_of(std::uint32_t slot, const bridge::Request& request) {
    return hosted_->error_of(slot, request);
  }
  std::vector<bridge::WireNotice> idle(std::uint32_t slot) { return hosted_->notices(slot); }
  void run(app::BlockRegion& region, std::uint32_t slot,
           std::uint32_t command = bridge::kCommandProcess) {
    hosted_->process(region, slot, command);
  }

  std::optional<Hosted> hosted_;
  bool ended_ = false;
};

/// `HostedTest` once in each wait mode:
///   INSTANTIATE_TEST_SUITE_P(WaitModes, Suite, test::wait_modes(), test::wait_mode_name);
class HostedBlocksTest : public HostedTest, public ::testing::WithParamInterface<app::WaitMode> {
 protected:
  void SetUp() override { start(GetParam()); }
};

inline auto wait_modes() {
  return ::testing::Values(app::WaitMode::Native, app::WaitMode::Socket);
}
std::string wait_mode_name(const ::testing::TestParamInfo<app::WaitMode>& info);

/// Every output sample i in [from, frames) is `expected(i, left)`, exactly.
template <class F>
void expect_output(const app::BlockRegion& region, std::uint32_t frames, F expected,
                   std::uint32_t from = 0) {
  const auto out_l = region.channel(app::BlockChannel::OutLeft);
  const auto out_r = region.channel(app::BlockChannel::OutRight);
  for (std::uint32_t i = from; i < frames; ++i) {
    ASSERT_EQ(out_l[i], expected(i, true)) << "left " << i;
    ASSERT_EQ(out_r[i], expected(i, false)) << "right " << i;
  }
}

/// Every output sample i in [from, frames) is its side's main input times `gain(i)`,
/// exactly.
template <class Gain>
void expect_gain(const app::BlockRegion& region, std::uint32_t frames, Gain gain,
                 std::uint32_t from = 0) {
  const auto in_l = region.channel(app::BlockChannel::MainInLeft);
  const auto in_r = region.channel(app::BlockChannel::MainInRight);
  expect_output(
      region, frames,
      [&](std::uint32_t i, bool left) { return (left ? in_l[i] : in_r[i]) * gain(i); }, from);
}
inline void expect_gain(const app::BlockRegion& region, std::uint32_t frames, float gain,
                        std::uint32_t from = 0) {
  expect_gain(
      region, frames, [gain](std::uint32_t) { return gain; }, from);
}

class User;

/// Opens `info` in a helper of its own and shows its editor: a top-level window titled
/// with the plug-in's name, which the plug-in embeds its view into, gone once the
/// helper is asked to close the editor. `user` watches the display the helper uses.
void expect_editor_embeds(const PluginInfo& info, User& user);

/// One line per event record, every field in it, for exact comparisons.
std::vector<std::string> event_texts(std::span<const app::EventRecord> records);

/// The file the recorder test plug-ins log what they receive to (named by the
/// helper's environment), removed with the object.
struct RecorderLog {
  RecorderLog();
  ~RecorderLog();
  RecorderLog(const RecorderLog&) = delete;
  RecorderLog& operator=(const RecorderLog&) = delete;

  /// The helper's environment entry that names the file.
  [[nodiscard]] std::string environment() const;
  /// What the file holds now.
  [[nodiscard]] std::string text() const;

  std::string path;
};

}  // namespace orvane::test
