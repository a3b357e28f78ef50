/*
 * Runs a CLAP plug-in on the audio thread for one `Instance`. The free functions read the
 * plug-in's audio and note ports once, picking a main and an auxiliary port and the note dialect
 * to send. The constructor gives each port scratch storage and pointer arrays. Each `process` call
 * follows a fixed path: clamp the frame count, step the activation state shared with the main
 * thread, wire buffers, drain the main thread's parameter queue and translate the block's events,
 * call the plug-in, then send output events back to the block and to the main-thread queue. The
 * destructor stops processing and, on the main thread, deactivates the plug-in.
 */
#include "formats/clap/process.h"

#include <algorithm>
#include <cstring>

#include "realtime/event_ranges.h"
#include "wire/text.h"

namespace orvane::clap {

// If the extension or either function is missing, the layout is empty. A port whose `get` fails is
// skipped, so later ports move up one index in the list.
Layout read_layout(const clap_plugin* plugin, const clap_plugin_audio_ports* ports) {
  Layout layout;
  if (ports == nullptr || ports->count == nullptr || ports->get == nullptr) return layout;
  for (const bool is_input : {true, false}) {
    auto& list = is_input ? layout.inputs : layout.outputs;
    const std::uint32_t count = ports->count(plugin, is_input);
    for (std::uint32_t i = 0; i < count; ++i) {
      clap_audio_port_info info;
      // Zeroed so any field the plug-in leaves unset reads as zero.
      std::memset(&info, 0, sizeof info);
      if (!ports->get(plugin, i, is_input, &info)) continue;
      list.push_back(Port{info.channel_count, info.flags});
    }
  }
  return layout;
}

// Only the first input note port is read. If it supports both dialects, CLAP wins. `{}` has both
// flags false, and then `queue_note` drops every note.
Dialects read_dialects(const clap_plugin* plugin, const clap_plugin_note_ports* ports) {
  if (ports == nullptr || ports->count == nullptr || ports->get == nullptr) return {};
  if (ports->count(plugin, true) == 0) return {};
  clap_note_port_info info;
  std::memset(&info, 0, sizeof info);
  if (!ports->get(plugin, 0, true, &info)) return {};
  if ((info.supported_dialects & CLAP_NOTE_DIALECT_CLAP) != 0) return Dialects{true, false};
  if ((info.supported_dialects & CLAP_NOTE_DIALECT_MIDI) != 0) return Dialects{false, true};
  return {};
}

// Returns the first port flagged main, or port 0 if none is flagged. It is nullopt only when there
// are no ports. For example, flags [0, MAIN, 0] give 1, and [0, 0] give 0.
std::optional<std::size_t> main_port(const std::vector<Port>& ports) {
  if (ports.empty()) return std::nullopt;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if ((ports[i].flags & CLAP_AUDIO_PORT_IS_MAIN) != 0) return i;
  }
  return 0;
}

// Returns the first port that is not the main one. With three ports and main 1 this gives 0. With
// main 0 it gives 1. A single main port gives nullopt.
std::optional<std::size_t> aux_port(const std::vector<Port>& ports,
                                    std::optional<std::size_t> main) {
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (!main || i != *main) return i;
  }
  return std::nullopt;
}

// `frame_capacity_` is at least 1, so `silence_` and every storage slice stay non-empty even when
// `max_frames` is 0. `max_frames_` keeps the requested value, and `process` clamps by it.
ClapProcessor::ClapProcessor(std::shared_ptr<Instance> instance, ProcessorEnds ends, Layout layout,
                             Dialects dialects, std::uint32_t max_frames)
    : instance_(std::move(instance)),
      ends_(std::move(ends)),
      layout_(std::move(layout)),
      dialects_(dialects),
      frame_capacity_(std::max<std::uint32_t>(max_frames, 1)),
      max_frames_(max_frames),
      silence_(frame_capacity_, 0.0f),
      in_events_(kInputEventCapacity),
      out_events_(kOutputEventCapacity) {
  main_input_ = main_port(layout_.inputs);
  aux_input_ = aux_port(layout_.inputs, main_input_);
  main_output_ = main_port(layout_.outputs);
  const auto make = [&](const std::vector<Port>& ports, std::vector<PortBuffers>& buffers,
                        std::vector<clap_audio_buffer>& clap_buffers) {
    for (const Port& port : ports) {
      PortBuffers b;
      b.channels = port.channels;
      b.storage.assign(static_cast<std::size_t>(port.channels) * frame_capacity_, 0.0f);
      // At least one pointer, so `pointers.data()` is a real array even for a 0-channel port.
      // Every pointer starts at silence until a block wires it.
      b.pointers.assign(std::max<std::uint32_t>(port.channels, 1), silence_.data());
      buffers.push_back(std::move(b));
    }
    // The CLAP buffer records are only sized here; `connect_inputs` and `connect_outputs` fill
    // them each block.
    clap_buffers.resize(ports.size());
  };
  make(layout_.inputs, inputs_, input_buffers_);
  make(layout_.outputs, outputs_, output_buffers_);
  // Takes the range list now, so the first block has it even if the main thread is
  // busy handing over a newer one then.
  (void)instance_->audio_ranges.current();
}

