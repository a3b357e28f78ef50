#include "formats/lv2/process.h"

#include <lilv/lilv.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "formats/lv2/atoms.h"
#include "formats/lv2/convert.h"
#include "formats/lv2/instance.h"
#include "formats/lv2/worker.h"
#include "realtime/event_ranges.h"
#include "wire/midi.h"

namespace orvane::lv2 {
namespace {

/// Input events an atom input holds room for in one `run`, besides a position.
constexpr std::size_t kInputEventCapacity = 2048;

/// The bytes of an atom port's buffer: the plug-in's `rsz:minimumSize` if larger than
/// what the host offers every plug-in, and always room for a full block of input.
std::size_t atom_buffer_bytes(const Port& port) {
  const std::size_t block = sizeof(LV2_Atom_Sequence) + kPositionEventBytes +
                            kInputEventCapacity * std::max(kMidiEventBytes, kPatchEventBytes);
  const std::size_t bytes = std::max<std::size_t>({port.minimum_size, kSequenceSize, block});
  return (bytes + 7) & ~std::size_t{7};
}

/// The `Processor` of an LV2 instance. Made and destroyed on the main thread;
/// `process` and `reset` run on one audio thread at a time and never allocate or wait.
class Lv2Processor final : public Processor {
 public:
  explicit Lv2Processor(std::shared_ptr<Instance> instance);
  ~Lv2Processor() override;

  void process(ProcessBlock& block) override;
  void reset() override;

 private:
  struct AtomPort {
    std::uint32_t index = 0;
    std::vector<std::uint64_t> storage;  // 8-byte aligned bytes
    SequenceWriter writer;               // inputs only
    [[nodiscard]] std::span<std::uint8_t> bytes() {
      return {reinterpret_cast<std::uint8_t*>(storage.data()), storage.size() * 8};
    }
  };
  /// Where one audio port reads or writes in the current block.
  struct AudioPort {
    std::uint32_t index = 0;
    float* own = nullptr;   // scratch for an output, silence for an input
    float* data = nullptr;  // this block's first sample; a segment gets data + offset
  };

  void connect_audio(std::uint32_t offset);
  void point_audio(const ProcessBlock& block, std::uint32_t frames);
  void load_controls();
  void publish_controls();
  void begin_sequences(const ProcessBlock& block, bool first);
  void apply_param(const Event& event, std::uint32_t frame);
  void write_event(const Event& checked, std::uint32_t frame);
  void run_segment(std::uint32_t offset, std::uint32_t frames, std::uint32_t block_frames,
                   ProcessBlock& block);
  void read_outputs(std::uint32_t offset, std::uint32_t frames, std::uint32_t block_frames,
                    ProcessBlock& block);
  [[nodiscard]] bool transport_changed(const Transport& transport) const;
  void restart();

  std::shared_ptr<Instance> instance_;  // first: the worker below stops before it goes
  const LV2_Descriptor* descriptor_;
  LV2_Handle handle_;
  double rate_;
  std::uint32_t max_frames_;
  AtomUrids urids_;
  std::unique_ptr<Worker> worker_;

  std::vector<float> controls_;  // every port's control cell; only control ports use theirs
  std::vector<std::uint32_t> control_inputs_, control_outputs_;
  std::vector<float> silence_;
  std::vector<float> mono_in_;  // (L+R)/2 for a plug-in with one main input
  std::vector<float> scratch_;  // outputs beyond the main pair, CV outputs
  std::vector<AudioPort> audio_;
  std::optional<std::size_t> main_in_[2], side_in_[2], main_out_[2];  // into audio_
  std::size_t main_inputs_ = 0, main_outputs_ = 0;
  std::vector<AtomPort> atom_inputs_, atom_outputs_;
  AtomPort* midi_port_ = nullptr;     // where notes and MIDI go
  AtomPort* time_port_ = nullptr;     // where time:Position goes
  AtomPort* control_port_ = nullptr;  // where patch:Set goes

