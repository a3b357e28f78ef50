/*
 * Implements the audio-thread side of a VST3 plug-in. EventList, ParamQueue and ParamChanges are
 * fixed-capacity objects handed to the plug-in for each block, and Vst3Processor drives
 * IAudioProcessor::process with them. For every block, process clears the input lists, converts
 * the block's events (notes, MIDI, parameter values and expressions) into VST3 events and
 * parameter points, and adds the values the main thread set. It then fills the transport context
 * and input buses, calls the plug-in and copies its main output into the block. Output points and
 * events go back to the block's event list, and each parameter's newest value goes to Shared for
 * the main thread's idle.
 */
#include "formats/vst3/process.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "formats/vst3/instance.h"
#include "realtime/event_ranges.h"
#include "realtime/latest_values.h"
#include "wire/midi.h"
#include "wire/text.h"

namespace orvane::vst3 {
namespace {

// The processor owns these objects; a plug-in's references only count.
tresult answer(FUnknown* self, const Uid& own, const TUID iid, void** obj,
               std::atomic<uint32>& references) {
  // Only FUnknown and the object's own interface are answered, and a match counts a reference just
  // as addRef does.
  if (obj == nullptr) return kInvalidArgument;
  if (FUnknown::iid.matches(iid) || own.matches(iid)) {
    references.fetch_add(1, std::memory_order_relaxed);
    *obj = self;
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

uint32 count_up(std::atomic<uint32>& references) {
  return references.fetch_add(1, std::memory_order_relaxed) + 1;
}
uint32 count_down(std::atomic<uint32>& references) {
  // Never below the processor's own reference.
  uint32 now = references.load(std::memory_order_relaxed);
  // A plug-in that releases more often than it added stops at 1: from a count of 2, three releases
  // return 1, 1 and 1.
  while (now > 1 && !references.compare_exchange_weak(now, now - 1, std::memory_order_relaxed)) {
  }
  return now > 1 ? now - 1 : 1;
}

// Plug-ins pass these arguments as pointers; a reference parameter can still be null
// across the binary interface, so the check must not be optimised away.
template <class T>
bool is_null(T* pointer) {
  // Callers pass the address of a reference parameter rather than the reference
  // itself: binding a null reference again would be undefined behaviour of ours.
  __asm__("" : "+r"(pointer));
  return pointer == nullptr;
}

// A note id unique per channel and key: channel 2, key 60 gives 2 × 128 + 60 = 316, and higher
// bits of either are masked off.
int32 note_id(int channel, int key) {
  return (channel & 15) * 128 + (key & 127);
}

// Used when the transport has no positive tempo.
constexpr double kDefaultTempo = 120.0;
// fill_context writes these fields for every block, so their valid bits are always set; the
// playing, recording and cycle bits are added per block.
constexpr uint32 kAlwaysValid = ProcessContext::kProjectTimeMusicValid |
                                ProcessContext::kBarPositionValid | ProcessContext::kTempoValid |
                                ProcessContext::kTimeSigValid | ProcessContext::kContTimeValid;

// The tables before the main thread has published any: nothing mapped, no expressions.
const MidiTables NO_TABLES{};

}  // namespace

// ---- EventList ----

EventList::EventList(int32 capacity)
    : events_(std::make_unique<Event[]>(static_cast<std::size_t>(std::max(capacity, 1)))),
      capacity_(capacity) {}

tresult EventList::queryInterface(const TUID iid, void** obj) {
  return answer(this, IEventList::iid, iid, obj, references_);
}
uint32 EventList::addRef() {
  return count_up(references_);
}
uint32 EventList::release() {
  return count_down(references_);
}
int32 EventList::getEventCount() {
  return count_;
}

tresult EventList::getEvent(int32 index, Event& e) {
  // A null or out-of-range request fails without touching e.
  if (is_null(&e) || index < 0 || index >= count_) return kInvalidArgument;
  e = events_[index];
  return kResultOk;
}

tresult EventList::addEvent(Event& e) {
  if (is_null(&e)) return kInvalidArgument;
  // A full list refuses further events with kResultFalse, and the events already added stay.
  if (count_ >= capacity_) return kResultFalse;
  events_[count_++] = e;
  return kResultOk;
}

// ---- ParamQueue ----

tresult ParamQueue::queryInterface(const TUID iid, void** obj) {
  return answer(this, IParamValueQueue::iid, iid, obj, references_);
}
uint32 ParamQueue::addRef() {
  return count_up(references_);
}
uint32 ParamQueue::release() {
  return count_down(references_);
}

tresult ParamQueue::getPoint(int32 index, int32& sampleOffset, ParamValue& value) {
  if (index < 0 || index >= count_) return kInvalidArgument;
  // Either output may be null; the other one is still filled.
  if (!is_null(&sampleOffset)) sampleOffset = points_[index].offset;
  if (!is_null(&value)) value = points_[index].value;
  return kResultOk;
}

tresult ParamQueue::addPoint(int32 sampleOffset, ParamValue value, int32& index) {
  int32 written;
  // A point at the same offset as the last one replaces its value, and in a full queue the last
  // point is overwritten with its offset moved forward: last at 10, new at 20 leaves one point at
  // 20 holding the new value.
  if (count_ > 0 && (count_ == kParamPointCapacity || points_[count_ - 1].offset == sampleOffset)) {
    Point& last = points_[count_ - 1];
    last.offset = std::max(last.offset, sampleOffset);
    last.value = value;
    written = count_ - 1;
  } else {
    points_[count_] = Point{sampleOffset, value};
    written = count_++;
  }
  if (!is_null(&index)) index = written;
  return kResultOk;
}

void ParamQueue::add(int32 offset, ParamValue value) {
  int32 index;
  addPoint(offset, value, index);
}

void ParamQueue::add_first(ParamValue value) {
  // A point of the block at offset 0 is newer; a full queue's points decide the block.
  if (count_ == kParamPointCapacity || (count_ > 0 && points_[0].offset <= 0)) return;
  // Points shift up one to make room at index 0: offsets {32, 64} become {0, 32, 64}.
  std::copy_backward(points_.begin(), points_.begin() + count_, points_.begin() + count_ + 1);
  points_[0] = Point{0, value};
  ++count_;
}

// ---- ParamChanges ----

ParamChanges::ParamChanges() : queues_(std::make_unique<ParamQueue[]>(kParamQueueCount)) {}

tresult ParamChanges::queryInterface(const TUID iid, void** obj) {
  return answer(this, IParameterChanges::iid, iid, obj, references_);
}
uint32 ParamChanges::addRef() {
  return count_up(references_);
}
uint32 ParamChanges::release() {
  return count_down(references_);
}

IParamValueQueue* ParamChanges::getParameterData(int32 index) {
  // Only queues in use can be reached; a stale queue beyond count_ is never returned.
  if (index < 0 || index >= count_) return nullptr;
  return &queues_[index];
}

// Queues are searched linearly by id; a new id takes the next free queue, reset to that id, and
// once all kParamQueueCount are used it gets nullptr.
ParamQueue* ParamChanges::find_or_add(ParamID id, int32& index) {
  for (int32 i = 0; i < count_; ++i) {
    if (queues_[i].getParameterId() == id) {
      index = i;
      return &queues_[i];
    }
  }
  if (count_ >= kParamQueueCount) return nullptr;
  ParamQueue& queue = queues_[count_];
  queue.reset(id);
  index = count_++;
  return &queue;
}

IParamValueQueue* ParamChanges::addParameterData(const ParamID& id, int32& index) {
  // A null id gets no queue, and index is written only when a queue was found or added.
  if (is_null(&id)) return nullptr;
  int32 found = 0;
  ParamQueue* queue = find_or_add(id, found);
  if (queue != nullptr && !is_null(&index)) index = found;
  return queue;
}

void ParamChanges::add(ParamID id, int32 offset, ParamValue value) {
  int32 index;
  // A parameter with no free queue is dropped for this block.
  if (ParamQueue* queue = find_or_add(id, index)) queue->add(offset, value);
}

void ParamChanges::add_first(ParamID id, ParamValue value) {
  int32 index;
  if (ParamQueue* queue = find_or_add(id, index)) queue->add_first(value);
}

// ---- Vst3Processor ----

Vst3Processor::Vst3Processor(std::shared_ptr<Instance> instance, const Layout& layout,
                             double sample_rate, std::uint32_t max_frames)
    : instance_(std::move(instance)),
      processor_(instance_->processor.get()),
      main_output_(layout.main_output),
      main_input_(layout.main_input),
      aux_input_(layout.aux_input),
      sample_rate_(sample_rate),
      max_frames_(max_frames) {
  // Each bus gets one contiguous buffer of channels × max_frames samples, with channel c starting
  // at c × max_frames: with max_frames 256, channel 1 starts at sample 256.
  const auto make = [max_frames](const std::vector<int32>& counts, std::vector<Bus>& buses,
                                 std::vector<AudioBusBuffers>& buffers) {
    buses.resize(counts.size());
    buffers.resize(counts.size());
    for (std::size_t b = 0; b < counts.size(); ++b) {
      Bus& bus = buses[b];
      bus.channels = std::max(counts[b], 0);
      bus.samples.assign(static_cast<std::size_t>(bus.channels) * max_frames, 0.0f);
      // At least one pointer slot is kept, so channelBuffers32 points into a non-empty array even
      // for a bus with no channels.
      bus.pointers.assign(static_cast<std::size_t>(std::max(bus.channels, 1)), nullptr);
      for (int32 c = 0; c < bus.channels; ++c) {
        bus.pointers[c] = bus.samples.data() + static_cast<std::size_t>(c) * max_frames;
      }
      buffers[b].numChannels = bus.channels;
      buffers[b].silenceFlags = 0;
      buffers[b].channelBuffers32 = bus.pointers.data();
    }
  };
  make(layout.input_channels, inputs_, input_buffers_);
  make(layout.output_channels, outputs_, output_buffers_);
  // A bus index outside the list names no bus.
  const auto check = [](std::optional<int32>& index, std::size_t count) {
    if (index && (*index < 0 || static_cast<std::size_t>(*index) >= count)) index.reset();
  };
  check(main_output_, outputs_.size());
  check(main_input_, inputs_.size());
  check(aux_input_, inputs_.size());
}

Vst3Processor::~Vst3Processor() {
  // Processing is switched off before the instance is handed to retire.
  if (processing_) processor_->setProcessing(false);
  processing_ = false;
  retire(std::move(instance_));
}

void Vst3Processor::reset() {
  // Only stops processing; the next process call starts it again.
  if (!processing_) return;
  processor_->setProcessing(false);
  processing_ = false;
}

void Vst3Processor::take_main_thread_changes() {
  // Taken after the block's own events, so those keep their room; each value takes
  // at most one queue, so nothing taken is lost, and what does not fit waits in the
  // shared values for the next block.
  LatestValues& values = instance_->shared->to_processor;
  std::uint32_t id = 0;
  double value = 0.0;
  while (input_changes_.getParameterCount() < kParamQueueCount && values.take(id, value)) {
    input_changes_.add_first(id, value);
  }
}

void Vst3Processor::add_input_event(Event& event, int32 offset) {
  // Every event goes to event bus 0 at the block's musical position, with its flags cleared.
  event.busIndex = 0;
  event.sampleOffset = offset;
  event.ppqPosition = ppq_;
  event.flags = 0;
  (void)input_events_.addEvent(event);
}

void Vst3Processor::queue_midi(std::uint8_t status, std::uint8_t data1, std::uint8_t data2,
                               int32 offset, const MidiTables& tables) {
  // The bytes are masked, so out-of-range input still gives a channel from 0 to 15 and 7-bit data.
  const int ch = status & 15;
  const std::uint8_t d1 = data1 & 127;
  const std::uint8_t d2 = data2 & 127;
  if (const auto note = decode_midi_note(status, d1, d2)) {
    Event e{};
    if (note->on) {
      e.type = Event::kNoteOnEvent;
      e.noteOn =
          NoteOnEvent{static_cast<int16>(ch),  static_cast<int16>(d1), 0.0f, note->velocity, 0,
                      note_id(status & 15, d1)};
    } else {
      e.type = Event::kNoteOffEvent;
      e.noteOff = NoteOffEvent{static_cast<int16>(ch), static_cast<int16>(d1), note->velocity,
                               note_id(status & 15, d1), 0.0f};
    }
    add_input_event(e, offset);
    return;
  }
  int controller;
  double value;
  // Other messages become parameter changes through the controller table, except poly pressure,
  // which VST3 carries as an event; controllers without a mapping are dropped.
  switch (status & 0xF0) {
    case 0xA0: {
      Event e{};
      e.type = Event::kPolyPressureEvent;
      e.polyPressure = PolyPressureEvent{static_cast<int16>(ch), static_cast<int16>(d1),
                                         static_cast<float>(d2) / 127.0f, note_id(status & 15, d1)};
      add_input_event(e, offset);
      return;
    }
    case 0xB0:
      controller = d1;
      value = d2 / 127.0;
      break;
    case 0xC0:
      controller = kCtrlProgramChange;
      value = d1 / 127.0;
      break;
    case 0xD0:
      controller = kAfterTouch;
      value = d1 / 127.0;
      break;
    case 0xE0:
      controller = kPitchBend;
      // Pitch bend joins the two 7-bit bytes: data2 0x40 with data1 0 (the centre) gives 8192 /
      // 16383 ≈ 0.5, and 0x7F with 0x7F gives 1.0.
      value = (d2 * 128 + d1) / 16383.0;
      break;
    default:
      return;
  }
  if (const auto id = tables.controller(ch, controller)) input_changes_.add(*id, offset, value);
}

void Vst3Processor::queue_expression(const orvane::Event& event, int32 offset,
                                     const MidiTables& tables) {
  const float v = event.value_f32();
  const int32 id = note_id(event.b1, event.b2);
  // Expressions become VST3 events only when the tables list the plug-in's support; otherwise they
  // fall back to the MIDI message that midi_expression builds.
  const bool tuning = (tables.note_expressions & MidiTables::kTuning) != 0;
  const bool brightness = (tables.note_expressions & MidiTables::kBrightness) != 0;
  const auto expression = [&](NoteExpressionTypeID type, double value) {
    Event e{};
    e.type = Event::kNoteExpressionValueEvent;
    e.noteExpressionValue = NoteExpressionValueEvent{type, id, value};
    add_input_event(e, offset);
  };
  const auto as_midi = [&] {
    const MidiMessage m = midi_expression(event.b1, event.b3, v);
    queue_midi(m.status, m.data1, m.data2, offset, tables);
  };
  switch (event.b3) {
    case 2:
      // Pressure goes out as a per-note event whenever either note expression is supported, so it
      // reaches the same note id as the expressions.
      if (tuning || brightness) {
        Event e{};
        e.type = Event::kPolyPressureEvent;
        e.polyPressure = PolyPressureEvent{event.b1, event.b2, static_cast<float>(clamp01(v)), id};
        add_input_event(e, offset);
      } else {
        as_midi();
      }
      break;
    case 1:
      if (brightness) {
        expression(kBrightnessTypeID, clamp01(v));
      } else {
        as_midi();
      }
      break;
    default:
      if (tuning) {
        // Tuning maps linearly onto 0..1 with 0 at the centre: a value of 12 gives 12 / 240 + 0.5
        // = 0.55, and ±120 reaches the ends.
        expression(kTuningTypeID, clamp01(static_cast<double>(v) / 240.0 + 0.5));
      } else {
        as_midi();
      }
      break;
  }
}

void Vst3Processor::queue_block_events(const ProcessBlock& block, std::uint32_t frames,
                                       const MidiTables& tables) {
  for (const orvane::Event& raw : block.events) {
    // Events that checked_event rejects for this block's frames are skipped.
    const std::optional<orvane::Event> checked = checked_event(raw, frames);
    if (!checked) continue;
    const orvane::Event& event = *checked;
    const auto offset = static_cast<int32>(event.time);
    switch (event.kind) {
      case EventKind::NoteOn: {
        Event e{};
        e.type = Event::kNoteOnEvent;
        e.noteOn = NoteOnEvent{event.b1,          event.b2, 0.0f,
                               event.value_f32(), 0,        note_id(event.b1, event.b2)};
        add_input_event(e, offset);
        break;
      }
      case EventKind::NoteOff: {
        Event e{};
        e.type = Event::kNoteOffEvent;
        e.noteOff =
            NoteOffEvent{event.b1, event.b2, event.value_f32(), note_id(event.b1, event.b2), 0.0f};
        add_input_event(e, offset);
        break;
      }
      case EventKind::Midi:
        queue_midi(event.b1, event.b2, event.b3, offset, tables);
        break;
      case EventKind::ParamValue:
        // A parameter value event writes a point straight into the input queue for its id.
        input_changes_.add(event.value32, offset, event.value64);
        break;
      case EventKind::Expression:
        queue_expression(event, offset, tables);
        break;
    }
  }
}

void Vst3Processor::fill_context(const Transport& t, std::uint32_t frames) {
  uint32 state = kAlwaysValid;
  if (t.playing) state |= ProcessContext::kPlaying;
  if (t.recording) state |= ProcessContext::kRecording;
  if (t.looping) {
    state |= ProcessContext::kCycleActive | ProcessContext::kCycleValid;
    // Loop points are written only while looping; otherwise the old values stay, but the cycle
    // bits are clear.
    context_.cycleStartMusic = t.loop_start;
    context_.cycleEndMusic = t.loop_end;
  }
  const double tempo = t.tempo > 0.0 ? t.tempo : kDefaultTempo;
  // A zero or negative time signature part falls back to 1, so the bar length stays finite.
  const int32 numerator = std::max<int32>(t.numerator, 1);
  const int32 denominator = std::max<int32>(t.denominator, 1);
  // A bar's length in quarter notes: 7/8 gives 7 × 4 / 8 = 3.5, and the bar start is the position
  // floored to a multiple of that.
  const double bar = numerator * 4.0 / denominator;
  context_.state = state;
  context_.sampleRate = sample_rate_;
  context_.tempo = tempo;
  context_.timeSigNumerator = numerator;
  context_.timeSigDenominator = denominator;
  context_.projectTimeMusic = t.position;
  context_.barPositionMusic = bar * std::floor(t.position / bar);
  // Samples from quarter notes: at 120 BPM and 48 kHz, position 2 is one second, so 48000 samples.
  context_.projectTimeSamples = round_nearest(sample_rate_ * (t.position * 60.0 / tempo));
  // Continuous time counts every frame this processor has processed, whatever the transport
  // position does.
  context_.continousTimeSamples = continuous_time_;
  continuous_time_ += frames;
}

void Vst3Processor::fill_inputs(const ProcessBlock& block, std::uint32_t frames) {
  for (std::size_t b = 0; b < inputs_.size(); ++b) {
    Bus& bus = inputs_[b];
    // Only the main input and, when the block supplies one, the aux input receive audio; other
    // buses get silence because left and right stay empty.
    const bool is_main = main_input_ && b == static_cast<std::size_t>(*main_input_);
    const bool is_aux = aux_input_ && b == static_cast<std::size_t>(*aux_input_) && block.aux;
    std::span<const float> left, right;
    if (is_main) {
      left = block.input_left;
      right = block.input_right;
    } else if (is_aux) {
      left = block.aux->left;
      right = block.aux->right;
    }
    // A source slice shorter than the block counts as absent.
    const bool has_left = left.size() >= frames;
    const bool has_right = right.size() >= frames;
    const auto copy = [frames](float* out, std::span<const float> source, bool present) {
      if (present) {
        std::memcpy(out, source.data(), frames * sizeof(float));
      } else {
        std::fill(out, out + frames, 0.0f);
      }
    };
    if (bus.channels == 1) {
      // A one-channel bus hears both sides of a stereo source.
      float* out = bus.pointers[0];
      if (has_left && has_right) {
        for (std::uint32_t i = 0; i < frames; ++i) out[i] = (left[i] + right[i]) * 0.5f;
      } else {
        copy(out, has_left ? left : right, has_left || has_right);
      }
      continue;
    }
    // Channel 0 takes left and every further channel takes right, so a bus with more than two
    // channels repeats the right side.
    for (int32 c = 0; c < bus.channels; ++c) {
      copy(bus.pointers[c], c == 0 ? left : right, c == 0 ? has_left : has_right);
    }
  }
}

void Vst3Processor::deliver_outputs(ProcessBlock& block, std::uint32_t frames) {
  const auto append = [&](const orvane::Event& event) {
    // A block without an output list gets nothing, and every event passes through checked_event
    // with the block's frames first.
    if (block.out_events == nullptr) return;
    if (const auto checked = checked_event(event, frames)) (void)block.out_events->push(*checked);
  };
  // Every point of each output queue becomes an event, and the last point's value goes to
  // from_processor for idle.
  for (int32 q = 0; q < output_changes_.getParameterCount(); ++q) {
    ParamQueue& queue = output_changes_.queue(q);
    const int32 points = queue.getPointCount();
    if (points == 0) continue;
    const ParamID id = queue.getParameterId();
    int32 offset = 0;
    ParamValue value = 0.0;
    for (int32 p = 0; p < points; ++p) {
      queue.getPoint(p, offset, value);
      append(
          orvane::Event::param_value(static_cast<std::uint32_t>(std::max(offset, 0)), id, value));
    }
    (void)instance_->shared->from_processor.set(id, value);
  }
  for (int32 i = 0; i < output_events_.size(); ++i) {
    const Event& e = output_events_[i];
    const auto time = static_cast<std::uint32_t>(std::max(e.sampleOffset, 0));
    switch (e.type) {
      case Event::kNoteOnEvent:
        append(orvane::Event::note_on(time, event_byte(e.noteOn.channel),
                                      event_byte(e.noteOn.pitch), e.noteOn.velocity));
        break;
      case Event::kNoteOffEvent:
        append(orvane::Event::note_off(time, event_byte(e.noteOff.channel),
                                       event_byte(e.noteOff.pitch), e.noteOff.velocity));
        break;
      case Event::kLegacyMIDICCOutEvent: {
        const LegacyMIDICCOutEvent& cc = e.midiCCOut;
        const auto ch = static_cast<std::uint8_t>(cc.channel & 15);
        const auto value = static_cast<std::uint8_t>(cc.value & 127);
        const auto value2 = static_cast<std::uint8_t>(cc.value2 & 127);
        // Controller numbers up to 127 are plain control changes; aftertouch, pitch bend and
        // program change use VST3 numbers above that and are rebuilt as their own MIDI messages;
        // any other number is dropped.
        if (cc.controlNumber <= 127) {
          append(orvane::Event::midi(time, 0xB0 | ch, cc.controlNumber, value));
        } else if (cc.controlNumber == kAfterTouch) {
          append(orvane::Event::midi(time, 0xD0 | ch, value, 0));
        } else if (cc.controlNumber == kPitchBend) {
          append(orvane::Event::midi(time, 0xE0 | ch, value, value2));
        } else if (cc.controlNumber == kCtrlProgramChange) {
          append(orvane::Event::midi(time, 0xC0 | ch, value, 0));
        }
        break;
      }
      default:
        break;
    }
  }
}

void Vst3Processor::process(ProcessBlock& block) {
  // The block is processed at the smallest of its frames, the prepared maximum and both output
  // spans, so no buffer is overrun: 512 frames with a maximum of 256 processes 256.
  const auto frames = static_cast<std::uint32_t>(std::min<std::size_t>(
      {block.frames, max_frames_, block.output_left.size(), block.output_right.size()}));
  // Processing starts on the first block, and again after reset.
  if (!processing_) {
    processor_->setProcessing(true);
    processing_ = true;
  }
  input_changes_.clear();
  input_events_.clear();
  // Set before the events are queued, because add_input_event stamps every event with it.
  ppq_ = block.transport.position;
  const MidiTables* tables = instance_->midi_tables.current();
  queue_block_events(block, frames, tables != nullptr ? *tables : NO_TABLES);
  take_main_thread_changes();
  output_changes_.clear();
  output_events_.clear();
  fill_context(block.transport, frames);
  fill_inputs(block, frames);
  // Output buffers are zeroed, so a plug-in that writes nothing leaves silence.
  for (Bus& bus : outputs_) {
    for (int32 c = 0; c < bus.channels; ++c) std::fill_n(bus.pointers[c], frames, 0.0f);
  }

  ProcessData data{};
  data.processMode = kRealtime;
  data.symbolicSampleSize = kSample32;
  data.numSamples = static_cast<int32>(frames);
  data.numInputs = static_cast<int32>(input_buffers_.size());
  data.numOutputs = static_cast<int32>(output_buffers_.size());
  data.inputs = input_buffers_.data();
  data.outputs = output_buffers_.data();
  data.inputParameterChanges = &input_changes_;
  data.outputParameterChanges = &output_changes_;
  data.inputEvents = &input_events_;
  data.outputEvents = &output_events_;
  data.processContext = &context_;
  const tresult result = processor_->process(data);

  const auto left = block.output_left.first(frames);
  const auto right = block.output_right.first(frames);
  // A failed process or a missing main output gives silence, and a mono main output is copied to
  // both sides.
  if (result == kResultOk && main_output_ && outputs_[*main_output_].channels > 0) {
    const Bus& out = outputs_[*main_output_];
    std::copy_n(out.pointers[0], frames, left.begin());
    std::copy_n(out.pointers[out.channels > 1 ? 1 : 0], frames, right.begin());
  } else {
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
  }
  // Frames after the processed count, up to block.frames, are zeroed too, so a block cut short by
  // max_frames ends in silence rather than stale samples.
  const auto rest = [frames](std::span<float> out) {
    std::fill(out.begin() + frames, out.end(), 0.0f);
  };
  rest(block.output_left.first(std::min<std::size_t>(block.frames, block.output_left.size())));
  rest(block.output_right.first(std::min<std::size_t>(block.frames, block.output_right.size())));
  // The outputs of a failed call are not delivered.
  if (result != kResultOk) return;
  deliver_outputs(block, frames);
}

Result<std::unique_ptr<Processor>> make_processor(std::shared_ptr<Instance> instance,
                                                  const Layout& layout, double sample_rate,
                                                  std::uint32_t max_frames) {
  return std::unique_ptr<Processor>(
      std::make_unique<Vst3Processor>(std::move(instance), layout, sample_rate, max_frames));
}

}  // namespace orvane::vst3