ClapProcessor::~ClapProcessor() {
  const clap_plugin* plugin = instance_->plugin;
  if (started_) {
    // Records the calling thread as the audio thread before calling the plug-in's audio-thread
    // function.
    instance_->host->set_audio_thread(current_thread_id());
    if (plugin->stop_processing != nullptr) plugin->stop_processing(plugin);
  }
  // Cleared before the deactivation below.
  instance_->processor_alive.store(0, std::memory_order_release);
  // Off the main thread the adapter's next idle deactivates the plug-in instead.
  if (current_thread_id() == instance_->host->main_thread() &&
      instance_->activation.exchange(kInactive, std::memory_order_acq_rel) != kInactive &&
      plugin->deactivate != nullptr) {
    // The exchange leaves the state inactive and deactivates only if it was not inactive before.
    plugin->deactivate(plugin);
  }
}

// Clears both output channels from index `from` to the end. A `from` at or past a channel's size
// leaves that channel alone.
void ClapProcessor::zero(ProcessBlock& block, std::size_t from) {
  const auto clear = [from](std::span<float> out) {
    if (from < out.size())
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(), 0.0f);
  };
  clear(block.output_left);
  clear(block.output_right);
}

// Returns whether the plug-in may process this block. On a restart request it stops processing if
// started, clears `start_failed_` so the next activation tries again, and reports
// `kStoppedForRestart` to the main thread. When active it starts processing once. After a failed
// start it stays silent until a restart. Every other state gives a silent block.
bool ClapProcessor::ready_to_process() {
  const clap_plugin* plugin = instance_->plugin;
  Host& host = *instance_->host;
  switch (instance_->activation.load(std::memory_order_acquire)) {
    case kRestartRequested:
      if (started_) {
        host.set_audio_thread(current_thread_id());
        if (plugin->stop_processing != nullptr) plugin->stop_processing(plugin);
        started_ = false;
      }
      start_failed_ = false;
      instance_->activation.store(kStoppedForRestart, std::memory_order_release);
      return false;
    case kActive:
      host.set_audio_thread(current_thread_id());
      if (!started_ && !start_failed_) {
        if (plugin->start_processing == nullptr || plugin->start_processing(plugin)) {
          started_ = true;
        } else {
          start_failed_ = true;
        }
      }
      return started_;
    default:
      return false;
  }
}

// Every input channel goes back to silence each block. Then only the main port takes the block's
// input, and the aux port takes `block.aux` when present. Channels beyond the second stay silent.
// The `const_cast` is there because CLAP buffers hold non-const pointers.
void ClapProcessor::connect_inputs(const ProcessBlock& block, std::uint32_t frames) {
  const auto pick = [&](std::span<const float> in) {
    // An input shorter than `frames` is replaced by silence. For example, a left input of 256
    // samples in a 512-frame block feeds silence. `silence_` always covers `frames`, because
    // `frames <= max_frames_ <= frame_capacity_`.
    return in.size() < frames ? silence_.data() : const_cast<float*>(in.data());
  };
  for (std::size_t p = 0; p < inputs_.size(); ++p) {
    PortBuffers& port = inputs_[p];
    std::fill(port.pointers.begin(), port.pointers.end(), silence_.data());
    const bool is_main = main_input_ && p == *main_input_;
    const bool is_aux = aux_input_ && p == *aux_input_;
    if (is_main || (is_aux && block.aux)) {
      const std::span<const float> left = is_main ? block.input_left : block.aux->left;
      const std::span<const float> right = is_main ? block.input_right : block.aux->right;
      if (port.channels > 0) port.pointers[0] = pick(left);
      if (port.channels > 1) port.pointers[1] = pick(right);
    }
    input_buffers_[p] = clap_audio_buffer{port.pointers.data(), nullptr, port.channels, 0, 0};
  }
}