  std::optional<Transport> last_transport_;  // as of the last position sent
  std::uint32_t last_frames_ = 0;            // frames since then
  bool reset_pending_ = false;
};

Lv2Processor::Lv2Processor(std::shared_ptr<Instance> instance)
    : instance_(std::move(instance)),
      descriptor_(lilv_instance_get_descriptor(instance_->instance)),
      handle_(lilv_instance_get_handle(instance_->instance)),
      rate_(instance_->features->sample_rate()),
      max_frames_(std::max<std::uint32_t>(instance_->features->max_block(), 1)),
      urids_(AtomUrids::map(URIDS().map_feature)),
      controls_(instance_->ports.size(), 0.0f),
      silence_(max_frames_, 0.0f) {
  std::size_t extra_outputs = 0;
  for (const Port& port : instance_->ports) {
    const bool audio_like = port.kind == PortKind::Audio || port.kind == PortKind::Cv;
    if (audio_like && !port.is_input()) ++extra_outputs;
  }
  scratch_.assign(extra_outputs * max_frames_, 0.0f);
  std::size_t next_scratch = 0;
  // Reserved up front: the atom ports' writers and the pointers below stay valid.
  atom_inputs_.reserve(instance_->ports.size());
  atom_outputs_.reserve(instance_->ports.size());
  for (const Port& port : instance_->ports) {
    switch (port.kind) {
      case PortKind::Control:
        (port.is_input() ? control_inputs_ : control_outputs_).push_back(port.index);
        controls_[port.index] = instance_->controls[port.index].load(std::memory_order_relaxed);
        descriptor_->connect_port(handle_, port.index, &controls_[port.index]);
        break;
      case PortKind::Audio:
      case PortKind::Cv: {
        AudioPort audio{port.index, silence_.data(), silence_.data()};
        const std::size_t at = audio_.size();
        if (!port.is_input()) {
          audio.own = audio.data = scratch_.data() + next_scratch++ * max_frames_;
          if (port.kind == PortKind::Audio && main_outputs_ < 2) main_out_[main_outputs_++] = at;
        } else if (port.kind == PortKind::Audio && port.side_chain) {
          if (!side_in_[0])
            side_in_[0] = at;
          else if (!side_in_[1])
            side_in_[1] = at;
        } else if (port.kind == PortKind::Audio && main_inputs_ < 2) {
          main_in_[main_inputs_++] = at;
        }
        audio_.push_back(audio);
        break;
      }
      case PortKind::Atom: {
        auto& list = port.is_input() ? atom_inputs_ : atom_outputs_;
        AtomPort& atom = list.emplace_back();
        atom.index = port.index;
        atom.storage.assign(atom_buffer_bytes(port) / 8, 0);
        if (port.is_input()) {
          atom.writer = SequenceWriter(atom.bytes(), urids_);
          if (port.supports_midi && midi_port_ == nullptr) midi_port_ = &atom;
          if (port.supports_time_position && time_port_ == nullptr) time_port_ = &atom;
          if (control_port_ == nullptr) control_port_ = &atom;
        } else {
          prepare_output(atom.bytes(), urids_);
        }
        descriptor_->connect_port(handle_, port.index, atom.storage.data());
        break;
      }
      case PortKind::Other:
        // Only optional ports get here; they are told there is nothing to connect.
        descriptor_->connect_port(handle_, port.index, nullptr);
        break;
    }
  }
  if (main_inputs_ == 1) mono_in_.assign(max_frames_, 0.0f);
  connect_audio(0);

  if (instance_->worker != nullptr) {
    worker_ = std::make_unique<Worker>();
    worker_->attach(handle_, instance_->worker);
  }
  instance_->features->set_work_scheduler(worker_.get());
}

Lv2Processor::~Lv2Processor() {
  instance_->features->set_work_scheduler(nullptr);
  if (worker_) worker_->stop();
  instance_->processor_alive.store(0, std::memory_order_release);
}

void Lv2Processor::connect_audio(std::uint32_t offset) {
  for (const AudioPort& port : audio_) {
    descriptor_->connect_port(handle_, port.index, port.data + offset);
  }
}

void Lv2Processor::point_audio(const ProcessBlock& block, std::uint32_t frames) {
  const auto source = [&](std::span<const float> in) {
    return in.size() < frames ? silence_.data() : const_cast<float*>(in.data());
  };
  for (AudioPort& port : audio_) port.data = port.own;
  if (main_inputs_ == 1) {
    const float* left = source(block.input_left);
    const float* right = source(block.input_right);
    for (std::uint32_t i = 0; i < frames; ++i) mono_in_[i] = (left[i] + right[i]) * 0.5f;
    audio_[*main_in_[0]].data = mono_in_.data();
  } else if (main_inputs_ == 2) {
    audio_[*main_in_[0]].data = source(block.input_left);
    audio_[*main_in_[1]].data = source(block.input_right);
  }
  for (int side = 0; side < 2; ++side) {
    if (!side_in_[side]) continue;
    audio_[*side_in_[side]].data =
        block.aux ? source(side == 0 ? block.aux->left : block.aux->right) : silence_.data();
  }
  if (main_out_[0]) audio_[*main_out_[0]].data = block.output_left.data();
  if (main_out_[1]) audio_[*main_out_[1]].data = block.output_right.data();
}

void Lv2Processor::load_controls() {
  for (const std::uint32_t index : control_inputs_) {
    controls_[index] = instance_->controls[index].load(std::memory_order_relaxed);
  }
}

void Lv2Processor::publish_controls() {
  for (const std::uint32_t index : control_outputs_) {
    instance_->controls[index].store(controls_[index], std::memory_order_relaxed);
  }
}

bool Lv2Processor::transport_changed(const Transport& t) const {
  if (!last_transport_) return true;
  const Transport& last = *last_transport_;
  if (t.playing != last.playing || t.tempo != last.tempo || t.numerator != last.numerator ||
      t.denominator != last.denominator) {
    return true;
  }
  // Where the last position sent would have moved by now; a jump is anything more than
  // half a sample away (a loop's wrap, a locate).
  const double beats_per_frame = last.tempo > 0.0 ? last.tempo / 60.0 / rate_ : 0.0;
  const double expected =
      last.position + (last.playing ? beats_per_frame * static_cast<double>(last_frames_) : 0.0);
  const double tolerance = std::max(beats_per_frame * 0.5, 1e-9);
  return !(std::abs(t.position - expected) <= tolerance);
}

void Lv2Processor::begin_sequences(const ProcessBlock& block, bool first) {
  for (AtomPort& port : atom_inputs_) port.writer.clear();
  for (AtomPort& port : atom_outputs_) prepare_output(port.bytes(), urids_);
  if (!first) return;
  if (time_port_ != nullptr && transport_changed(block.transport)) {
    (void)time_port_->writer.append_position(0, time_position(block.transport, rate_));
    last_transport_ = block.transport;
    last_frames_ = 0;
  }
  PatchValue change;
  while (instance_->patch_to_audio.try_pop(change)) {
    if (control_port_ == nullptr || change.index >= instance_->patch_params.size()) continue;
    const PatchParam& param = instance_->patch_params[change.index];
    (void)control_port_->writer.append_patch_set(0, param.property, param.type, change.value);
  }
}

void Lv2Processor::apply_param(const Event& event, std::uint32_t frame) {
  const std::uint32_t id = event.value32;
  if (id >= kPatchIdBase) {
    const std::uint32_t k = id - kPatchIdBase;
    if (k >= instance_->patch_params.size() || control_port_ == nullptr) return;
    const PatchParam& param = instance_->patch_params[k];
    const float plain = to_plain(param.range, rate_, event.value64);
    if (control_port_->writer.append_patch_set(frame, param.property, param.type, plain)) {
      instance_->patch_values[k].store(plain, std::memory_order_relaxed);
    }
    return;
  }
  if (id >= instance_->ports.size()) return;
  const Port& port = instance_->ports[id];
  if (!port.is_parameter()) return;
  const float value = port_value(port, to_plain(*parameter_range(port), rate_, event.value64));
  controls_[id] = value;
  // The main thread reads the value the automation left, as after a set_value.
  instance_->controls[id].store(value, std::memory_order_relaxed);
}

void Lv2Processor::write_event(const Event& checked, std::uint32_t frame) {
  if (midi_port_ == nullptr) return;
  const std::optional<MidiMessage> m = midi_message_of(checked);
  if (!m) return;
  const std::uint8_t length = midi_message_length(m->status);
  if (length == 0) return;
  const std::uint8_t bytes[3] = {m->status, m->data1, m->data2};
  (void)midi_port_->writer.append_midi(frame, std::span(bytes, length));
}

void Lv2Processor::read_outputs(std::uint32_t offset, std::uint32_t frames,
                                std::uint32_t block_frames, ProcessBlock& block) {
  for (AtomPort& port : atom_outputs_) {
    read_sequence(port.bytes(), urids_, [&](const AtomEvent& e) {
      if (e.type == urids_.midi_MidiEvent) {
        if (e.body.empty() || block.out_events == nullptr) return;
        const std::uint8_t status = e.body[0];
        const std::uint8_t length = midi_message_length(status);
        if (length == 0 || e.body.size() < length) return;
        const std::uint8_t d1 = length > 1 ? e.body[1] : 0;
        const std::uint8_t d2 = length > 2 ? e.body[2] : 0;
        // The plug-in's frame counts from its segment; one outside it stays inside.
        const std::uint32_t time =
            offset + static_cast<std::uint32_t>(std::clamp<std::int64_t>(e.frames, 0, frames - 1));
        if (const auto checked =
                checked_event(plugin_midi_event(time, status, d1, d2), block_frames)) {
          (void)block.out_events->push(*checked);
        }
        return;
      }
      if (const auto set = read_patch_set(e, urids_)) {
        const auto& params = instance_->patch_params;
        for (std::uint32_t k = 0; k < params.size(); ++k) {
          if (params[k].property != set->property) continue;
          (void)instance_->patch_to_main.try_push(PatchValue{k, set->value});
          break;
        }
      }
    });
  }
}

void Lv2Processor::run_segment(std::uint32_t offset, std::uint32_t frames,
                               std::uint32_t block_frames, ProcessBlock& block) {
  connect_audio(offset);
  if (worker_) {
    worker_->begin_run();
    worker_->deliver_responses();
  }
  descriptor_->run(handle_, frames);
  if (worker_) worker_->end_run();
  read_outputs(offset, frames, block_frames, block);
}

void Lv2Processor::restart() {
  // Deactivating and activating again is what LV2 offers to drop tails and notes.
  if (descriptor_->deactivate != nullptr) descriptor_->deactivate(handle_);
  if (descriptor_->activate != nullptr) descriptor_->activate(handle_);
  last_transport_.reset();
}

void Lv2Processor::process(ProcessBlock& block) {
  const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(
      {block.frames, max_frames_, block.output_left.size(), block.output_right.size()}));
  const auto zero_from = [&](std::uint32_t from) {
    for (std::span<float> out : {block.output_left, block.output_right}) {
      if (from < out.size()) std::fill(out.begin() + from, out.end(), 0.0f);
    }
  };
  // The gate is closed while the main thread restores a state the plug-in cannot take
  // during `run`: that block is silence.
  if (n == 0 || !instance_->gate.enter()) {
    zero_from(0);
    return;
  }
  if (reset_pending_) {
    restart();
    reset_pending_ = false;
  }
  // Every control input, the enabled port with it: bypass on reaches the plug-in as
  // enabled = 0, and the plug-in keeps running (its own bypass may fade or keep tails).
  load_controls();
  point_audio(block, n);

