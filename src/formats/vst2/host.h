#pragma once
// The host side a VST2 plug-in calls back into: one `HostState` per instance, the
// per-parameter automation slots, the thread-local values that tell the callback
// where it is called from, and turning the callback's marks into notices.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "formats/vst2/abi.h"
#include "wire/plugin.h"

namespace orvane::vst2 {

/// One parameter's automation record. Written by the callback on any thread, drained
/// on the main thread.
struct ParamSlot {
  static constexpr std::uint8_t kChanged = 1, kBegin = 2, kEnd = 4;
  std::atomic<float> value{0.0f};
  std::atomic<std::uint8_t> marks{0};
};

/// The transport of the last processed block, for callers outside processing.
struct TransportSnapshot {
  double sample_pos = 0, sample_rate = 0, nano_seconds = 0, ppq_pos = 0, tempo = 0, bar_start = 0,
         cycle_start = 0, cycle_end = 0;
  std::int32_t numerator = 0, denominator = 0, flags = 0;
};

/// The host-side state of one instance; its address is in `AEffect.user`, so it never
/// moves. Fields the callback reads from arbitrary threads are atomics (relaxed: each
/// is a value in its own right, none publishes another).
class HostState {
 public:
  static constexpr std::uint64_t kTag = 0x4F52564E56535432;  // identifies a live state

  explicit HostState(std::int32_t current_id);
  HostState(const HostState&) = delete;
  HostState& operator=(const HostState&) = delete;

  /// Whether `candidate` points at a state (checks the tag). Any thread.
  [[nodiscard]] static HostState* from(void* candidate);

  /// Publishes `count` zeroed slots, once. Called right after creation.
  void publish_slots(std::int32_t count);
  /// The slot of `index`, or null before publication or out of range. Any thread.
  [[nodiscard]] ParamSlot* slot(std::int32_t index);

  /// Stores the transport of a block's first sub-block. Audio thread; lock-free.
  void store_transport(const TransportSnapshot& snapshot);
  /// The last stored transport. Any thread; lock-free.
  [[nodiscard]] TransportSnapshot load_transport() const;

  /// Turns the marks gathered since the last call into notices. `get_parameter` reads
  /// a parameter's current value for a gesture without a value. Main thread.
  void drain(std::vector<Notice>& out, abi::AEffect* effect,
             abi::AEffectGetParameterProc get_parameter, std::int32_t num_params);

  std::uint64_t tag = kTag;
  std::atomic<double> sample_rate{44100.0};
  std::atomic<std::uint64_t> pending_size{0};  // width << 32 | height
  abi::VstTimeInfo time{};                     // the sub-block being processed
  EventList* midi_out = nullptr;               // only during a processing call
  std::uint32_t block_frames = 0;              // of the block being processed
  std::uint32_t block_offset = 0;
  std::atomic<std::uint32_t> block_size{512};
  std::atomic<std::int32_t> current_id{0};
  std::atomic<bool> dirty{false};
  std::atomic<bool> update_display{false};
  std::atomic<bool> io_changed{false};
  std::atomic<bool> need_idle{false};

 private:
  std::array<std::atomic<double>, 8> transport_f64_{};
  std::array<std::atomic<std::int32_t>, 3> transport_i32_{};
  std::unique_ptr<ParamSlot[]> slot_storage_;
  std::atomic<std::int32_t> slot_count_{0};  // release-stored after the slots exist
};

/// The state of the plug-in being created on this thread (its `AEffect.user` is not
/// set yet while the entry point runs).
extern thread_local HostState* CREATING;
/// The state whose plug-in this thread is processing.
extern thread_local HostState* PROCESSING;
/// The host itself is changing parameters on this thread: automation is ignored.
extern thread_local bool SUPPRESS;

/// Sets `SUPPRESS` for its lifetime and restores the previous value.
class SuppressScope {
 public:
  SuppressScope() : previous_(SUPPRESS) { SUPPRESS = true; }
  ~SuppressScope() { SUPPRESS = previous_; }
  SuppressScope(const SuppressScope&) = delete;
  SuppressScope& operator=(const SuppressScope&) = delete;

 private:
  bool previous_;
};

/// The host callback handed to every plug-in. Any thread; never blocks or allocates.
abi::VstIntPtr callback(abi::AEffect* effect, abi::VstInt32 opcode, abi::VstInt32 index,
                        abi::VstIntPtr value, void* ptr, float opt) noexcept;

}  // namespace orvane::vst2