// Each channel first points at its own slice of storage. The main port's first two channels are
// then pointed straight at the block's outputs, so the plug-in writes in place. Other ports and
// extra channels write to scratch that is never read.
void ClapProcessor::connect_outputs(const ProcessBlock& block) {
  for (std::size_t p = 0; p < outputs_.size(); ++p) {
    PortBuffers& port = outputs_[p];
    for (std::uint32_t c = 0; c < port.channels; ++c) {
      port.pointers[c] = port.storage.data() + static_cast<std::size_t>(c) * frame_capacity_;
    }
    if (main_output_ && p == *main_output_) {
      if (port.channels > 0) port.pointers[0] = block.output_left.data();
      if (port.channels > 1) port.pointers[1] = block.output_right.data();
    }
    output_buffers_[p] = clap_audio_buffer{port.pointers.data(), nullptr, port.channels, 0, 0};
  }
}

// Drains the whole queue every block. Changes beyond the event list's capacity are dropped but
// still acknowledged. The last sequence is stored with release, to pair with `idle`'s acquire
// load.
void ClapProcessor::queue_main_thread_changes() {
  PluginParam change;
  bool any = false;
  std::uint64_t last = 0;
  while (ends_.from_main->try_pop(change)) {
    any = true;
    last = change.sequence;
    if (!in_events_.full()) in_events_.push(param_value_event(change.id, change.plain).header);
  }
  if (any) instance_->acknowledged.store(last, std::memory_order_release);
}

// There is no capacity check here; callers check `full()` before each event, and each event adds
// at most one.
void ClapProcessor::queue_note(bool on, std::uint32_t time, std::uint8_t channel, std::uint8_t key,
                               float velocity) {
  if (dialects_.clap) {
    in_events_.push(note_event(on, time, channel, key, velocity).header);
  } else if (dialects_.midi) {
    in_events_.push(midi_note_event(on, time, channel, key, velocity).header);
  }
}

// Stops at the first full list and skips events `checked_event` rejects for this block. Decoded
// MIDI notes go through `queue_note`, so they follow the plug-in's dialect; other MIDI reaches
// only MIDI-dialect plug-ins. For parameter events, `value32` is the id and `value64` is the
// normalized value, turned into the plug-in's plain value through its range. Ids with no range are
// dropped.
void ClapProcessor::queue_block_events(const ProcessBlock& block, std::uint32_t frames,
                                       std::span<const Range> ranges) {
  for (const Event& raw : block.events) {
    if (in_events_.full()) return;
    const std::optional<Event> checked = checked_event(raw, frames);
    if (!checked) continue;
    const Event& event = *checked;
    const std::uint32_t time = event.time;
    switch (event.kind) {
      case EventKind::NoteOn:
      case EventKind::NoteOff:
        queue_note(event.kind == EventKind::NoteOn, time, event.b1, event.b2, event.value_f32());
        break;
      case EventKind::Midi:
        if (const auto note = decode_midi_note(event.b1, event.b2, event.b3)) {
          queue_note(note->on, time, note->channel, note->key, note->velocity);
        } else if (dialects_.midi) {
          in_events_.push(midi_event(time, event.b1, event.b2, event.b3).header);
        }
        break;
      case EventKind::ParamValue:
        if (const Range* range = find_range(ranges, event.value32)) {
          in_events_.push(
              param_value_event(range->id, to_plain(*range, event.value64), time).header);
        }
        break;
      case EventKind::Expression:
        if (dialects_.clap) {
          in_events_.push(
              expression_event(time, event.b1, event.b2, event.b3, event.value_f32()).header);
        } else if (dialects_.midi) {
          in_events_.push(
              midi_expression_event(time, event.b1, event.b3, event.value_f32()).header);
        }
        break;
    }
  }
}