  // The block runs in segments: each parameter change inside it starts a new one at
  // its frame, since LV2 controls hold one value per `run`.
  const std::span<const Event> events = block.events;
  std::size_t next = 0;
  std::uint32_t start = 0;
  while (start < n) {
    std::uint32_t end = n;
    for (std::size_t i = next; i < events.size(); ++i) {
      const std::optional<Event> checked = checked_event(events[i], n);
      if (checked && checked->kind == EventKind::ParamValue && checked->time > start &&
          checked->value32 < kPatchIdBase) {
        end = checked->time;
        break;
      }
    }
    begin_sequences(block, start == 0);
    for (; next < events.size(); ++next) {
      const std::optional<Event> checked = checked_event(events[next], n);
      if (!checked) continue;
      if (checked->time >= end) break;
      const std::uint32_t frame = checked->time > start ? checked->time - start : 0;
      if (checked->kind == EventKind::ParamValue) {
        apply_param(*checked, frame);
      } else {
        write_event(*checked, frame);
      }
    }
    run_segment(start, end - start, n, block);
    start = end;
  }
  instance_->gate.leave();
  last_frames_ += n;
  publish_controls();

  if (!main_out_[0]) {
    zero_from(0);
    return;
  }
  if (!main_out_[1]) std::copy_n(block.output_left.begin(), n, block.output_right.begin());
  zero_from(n);
}

void Lv2Processor::reset() {
  if (instance_->gate.enter()) {
    restart();
    instance_->gate.leave();
  } else {
    reset_pending_ = true;  // at the next block that may run
  }
}

}  // namespace

Result<std::unique_ptr<Processor>> make_processor(std::shared_ptr<Instance> instance) {
  if (instance == nullptr || instance->instance == nullptr || instance->features == nullptr) {
    return fail("the LV2 instance is gone");
  }
  Instance& in = *instance;
  auto processor = std::make_unique<Lv2Processor>(std::move(instance));
  // Every port is connected by now, as some plug-ins expect before activating.
  if (!in.active) {
    lilv_instance_activate(in.instance);
    in.active = true;
  }
  in.processor_alive.store(1, std::memory_order_release);
  return std::unique_ptr<Processor>(std::move(processor));
}

}  // namespace orvane::lv2
