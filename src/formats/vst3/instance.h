#pragma once
// One live VST3 object pair (component and edit controller) with everything it needs,
// shared by the plug-in adapter and its processor; the deferred release that keeps
// the pair's teardown on the main thread; and the seam through which the adapter
// builds the processor.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "formats/vst3/abi.h"
#include "formats/vst3/host.h"
#include "formats/vst3/process.h"
#include "formats/vst3/util.h"
#include "wire/error.h"
#include "realtime/handover.h"
#include "wire/plugin.h"

namespace orvane::vst3 {

class Module;

/// A component and its controller. Shared between the `Vst3Plugin` and its processor;
/// the last reference tears the pair down (normally on the main thread, see `retire`).
/// A component and its controller. Shared between the `Vst3Plugin` and its processor;
/// the last reference tears the pair down (normally on the main thread, see `retire`).
struct Instance {
  Instance();
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  /// Main thread. Asks the controller's MIDI mapping again for every channel and
  /// controller number (bus 0; without a mapping every entry becomes empty) and
  /// publishes the new tables to the processor.
  void refresh_midi_map();
  /// Main thread. Looks at the note expressions of bus 0, channels 0 and 1 for tuning
  /// and brightness, and publishes the new tables to the processor.
  void refresh_note_expressions();

  // Held while connected: present only when both sides answered and were connected.
  Ref<IConnectionPoint> component_point;
  Ref<IConnectionPoint> controller_point;
  Ref<IAudioProcessor> processor;
  Ref<IComponent> component;
  Ref<IEditController> controller;
  std::shared_ptr<Shared> shared;
  Ref<Handler> handler;
  std::shared_ptr<Module> module;
  /// `setActive(true)` succeeded and was not undone. Set (release) when the processor
  /// is created; cleared by one exchange at teardown.
  std::atomic<bool> active{false};
  bool separate_controller = false;
  /// The MIDI map and note-expression set for the processor (its one reader):
  /// published whole by the refreshes above; `collect` runs in the adapter's idle.
  Handover<MidiTables> midi_tables;

 private:
  std::unique_ptr<MidiTables> latest_;  // main thread: what was published last
  void publish_midi_tables();
};

/// Hands the processor's instance reference to the main thread: the reference waits
/// in a bounded queue (256) until the next `bury`. Only when that queue is full is it
/// dropped at once on the calling thread. Any thread; lock-free.
void retire(std::shared_ptr<Instance> instance) noexcept;

/// Drops every instance reference `retire` queued; the last one of an instance tears
/// it down here. Main thread.
void bury();

/// Where the processor's buses are and how many channels each has.
struct Layout {
  std::optional<int32> main_input;
  std::optional<int32> aux_input;
  std::optional<int32> main_output;
  /// Channel count of every audio input and output bus, by index.
  std::vector<std::int32_t> input_channels;
  std::vector<std::int32_t> output_channels;
};

/// Builds the real-time side of `instance`, which is active with its buses arranged
/// and activated as `layout` says. Parameter values set before this call are already
/// waiting in `instance->shared->to_processor`; the first block must deliver them.
/// Main thread.
[[nodiscard]] Result<std::unique_ptr<Processor>> make_processor(std::shared_ptr<Instance> instance,
                                                                const Layout& layout,
                                                                double sample_rate,
                                                                std::uint32_t max_frames);

}  // namespace orvane::vst3