// Only core-space events are read. Gesture and value changes go to the main-thread queue whether
// or not the block takes output events, and are dropped if that queue is full. A value with a
// known range is also sent to the block as a normalized value.
void ClapProcessor::deliver_outputs(ProcessBlock& block, std::uint32_t frames,
                                    std::span<const Range> ranges) {
  const auto append = [&](const Event& event) {
    if (block.out_events == nullptr) return;
    if (const auto checked = checked_event(event, frames)) (void)block.out_events->push(*checked);
  };
  for (std::uint32_t i = 0; i < out_events_.size(); ++i) {
    const clap_event_header& header = out_events_[i];
    if (header.space_id != CLAP_CORE_EVENT_SPACE_ID) continue;
    // `frames` is at least 1 here because `process` returned earlier otherwise, so this cannot
    // wrap. For example, time 700 in a 512-frame block becomes 511.
    const std::uint32_t time = std::min(header.time, frames - 1);
    // Every slot is 56 zeroed bytes, so a short event reads as zeros past its end.
    switch (header.type) {
      case CLAP_EVENT_PARAM_GESTURE_BEGIN:
      case CLAP_EVENT_PARAM_GESTURE_END: {
        const auto& e = reinterpret_cast<const clap_event_param_gesture&>(header);
        (void)ends_.to_main->try_push(UiParam{UiParam::Kind::Gesture,
                                              header.type == CLAP_EVENT_PARAM_GESTURE_BEGIN,
                                              e.param_id, 0.0});
        break;
      }
      case CLAP_EVENT_PARAM_VALUE: {
        const auto& e = reinterpret_cast<const clap_event_param_value&>(header);
        (void)ends_.to_main->try_push(UiParam{UiParam::Kind::Value, false, e.param_id, e.value});
        if (const Range* range = find_range(ranges, e.param_id)) {
          append(Event::param_value(time, e.param_id, to_normalized(*range, e.value)));
        }
        break;
      }
      case CLAP_EVENT_NOTE_ON:
      case CLAP_EVENT_NOTE_OFF: {
        const auto& e = reinterpret_cast<const clap_event_note&>(header);
        const std::uint8_t channel = event_byte(e.channel);
        const std::uint8_t key = event_byte(e.key);
        const auto velocity = static_cast<float>(e.velocity);
        append(header.type == CLAP_EVENT_NOTE_ON ? Event::note_on(time, channel, key, velocity)
                                                 : Event::note_off(time, channel, key, velocity));
        break;
      }
      case CLAP_EVENT_MIDI: {
        const auto& e = reinterpret_cast<const clap_event_midi&>(header);
        if (const auto note = decode_midi_note(e.data[0], e.data[1], e.data[2])) {
          append(note->on ? Event::note_on(time, note->channel, note->key, note->velocity)
                          : Event::note_off(time, note->channel, note->key, note->velocity));
        } else {
          append(Event::midi(time, e.data[0], e.data[1], e.data[2]));
        }
        break;
      }
      default:
        break;
    }
  }
  // Cleared so the next block's plug-in call starts with an empty output list.
  out_events_.clear();
}

void ClapProcessor::process(ProcessBlock& block) {
  // For example, a 1024-frame block with `max_frames_` 512 and 1024-sample outputs processes 512
  // frames.
  const std::uint32_t frames = static_cast<std::uint32_t>(std::min<std::size_t>(
      {block.frames, max_frames_, block.output_left.size(), block.output_right.size()}));
  if (frames == 0 || !ready_to_process()) {
    zero(block, 0);
    return;
  }
  connect_inputs(block, frames);
  connect_outputs(block);

  // Cleared before draining, so the plug-in sees only this block's events.
  in_events_.clear();
  queue_main_thread_changes();
  // The newest list the main thread handed over, or the one this block had before.
  const std::vector<Range>* list = instance_->audio_ranges.current();
  const std::span<const Range> ranges =
      list != nullptr ? std::span<const Range>(*list) : std::span<const Range>();
  queue_block_events(block, frames, ranges);
  // Kept in a member so the pointer handed to the plug-in stays valid during the call.
  transport_ = transport_event(block.transport);

  const clap_plugin* plugin = instance_->plugin;
  clap_process process{};
  process.steady_time = steady_time_;
  process.frames_count = frames;
  process.transport = &transport_;
  process.audio_inputs = input_buffers_.data();
  process.audio_outputs = output_buffers_.data();
  process.audio_inputs_count = static_cast<std::uint32_t>(input_buffers_.size());
  process.audio_outputs_count = static_cast<std::uint32_t>(output_buffers_.size());
  process.in_events = in_events_.clap();
  process.out_events = out_events_.clap();
  // A missing `process` function counts as an error, and the block is silenced below.
  const clap_process_status status =
      plugin->process != nullptr ? plugin->process(plugin, &process) : CLAP_PROCESS_ERROR;
  // Steady time advances by the processed frames even when the call fails.
  steady_time_ += frames;

  // Runs before the status check, so output events and UI changes are forwarded even from a failed
  // block.
  deliver_outputs(block, frames, ranges);

  const bool no_output = !main_output_ || outputs_[*main_output_].channels == 0;
  if (status == CLAP_PROCESS_ERROR || no_output) {
    zero(block, 0);
    return;
  }
  // A mono main output fills only the left channel, so it is copied to the right.
  if (outputs_[*main_output_].channels == 1) {
    std::copy_n(block.output_left.begin(), frames, block.output_right.begin());
  }
  // Clears any output samples past the processed frames.
  zero(block, frames);
}

// Resets only while the shared state is `kActive`; otherwise it does nothing.
void ClapProcessor::reset() {
  const clap_plugin* plugin = instance_->plugin;
  if (instance_->activation.load(std::memory_order_acquire) == kActive &&
      plugin->reset != nullptr) {
    plugin->reset(plugin);
  }
}

}  // namespace orvane::clap
