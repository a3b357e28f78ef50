/*
 * Runs one audio block through a VST2 plug-in. Host channels are copied into the processor's own
 * buffers. Incoming events become VstMidiEvents or immediate parameter writes, and the block is
 * cut at each later parameter change so the change lands on its frame. For each sub-block, the
 * transport goes into HostState, events go out with effProcessEvents, and the process function
 * gets channel pointers offset to the sub-block's start. PROCESSING points at the instance's state
 * for the whole call and is then restored.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "formats/vst2/adapter.h"
#include "realtime/event_ranges.h"
#include "wire/midi.h"
#include "wire/text.h"

namespace orvane::vst2 {
namespace {

constexpr double kDefaultTempo = 120.0;

// Copies up to `n` samples of `source` and zeroes the rest of the first `n`.
void copy_channel(float* dest, std::span<const float> source, std::uint32_t n) {
  const std::size_t count = std::min<std::size_t>(source.size(), n);
  if (count > 0) std::memcpy(dest, source.data(), count * sizeof(float));
  // An empty source, as for an unconnected channel, leaves all n samples at zero.
  std::fill(dest + count, dest + n, 0.0f);
}

}  // namespace

Vst2Processor::Vst2Processor(std::shared_ptr<Instance> instance, abi::AEffectProcessProc process_fn,
                             bool accumulate, double sample_rate, std::uint32_t max_frames)
    : instance_(std::move(instance)),
      process_fn_(process_fn),
      midi_events_(std::make_unique<abi::VstMidiEvent[]>(kEventCapacity)),
      events_(std::make_unique<EventBlock>()),
      max_frames_(max_frames),
      sample_rate_(sample_rate),
      accumulate_(accumulate) {
  const abi::AEffect& effect = *instance_->effect();
  num_inputs_ = static_cast<std::uint32_t>(std::max(effect.numInputs, 0));
  num_outputs_ = static_cast<std::uint32_t>(std::max(effect.numOutputs, 0));
  // There are always at least two buffers each way, each max_frames long, so stereo host buffers
  // have somewhere to go for mono or zero-channel plug-ins.
  inputs_.assign(std::max(num_inputs_, 2u), std::vector<float>(max_frames, 0.0f));
  outputs_.assign(std::max(num_outputs_, 2u), std::vector<float>(max_frames, 0.0f));
  input_ptrs_.assign(inputs_.size(), nullptr);
  output_ptrs_.assign(outputs_.size(), nullptr);
  std::memset(midi_events_.get(), 0, sizeof(abi::VstMidiEvent) * kEventCapacity);
  std::memset(events_.get(), 0, sizeof(EventBlock));
  for (std::uint32_t i = 0; i < kEventCapacity; ++i) {
    // events_ holds pointers into midi_events_. Both arrays live as long as the processor, so the
    // pointers stay valid.
    events_->events[i] = reinterpret_cast<abi::VstEvent*>(&midi_events_[i]);
  }
}

void Vst2Processor::fill_inputs(const ProcessBlock& block, std::uint32_t n) {
  // Aux input reaches channels 2 and 3 only for plug-ins with at least four inputs. All other
  // extra channels get silence.
  const bool side_chain = num_inputs_ >= 4 && block.aux.has_value();
  for (std::size_t j = 0; j < inputs_.size(); ++j) {
    std::span<const float> source;
    if (j == 0) source = block.input_left;
    if (j == 1) source = block.input_right;
    if (side_chain && j == 2) source = block.aux->left;
    if (side_chain && j == 3) source = block.aux->right;
    copy_channel(inputs_[j].data(), source, n);
  }
  // A mono plug-in gets the average of left and right in channel 0, so samples 0.4 and 0.2 become
  // 0.3.
  if (num_inputs_ == 1) {
    float* mono = inputs_[0].data();
    const float* right = inputs_[1].data();
    for (std::uint32_t i = 0; i < n; ++i) mono[i] = (mono[i] + right[i]) * 0.5f;
  }
}

void Vst2Processor::add_midi(std::uint32_t& count, std::uint32_t delta, std::uint8_t status,
                             std::uint8_t d1, std::uint8_t d2) {
  // Events past kEventCapacity in one sub-block are dropped.
  if (count >= kEventCapacity) return;
  abi::VstMidiEvent& e = midi_events_[count++];
  e = abi::VstMidiEvent{};
  e.type = abi::kVstMidiType;
  e.byteSize = sizeof(abi::VstMidiEvent);
  e.deltaFrames = static_cast<abi::VstInt32>(delta);
  e.flags = abi::kVstMidiEventIsRealtime;
  e.midiData[0] = static_cast<char>(status);
  e.midiData[1] = static_cast<char>(d1);
  e.midiData[2] = static_cast<char>(d2);
}

void Vst2Processor::process(ProcessBlock& block) {
  // Frames past max_frames are not processed.
  const std::uint32_t n = std::min(block.frames, max_frames_);
  HostState& state = instance_->state();
  HostState* const previous = PROCESSING;
  PROCESSING = &state;
  state.midi_out = block.out_events;
  state.block_frames = n;

  fill_inputs(block, n);

  const Transport& t = block.transport;
  // A missing tempo or time signature defaults to 120 bpm and 4/4.
  const double tempo = t.tempo > 0.0 ? t.tempo : kDefaultTempo;
  const std::int32_t numerator = t.numerator != 0 ? t.numerator : 4;
  const std::int32_t denominator = t.denominator != 0 ? t.denominator : 4;
  // Bar length is in quarter notes, so 6/8 gives 6 * 4 / 8 = 3.
  const double bar_length = numerator * 4.0 / denominator;
  const bool advancing = t.playing && sample_rate_ > 0.0;
  std::int32_t base_flags =
      abi::kVstPpqPosValid | abi::kVstTempoValid | abi::kVstBarsValid | abi::kVstTimeSigValid;
  if (t.playing) base_flags |= abi::kVstTransportPlaying;
  if (t.recording) base_flags |= abi::kVstTransportRecording;
  double cycle_start = 0.0, cycle_end = 0.0;
  if (t.looping) {
    base_flags |= abi::kVstTransportCycleActive | abi::kVstCyclePosValid;
    cycle_start = t.loop_start;
    cycle_end = t.loop_end;
  }
  // The transport-changed flag is raised only on the first sub-block of a block in which play
  // started or stopped.
  const bool playing_changed = t.playing != was_playing_;
  was_playing_ = t.playing;

  const abi::VstInt32 num_params = instance_->effect()->numParams;
  std::size_t next = 0;
  std::uint32_t d = 0;
  while (d < n) {
    std::uint32_t count = 0;
    // A pending reset sends control change 120 (All Sound Off) and 123 (All Notes Off) on all 16
    // channels. These 32 events go at delta 0 in the first sub-block.
    if (reset_pending_) {
      reset_pending_ = false;
      for (std::uint8_t channel = 0; channel < 16; ++channel) {
        add_midi(count, 0, static_cast<std::uint8_t>(0xB0 + channel), 120, 0);
        add_midi(count, 0, static_cast<std::uint8_t>(0xB0 + channel), 123, 0);
      }
    }
    std::uint32_t end = n;
    // next persists across sub-blocks, so each event is handled exactly once.
    for (; next < block.events.size(); ++next) {
      const std::optional<Event> checked = checked_event(block.events[next], n);
      if (!checked) continue;
      const Event& event = *checked;
      const std::uint32_t g = event.time;
      // Delta is measured from the sub-block's start, so events at or before d go out at delta 0.
      const std::uint32_t delta = g > d ? g - d : 0;
      const std::uint8_t channel = event.b1 & 0x0F;
      const std::uint8_t key = event.b2 & 0x7F;
      switch (event.kind) {
        case EventKind::ParamValue:
          // A later change ends the sub-block at its frame and is left for the next pass, where g
          // equals d and it is applied before that pass processes.
          if (g > d) {
            end = g;
            break;
          }
          // Parameter indices outside the plug-in's range are ignored.
          if (event.value32 < static_cast<std::uint32_t>(std::max(num_params, 0))) {
            SuppressScope suppress;
            instance_->set_parameter(static_cast<abi::VstInt32>(event.value32),
                                     static_cast<float>(clamp01(event.value64)));
          }
          continue;
        case EventKind::NoteOn: {
          // Note-on velocity is floored at 1, since velocity 0 is read as a note-off under MIDI. A
          // value of 0.8 gives 101.6, which rounds to 102.
          const auto velocity = std::clamp<std::int64_t>(
              round_nearest(static_cast<double>(event.value_f32()) * 127.0), 1, 127);
          add_midi(count, delta, static_cast<std::uint8_t>(0x90 + channel), key,
                   static_cast<std::uint8_t>(velocity));
          continue;
        }
        case EventKind::NoteOff: {
          const auto velocity = std::clamp<std::int64_t>(
              round_nearest(static_cast<double>(event.value_f32()) * 127.0), 0, 127);
          add_midi(count, delta, static_cast<std::uint8_t>(0x80 + channel), key,
                   static_cast<std::uint8_t>(velocity));
          continue;
        }
        case EventKind::Midi:
          add_midi(count, delta, event.b1, event.b2, event.b3);
          continue;
        case EventKind::Expression: {
          const MidiMessage m = midi_expression(channel, event.b3, event.value_f32());
          add_midi(count, delta, m.status, m.data1, m.data2);
          continue;
        }
      }
      break;  // a parameter change later in the block ends this sub-block
    }

    if (end > d) {
      // Position advances with the sub-block's start only while playing: at 120 bpm and 48000 Hz,
      // d = 24000 adds one quarter note.
      const double position =
          advancing ? t.position + tempo * (d / sample_rate_) / 60.0 : t.position;
      const double sample_pos = std::max(position * 60.0 / tempo * sample_rate_, 0.0);
      // The start of the bar containing position: 7.5 quarter notes in 4/4 gives 4.
      const double bar_start = bar_length * std::floor(position / bar_length);
      std::int32_t flags = base_flags;
      if (d == 0 && playing_changed) flags |= abi::kVstTransportChanged;
      // The shared snapshot is stored once per block. state.time is refreshed for every sub-block.
      if (d == 0) {
        state.store_transport(TransportSnapshot{sample_pos, sample_rate_, 0.0, position, tempo,
                                                bar_start, cycle_start, cycle_end, numerator,
                                                denominator, flags});
      }
      state.time = abi::VstTimeInfo{
          sample_pos, sample_rate_, 0.0,         position, tempo, bar_start, cycle_start,
          cycle_end,  numerator,    denominator, 0,        0,     0,         flags};
      state.block_offset = d;
      if (count > 0) {
        events_->numEvents = static_cast<abi::VstInt32>(count);
        instance_->dispatch(abi::effProcessEvents, 0, 0, events_.get());
      }
      for (std::size_t j = 0; j < inputs_.size(); ++j) input_ptrs_[j] = inputs_[j].data() + d;
      for (std::size_t j = 0; j < outputs_.size(); ++j) {
        // Accumulating plug-ins add into their outputs, so this sub-block's range is zeroed first.
        if (accumulate_) std::fill(outputs_[j].data() + d, outputs_[j].data() + end, 0.0f);
        output_ptrs_[j] = outputs_[j].data() + d;
      }
      process_fn_(instance_->effect(), input_ptrs_.data(), output_ptrs_.data(),
                  static_cast<abi::VstInt32>(end - d));
    }
    d = end;
  }

  // A plug-in without outputs yields silence on both host channels.
  if (num_outputs_ == 0) {
    std::fill(block.output_left.begin(), block.output_left.end(), 0.0f);
    std::fill(block.output_right.begin(), block.output_right.end(), 0.0f);
  } else {
    const float* left = outputs_[0].data();
    // A mono output is copied to both the left and the right host channels.
    const float* right = num_outputs_ == 1 ? outputs_[0].data() : outputs_[1].data();
    std::copy_n(left, std::min<std::size_t>(n, block.output_left.size()),
                block.output_left.begin());
    std::copy_n(right, std::min<std::size_t>(n, block.output_right.size()),
                block.output_right.begin());
  }
  // midi_out is cleared only if PROCESSING still names this state, so a pointer another state set
  // up is left alone.
  if (PROCESSING == &state) state.midi_out = nullptr;
  PROCESSING = previous;
}

}  // namespace orvane::vst2
