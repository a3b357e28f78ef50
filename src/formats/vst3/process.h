#pragma once
// The real-time side of a VST3 instance: the host objects a `process` call carries
// (parameter changes, event lists), the MIDI tables the audio thread reads, and
// `Vst3Processor`, which turns one block into one `IAudioProcessor::process` call and
// its results back into the block.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "formats/vst3/abi.h"
#include "wire/plugin.h"

namespace orvane::vst3 {

struct Instance;
struct Layout;

inline constexpr int32 kEventListCapacity = 1024;
inline constexpr int32 kParamQueueCount = 256;
inline constexpr int32 kParamPointCapacity = 128;

/// A fixed-capacity `IEventList`. Owned by its processor: the reference count only
/// reports. Audio thread; nothing here allocates.
class EventList final : public IEventList {
 public:
  explicit EventList(int32 capacity);
  EventList(const EventList&) = delete;
  EventList& operator=(const EventList&) = delete;

  tresult queryInterface(const TUID iid, void** obj) override;
  uint32 addRef() override;
  uint32 release() override;
  int32 getEventCount() override;
  tresult getEvent(int32 index, Event& e) override;
  tresult addEvent(Event& e) override;

  void clear() { count_ = 0; }
  [[nodiscard]] int32 size() const { return count_; }
  [[nodiscard]] const Event& operator[](int32 index) const { return events_[index]; }

 private:
  std::unique_ptr<Event[]> events_;
  int32 capacity_;
  int32 count_ = 0;
  std::atomic<uint32> references_{1};
};

/// One parameter's points in a block (`IParamValueQueue`), room for 128.
class ParamQueue final : public IParamValueQueue {
 public:
  ParamQueue() = default;
  ParamQueue(const ParamQueue&) = delete;
  ParamQueue& operator=(const ParamQueue&) = delete;

  tresult queryInterface(const TUID iid, void** obj) override;
  uint32 addRef() override;
  uint32 release() override;
  ParamID getParameterId() override { return id_; }
  int32 getPointCount() override { return count_; }
  tresult getPoint(int32 index, int32& sampleOffset, ParamValue& value) override;
  tresult addPoint(int32 sampleOffset, ParamValue value, int32& index) override;

  void reset(ParamID id) {
    id_ = id;
    count_ = 0;
  }
  /// `addPoint` without the index.
  void add(int32 offset, ParamValue value);
  /// A value from before the block, at offset 0 ahead of the block's own points; a
  /// point of the block at offset 0, or a full queue, wins over it.
  void add_first(ParamValue value);

 private:
  struct Point {
    int32 offset;
    ParamValue value;
  };
  std::array<Point, kParamPointCapacity> points_{};
  ParamID id_ = 0;
  int32 count_ = 0;
  std::atomic<uint32> references_{1};
};

/// A pool of 256 `ParamQueue`s (`IParameterChanges`), of which the first `size` are
/// in use in the current block.
class ParamChanges final : public IParameterChanges {
 public:
  ParamChanges();
  ParamChanges(const ParamChanges&) = delete;
  ParamChanges& operator=(const ParamChanges&) = delete;

  tresult queryInterface(const TUID iid, void** obj) override;
  uint32 addRef() override;
  uint32 release() override;
  int32 getParameterCount() override { return count_; }
  IParamValueQueue* getParameterData(int32 index) override;
  IParamValueQueue* addParameterData(const ParamID& id, int32& index) override;

  void clear() { count_ = 0; }
  /// `addParameterData` and `addPoint` in one; dropped when all 256 queues are in use.
  void add(ParamID id, int32 offset, ParamValue value);
  /// `ParamQueue::add_first` for `id`'s queue, taking a new one if needed (dropped
  /// when all 256 are in use).
  void add_first(ParamID id, ParamValue value);
  [[nodiscard]] ParamQueue& queue(int32 index) { return queues_[index]; }

 private:
  ParamQueue* find_or_add(ParamID id, int32& index);

  std::unique_ptr<ParamQueue[]> queues_;
  int32 count_ = 0;
  std::atomic<uint32> references_{1};
};

/// Which parameter each MIDI controller drives (16 channels x 131 controller numbers:
/// 0..127 control changes, 128 channel aftertouch, 129 pitch bend, 130 program
/// change) and which note expressions the plug-in offers. Built on the main thread,
/// handed to the audio thread whole.
struct MidiTables {
  static constexpr int kControllers = 131;
  static constexpr std::uint8_t kTuning = 1 << 0;
  static constexpr std::uint8_t kBrightness = 1 << 1;

  std::array<std::optional<ParamID>, 16 * kControllers> map{};
  std::uint8_t note_expressions = 0;

  [[nodiscard]] std::optional<ParamID> controller(int channel, int number) const {
    return map[static_cast<std::size_t>(channel * kControllers + number)];
  }
};

/// The `Processor` of a VST3 instance. Created on the main thread by
/// `Vst3Plugin::processor` with the instance already active; `process` and `reset` run
/// on one audio thread at a time and never allocate or block. Its destruction hands
/// the instance to the main thread (`GRAVEYARD`).
class Vst3Processor final : public Processor {
 public:
  Vst3Processor(std::shared_ptr<Instance> instance, const Layout& layout, double sample_rate,
                std::uint32_t max_frames);
  ~Vst3Processor() override;
  Vst3Processor(const Vst3Processor&) = delete;
  Vst3Processor& operator=(const Vst3Processor&) = delete;

  void process(ProcessBlock& block) override;
  void reset() override;

 private:
  struct Bus {
    std::vector<float> samples;    // channels x max_frames
    std::vector<float*> pointers;  // at least one entry
    int32 channels = 0;
  };

  void take_main_thread_changes();
  void queue_block_events(const ProcessBlock& block, std::uint32_t frames,
                          const MidiTables& tables);
  void queue_expression(const orvane::Event& event, int32 offset, const MidiTables& tables);
  /// A three-byte MIDI message as a VST3 note event or a mapped parameter change.
  void queue_midi(std::uint8_t status, std::uint8_t data1, std::uint8_t data2, int32 offset,
                  const MidiTables& tables);
  void add_input_event(Event& event, int32 offset);
  void fill_context(const Transport& transport, std::uint32_t frames);
  void fill_inputs(const ProcessBlock& block, std::uint32_t frames);
  void deliver_outputs(ProcessBlock& block, std::uint32_t frames);

  std::shared_ptr<Instance> instance_;
  IAudioProcessor* processor_;
  std::optional<int32> main_output_, main_input_, aux_input_;
  std::vector<Bus> inputs_, outputs_;
  std::vector<AudioBusBuffers> input_buffers_, output_buffers_;
  ParamChanges input_changes_, output_changes_;
  EventList input_events_{kEventListCapacity}, output_events_{kEventListCapacity};
  double sample_rate_;
  std::uint32_t max_frames_;
  std::int64_t continuous_time_ = 0;
  ProcessContext context_{};
  double ppq_ = 0.0;  // the position of the current block, for its events
  bool processing_ = false;
};

}  // namespace orvane::vst3
