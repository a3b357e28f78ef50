#pragma once
// One opened Audio Unit behind the `Plugin` interface, the shared ownership of the
// platform unit by the adapter and its processor, and the listener that turns the
// unit's parameter and property changes into notices.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "formats/au/editor.h"
#include "formats/au/params.h"
#include "realtime/coalescing_list.h"
#include "realtime/handover.h"
#include "wire/plugin.h"
#include "platform/audio_toolbox.h"

namespace orvane::au {

/// What the unit's callbacks reach through its address while a processor renders. The
/// block fields are written by the processor before `AudioUnitRender` and read by the
/// callbacks inside it, on the same audio thread.
struct Inner {
  explicit Inner(AudioUnit unit) : unit(unit) {}
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;

  AudioUnit unit;
  /// Set (release) when `AudioUnitInitialize` succeeded; read (acquire) by disposal.
  std::atomic<bool> initialized{false};
  double sample_rate = 48000.0;
  std::uint32_t max_frames = 0;
  /// Input memory for buffers the unit hands over without any: bus 0 left and right,
  /// bus 1 left and right, `max_frames` samples each.
  std::vector<float> scratch;
  Transport transport;
  bool transport_changed = false;
  const float* input_left = nullptr;
  const float* input_right = nullptr;
  const float* aux_left = nullptr;
  const float* aux_right = nullptr;
  std::uint32_t frames = 0;
  EventList* out_events = nullptr;
  /// Parameter ranges sorted by id, from the main thread to the processor.
  Handover<std::vector<Range>> ranges;
};

/// Owns the platform unit for everyone who uses it. The last release disposes the unit
/// on the thread that created it or the main thread; from any other thread the
/// disposal is posted to the main thread.
class Unit {
 public:
  explicit Unit(AudioUnit unit) : inner_(std::make_unique<Inner>(unit)) {}
  ~Unit();
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;

  [[nodiscard]] Inner& inner() const { return *inner_; }
  [[nodiscard]] AudioUnit unit() const { return inner_->unit; }

 private:
  std::unique_ptr<Inner> inner_;  // at a fixed address for the callbacks
  std::thread::id thread_ = std::this_thread::get_id();
};

/// Uninitializes (when initialized) and disposes the unit, then frees `inner`. Main
/// thread, or the unit's creating thread.
void dispose(std::unique_ptr<Inner> inner);

/// One change the unit's listener reported, kept until the next `idle`.
struct Raw {
  enum class Kind : std::uint8_t { Value = 0, Gesture = 1, Property = 2 };
  Kind kind = Kind::Value;
  std::uint32_t id = 0;  // parameter id, or property id
  float value = 0.0f;    // Value
  bool begin = false;    // Gesture: true starts, false ends
};

/// The listener's deliveries waiting for `idle`: a parameter's newer value replaces
/// one still waiting, a property change waits once, and at most `kCapacity` entries
/// wait (more gestures are dropped until the idle).
struct EventQueue {
  static constexpr std::size_t kCapacity = 4096;
  // (property, id): a parameter's gestures and values share a key.
  using Key = std::pair<bool, std::uint32_t>;

  std::mutex mutex;
  CoalescingList<Key, Raw> raws{kCapacity};  // under mutex
};

/// The `Plugin` of one Audio Unit. Main thread only.
class AuPlugin final : public Plugin {
 public:
  /// Finds the unit `info` names by its id, creates an instance (asynchronously, with
  /// a time-out, for units that require it) and reads its parameters. Main thread.
  [[nodiscard]] static Result<std::unique_ptr<AuPlugin>> open(const PluginInfo& info);

  ~AuPlugin() override;

  const PluginInfo& info() const override { return info_; }
  std::vector<ParamInfo> params() override;
  double value(std::uint32_t id) override;
  void set_value(std::uint32_t id, double value) override;
  std::string format_value(std::uint32_t id, double value) override;
  std::optional<double> parse_value(std::uint32_t id, std::string_view text) override;
  std::uint32_t latency() override { return compute_latency(); }
  Result<std::vector<std::uint8_t>> save_state() override;
  Result<void> load_state(std::span<const std::uint8_t> bytes) override;
  bool has_editor() override;
  bool editor_available(WindowHost&) override { return has_editor(); }
  Result<void> open_editor(WindowHost& windows) override;
  void close_editor(WindowHost& windows) override;
  bool editor_open() override { return editor_.has_value(); }
  std::vector<Notice> idle(WindowHost& windows) override;
  Result<std::unique_ptr<Processor>> processor(double sample_rate,
                                               std::uint32_t max_frames) override;

  /// The shared unit, for tests.
  [[nodiscard]] const std::shared_ptr<Unit>& shared_unit() const { return unit_; }

 private:
  struct OpenEditor {
    Editor editor;
    double width = 0;
    double height = 0;
    std::uint32_t window = 0;
  };

  AuPlugin(PluginInfo info, std::shared_ptr<Unit> unit, std::unique_ptr<EventQueue> events,
           AUEventListenerRef listener, std::uint32_t component_type, bool is_v3);

  [[nodiscard]] AudioUnit unit() const { return unit_->unit(); }
  [[nodiscard]] const Param* find(std::uint32_t id) const;
  [[nodiscard]] std::uint32_t compute_latency() const;
  void refresh_params();
  void listen_params(bool add);
  void follow_editor_size(WindowHost& windows);

  PluginInfo info_;
  std::vector<Param> params_;
  std::map<std::uint32_t, std::size_t> index_;
  std::shared_ptr<Unit> unit_;
  std::unique_ptr<EventQueue> events_;  // at a fixed address for the listener
  AUEventListenerRef listener_ = nullptr;
  double sample_rate_ = 48000.0;
  std::optional<OpenEditor> editor_;
  std::uint32_t component_type_ = 0;
  std::uint32_t latency_ = 0;
  bool is_v3_ = false;
  bool processor_taken_ = false;
};

}  // namespace orvane::au
