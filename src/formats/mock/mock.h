#pragma once
// The two built-in plug-ins: a gain effect and a sine instrument. The gain effect
// also carries hidden parameters that crash, hang, overrun or slow its processor,
// so failure handling can be exercised without a misbehaving plug-in file.

#include <array>
#include <atomic>
#include <memory>

#include "wire/plugin.h"

namespace orvane::mock {

/// Parameter ids.
inline constexpr std::uint32_t kGain = 0;  // "Gain" on the effect, "Level" on the instrument
inline constexpr std::uint32_t kLatency = 1;
inline constexpr std::uint32_t kCrash = 98;
inline constexpr std::uint32_t kHang = 99;
inline constexpr std::uint32_t kLate = 96;
inline constexpr std::uint32_t kSlow = 97;

/// Exit status of the crash hook.
inline constexpr int kCrashExitStatus = 70;
/// Latency of the effect while its "Latency" switch is on.
inline constexpr std::uint32_t kLatencySamples = 64;

/// Six parameter cells shared by a `Mock` and its `MockProcessor`. Each cell is one
/// atomic 64-bit word; there is no ordering between cells. Any thread.
class ParamStore {
 public:
  ParamStore();
  /// The cell for a parameter id, or null for ids no mock knows.
  [[nodiscard]] std::atomic<double>* cell(std::uint32_t id);
  [[nodiscard]] double load(std::size_t index) const {
    return cells_[index].load(std::memory_order_relaxed);
  }

 private:
  std::array<std::atomic<double>, 6> cells_;
};

/// The `Plugin` of both mocks. Main thread.
class Mock final : public Plugin {
 public:
  explicit Mock(PluginInfo info);

  const PluginInfo& info() const override { return info_; }
  std::vector<ParamInfo> params() override;
  double value(std::uint32_t id) override;
  void set_value(std::uint32_t id, double value) override;
  std::string format_value(std::uint32_t id, double value) override;
  std::optional<double> parse_value(std::uint32_t id, std::string_view text) override;
  std::uint32_t latency() override;
  Result<std::vector<std::uint8_t>> save_state() override;
  Result<void> load_state(std::span<const std::uint8_t> bytes) override;
  bool has_editor() override { return true; }
  bool editor_available(WindowHost&) override { return true; }
  Result<void> open_editor(WindowHost& windows) override;
  void close_editor(WindowHost& windows) override;
  bool editor_open() override { return editor_open_; }
  std::vector<Notice> idle(WindowHost& windows) override;
  Result<std::unique_ptr<Processor>> processor(double sample_rate,
                                               std::uint32_t max_frames) override;

 private:
  // Runs `change` and queues LatencyChanged when the effect's latency moved.
  template <class F>
  void watch_latency(F&& change);

  PluginInfo info_;
  std::shared_ptr<ParamStore> store_;
  std::vector<Notice> pending_;
  bool editor_open_ = false;
  std::uint32_t editor_window_ = 0;
  bool processor_taken_ = false;
};

/// The `Processor` of both mocks. Audio thread; allocation-free apart from the hooks.
class MockProcessor final : public Processor {
 public:
  MockProcessor(std::shared_ptr<ParamStore> store, double sample_rate, bool instrument);

  void process(ProcessBlock& block) override;
  void reset() override { note_active_ = false; }

 private:
  void apply(const Event& event, EventList* out_events);

  std::shared_ptr<ParamStore> store_;
  double sample_rate_;
  bool instrument_;
  bool note_active_ = false;
  std::uint8_t key_ = 0;
  float velocity_ = 0.0f;
  double phase_ = 0.0;
  bool late_done_ = false;
};

/// Opens the mock whose id equals `info.plugin.id`. Main thread.
[[nodiscard]] Result<std::unique_ptr<Plugin>> open(const PluginInfo& info);

}  // namespace orvane::mock
