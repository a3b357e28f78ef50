/*
 * Declares the plug-in and processor halves of the VST2 adapter, which hold the same Instance
 * through shared_ptr so the loaded effect outlives whichever half is destroyed first. The plug-in
 * half answers parameter, state, latency and editor calls and hands out the processor. The
 * processor turns each ProcessBlock into float channel arrays and a VstEvents-shaped event list
 * held in its own members, so process can run without allocating.
 */
#pragma once
// The VST2 adapter: `Vst2Plugin` (main thread) and its one `Vst2Processor` (one
// audio thread at a time), both holding the same shared `Instance`.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "formats/vst2/abi.h"
#include "formats/vst2/library.h"
#include "wire/plugin.h"

namespace orvane::vst2 {

class Vst2Plugin final : public Plugin {
 public:
  Vst2Plugin(PluginInfo info, std::shared_ptr<Instance> instance);
  ~Vst2Plugin() override;

  const PluginInfo& info() const override { return info_; }
  std::vector<ParamInfo> params() override;
  double value(std::uint32_t id) override;
  void set_value(std::uint32_t id, double value) override;
  std::string format_value(std::uint32_t id, double value) override;
  std::optional<double> parse_value(std::uint32_t id, std::string_view text) override;
  std::uint32_t latency() override;
  Result<std::vector<std::uint8_t>> save_state() override;
  Result<void> load_state(std::span<const std::uint8_t> bytes) override;
  bool has_editor() override;
  bool editor_available(WindowHost& windows) override;
  Result<void> open_editor(WindowHost& windows) override;
  void close_editor(WindowHost& windows) override;
  bool editor_open() override { return editor_.has_value(); }
  std::vector<Notice> idle(WindowHost& windows) override;
  Result<std::unique_ptr<Processor>> processor(double sample_rate,
                                               std::uint32_t max_frames) override;

 private:
  [[nodiscard]] bool known(std::uint32_t id) const;
  [[nodiscard]] abi::AEffect& effect() const { return *instance_->effect(); }

  PluginInfo info_;
  std::vector<float> defaults_;
  // Has a value only while the editor is open, and editor_open reports exactly that.
  std::optional<std::uint32_t> editor_;
  std::shared_ptr<Instance> instance_;
  std::uint32_t latency_ = 0;
  // Records that a processor has already been handed out; the adapter pairs one processor with
  // each plug-in.
  bool processor_taken_ = false;
};

class Vst2Processor final : public Processor {
 public:
  // The largest number of events passed to the plug-in in one call, which fixes the size of
  // EventBlock.
  static constexpr std::uint32_t kEventCapacity = 1024;

  Vst2Processor(std::shared_ptr<Instance> instance, abi::AEffectProcessProc process_fn,
                bool accumulate, double sample_rate, std::uint32_t max_frames);

  /// Audio thread; no allocation, no locks.
  void process(ProcessBlock& block) override;
  /// Audio thread; sends all-notes-off at the start of the next block.
  void reset() override { reset_pending_ = true; }

 private:
  // A `VstEvents` header followed by room for every event pointer.
  struct EventBlock {
    // Repeats the VstEvents prefix (int32, padding, intptr, pointer array at 16), so the block can
    // be passed where VstEvents is expected while holding kEventCapacity pointers instead of two.
    abi::VstInt32 numEvents;
    abi::VstIntPtr reserved;
    abi::VstEvent* events[kEventCapacity];
  };

  void fill_inputs(const ProcessBlock& block, std::uint32_t n);
  void add_midi(std::uint32_t& count, std::uint32_t delta, std::uint8_t status, std::uint8_t d1,
                std::uint8_t d2);

  std::vector<std::vector<float>> inputs_;
  std::vector<std::vector<float>> outputs_;
  std::vector<float*> input_ptrs_;
  std::vector<float*> output_ptrs_;
  std::shared_ptr<Instance> instance_;
  abi::AEffectProcessProc process_fn_;
  std::unique_ptr<abi::VstMidiEvent[]> midi_events_;
  std::unique_ptr<EventBlock> events_;
  std::uint32_t max_frames_;
  double sample_rate_;
  std::uint32_t num_inputs_;
  std::uint32_t num_outputs_;
  bool accumulate_;
  bool was_playing_ = false;
  bool reset_pending_ = false;
};

}  // namespace orvane::vst2
