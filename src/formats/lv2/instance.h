#pragma once
// One LV2 plug-in instance: the record shared by the adapter (main thread) and its
// processor (audio thread), and the adapter behind the `Plugin` interface.

#include <lilv/lilv.h>
#include <lv2/state/state.h>
#include <lv2/worker/worker.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/lv2/features.h"
#include "formats/lv2/ports.h"
#include "formats/lv2/run_gate.h"
#include "formats/lv2/state.h"
#include "wire/plugin.h"
#include "realtime/spsc_queue.h"

namespace orvane::lv2 {

/// Ids of `patch:writable` parameters start here, above any port index.
inline constexpr std::uint32_t kPatchIdBase = 0x40000000;
/// A plug-in with more ports than this is refused (its port ids would reach the
/// patch parameters').
inline constexpr std::uint32_t kMaxPorts = 65536;

/// A numeric `patch:writable` property of the plug-in, set through `patch:Set`
/// messages on its control atom input.
struct PatchParam {
  std::string uri;
  std::string label;
  LV2_URID property = 0;
  LV2_URID type = 0;  // atom:Float, atom:Double, atom:Int, atom:Long or atom:Bool
  ControlRange range;
};

/// A plain value for a patch parameter, from the main thread to the processor or back.
struct PatchValue {
  std::uint32_t index = 0;  // into `Instance::patch_params`
  float value = 0.0f;
};

inline constexpr std::size_t kPatchQueueCapacity = 1024;

/// Shared by an `Lv2Plugin` and its processor; the last holder, always on the main
/// thread, deactivates and frees the plug-in.
struct Instance {
  Instance() = default;
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  std::string uri;
  const LilvPlugin* plugin = nullptr;  // owned by the world; main thread only
  std::unique_ptr<Features> features;  // outlives `instance`
  LilvInstance* instance = nullptr;
  std::vector<Port> ports;  // index order
  std::vector<PatchParam> patch_params;

  /// One cell per port; control ports only are used. Inputs: written by the main
  /// thread (set_value, state) and by the processor (automation in a block); the
  /// processor copies them into the plug-in's buffers before each run. Outputs:
  /// written by the processor after each run, read by the main thread.
  std::unique_ptr<std::atomic<float>[]> controls;
  /// Patch parameter values as last set or reported, one per `patch_params` entry.
  std::unique_ptr<std::atomic<float>[]> patch_values;
  /// Patch parameter changes the main thread made, for the processor to send.
  SpscQueue<PatchValue> patch_to_audio{kPatchQueueCapacity};
  /// Patch values the plug-in reported (patch:Set on its outputs), for the main thread.
  SpscQueue<PatchValue> patch_to_main{kPatchQueueCapacity};

  const LV2_State_Interface* state = nullptr;    // null when the plug-in has none
  const LV2_Worker_Interface* worker = nullptr;  // null when the plug-in has none
  bool thread_safe_restore = false;
  /// Closed around a state restore while a processor runs (unless thread-safe).
  RunGate gate;
  /// True between the processor's activate and deactivate; main thread only.
  bool active = false;
  /// 1 while a processor exists. Release store by its maker and destructor.
  std::atomic<std::uint8_t> processor_alive{0};

  /// The port index designated `lv2:enabled`, latency and free-wheeling, or -1.
  std::int32_t enabled_port = -1;
  std::int32_t latency_port = -1;
  std::int32_t free_wheeling_port = -1;
};

}  // namespace orvane::lv2

namespace orvane::lv2 {

class Editor;

/// The `Plugin` of an LV2 instance. Main thread only.
class Lv2Plugin final : public Plugin {
 public:
  /// Opens the plug-in `info` names: its bundle is `info.plugin.path`, its URI
  /// `info.plugin.id`. Main thread.
  [[nodiscard]] static Result<std::unique_ptr<Lv2Plugin>> open(const PluginInfo& info);

  ~Lv2Plugin() override;

  const PluginInfo& info() const override { return info_; }
  std::vector<ParamInfo> params() override;
  double value(std::uint32_t id) override;
  void set_value(std::uint32_t id, double value) override;
  std::string format_value(std::uint32_t id, double value) override;
  std::optional<double> parse_value(std::uint32_t id, std::string_view text) override;
  std::uint32_t latency() override { return latency_; }
  Result<std::vector<std::uint8_t>> save_state() override;
  Result<void> load_state(std::span<const std::uint8_t> bytes) override;
  bool has_editor() override;
  bool editor_available(WindowHost& windows) override;
  Result<void> open_editor(WindowHost& windows) override;
  void close_editor(WindowHost& windows) override;
  bool editor_open() override { return editor_ != nullptr; }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> editor_resized(
      std::uint32_t width, std::uint32_t height) override;
  std::vector<Notice> idle(WindowHost& windows) override;
  Result<std::unique_ptr<Processor>> processor(double sample_rate,
                                               std::uint32_t max_frames) override;

  /// The shared record, for tests and the editor.
  [[nodiscard]] const std::shared_ptr<Instance>& instance() const { return instance_; }

  /// Called by the editor when its UI writes a control input (`index` a port index)
  /// or begins/ends a gesture on one. Main thread.
  void ui_wrote(std::uint32_t index, float value);
  void ui_gesture(std::uint32_t index, bool begin);

 private:
  Lv2Plugin(PluginInfo info, std::shared_ptr<Instance> instance);

  /// The range of parameter `id` (a port or a patch parameter), or null.
  [[nodiscard]] const ControlRange* range_of(std::uint32_t id) const;
  [[nodiscard]] float plain_of(std::uint32_t id) const;
  void store_plain(std::uint32_t id, float plain);
  /// Takes the state of this instance into a new one made at `sample_rate` and
  /// `max_frames`.
  Result<void> reinstantiate(double sample_rate, std::uint32_t max_frames);
  [[nodiscard]] SavedState capture() const;
  [[nodiscard]] Result<void> apply(const SavedState& state, Instance& target) const;

  PluginInfo info_;
  std::shared_ptr<Instance> instance_;
  std::unique_ptr<Editor> editor_;
  WindowHost* editor_windows_ = nullptr;  // the instance's window host, while `editor_` lives
  std::vector<PatchValue> patch_backlog_;  // changes the full queue could not take yet
  std::vector<Notice> notices_;
  std::uint32_t latency_ = 0;
  bool processor_taken_ = false;
};

}  // namespace orvane::lv2
