#pragma once
// The real-time side of a CLAP instance.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "formats/clap/abi.h"
#include "formats/clap/events.h"
#include "formats/clap/instance.h"
#include "wire/plugin.h"

namespace orvane::clap {

inline constexpr std::uint32_t kInputEventCapacity = 2048;
inline constexpr std::uint32_t kOutputEventCapacity = 1024;

/// One audio port as the plug-in describes it.
struct Port {
  std::uint32_t channels = 0;
  std::uint32_t flags = 0;
};

/// The plug-in's audio ports, read when the processor is created.
struct Layout {
  std::vector<Port> inputs;
  std::vector<Port> outputs;
};

/// How notes reach the plug-in: as CLAP note events, as MIDI, or not at all.
struct Dialects {
  bool clap = false;
  bool midi = false;
};

/// Main thread. The port lists of "clap.audio-ports"; ports whose `get` fails are skipped.
[[nodiscard]] Layout read_layout(const clap_plugin* plugin, const clap_plugin_audio_ports* ports);
/// Main thread. The note dialect of the first input note port.
[[nodiscard]] Dialects read_dialects(const clap_plugin* plugin,
                                     const clap_plugin_note_ports* ports);
/// The first port flagged main, else port 0; none without ports.
[[nodiscard]] std::optional<std::size_t> main_port(const std::vector<Port>& ports);
/// The lowest-numbered port other than `main`; none if there is none.
[[nodiscard]] std::optional<std::size_t> aux_port(const std::vector<Port>& ports,
                                                  std::optional<std::size_t> main);

/// The `Processor` of a CLAP instance. Created on the main thread by
/// `ClapPlugin::processor`; `process` and `reset` run on one audio thread at a time and
/// never allocate or block; destroyed on the main thread.
class ClapProcessor final : public Processor {
 public:
  ClapProcessor(std::shared_ptr<Instance> instance, ProcessorEnds ends, Layout layout,
                Dialects dialects, std::uint32_t max_frames);
  ~ClapProcessor() override;

  void process(ProcessBlock& block) override;
  void reset() override;

 private:
  struct PortBuffers {
    std::uint32_t channels = 0;
    std::vector<float*> pointers;  // at least one entry
    std::vector<float> storage;    // channels x frame capacity
  };

  static void zero(ProcessBlock& block, std::size_t from);
  [[nodiscard]] bool ready_to_process();
  void connect_inputs(const ProcessBlock& block, std::uint32_t frames);
  void connect_outputs(const ProcessBlock& block);
  void queue_main_thread_changes();
  void queue_block_events(const ProcessBlock& block, std::uint32_t frames,
                          std::span<const Range> ranges);
  void queue_note(bool on, std::uint32_t time, std::uint8_t channel, std::uint8_t key,
                  float velocity);
  void deliver_outputs(ProcessBlock& block, std::uint32_t frames, std::span<const Range> ranges);

  std::shared_ptr<Instance> instance_;
  ProcessorEnds ends_;
  Layout layout_;
  Dialects dialects_;
  std::optional<std::size_t> main_input_, aux_input_, main_output_;
  std::uint32_t frame_capacity_;  // max(max_frames, 1)
  std::uint32_t max_frames_;
  std::vector<PortBuffers> inputs_, outputs_;
  std::vector<clap_audio_buffer> input_buffers_, output_buffers_;
  std::vector<float> silence_;
  InputEvents in_events_;
  OutputEvents out_events_;
  clap_event_transport transport_{};
  std::int64_t steady_time_ = 0;
  bool started_ = false;
  bool start_failed_ = false;
};

}  // namespace orvane::clap
