/*
 * Connects an Audio Unit to the host's block processing. AuPlugin::processor sets the unit's
 * sample rate, largest slice, stereo-or-mono float formats, input render callbacks, host callbacks
 * and MIDI output callback, initializes it and returns an AuProcessor. Each process call stores
 * the block's input pointers, frame count, transport and output event queue in the shared Inner,
 * sends the block's events as parameter changes or MIDI, then calls AudioUnitRender. During that
 * render the unit calls input_proc, the host callbacks and midi_output, which all read or write
 * that same Inner. The block pointers are cleared after the render, so MIDI output arriving
 * between blocks is dropped.
 */
#include "formats/au/processor.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

#include "realtime/event_ranges.h"
#include "wire/midi.h"
#include "wire/text.h"

namespace orvane::au {
namespace {

// Used by tempo_of whenever the transport's tempo is zero, negative or NaN, since `t.tempo > 0` is
// false for all three.
constexpr double kDefaultTempo = 120.0;
// Control change on channel 0; reset ORs each channel 0..15 into the low nibble and sends
// controllers 123 and 120 with it.
constexpr std::uint8_t kControlChange = 0xB0;
constexpr std::uint8_t kAllSoundOff = 120;
constexpr std::uint8_t kAllNotesOff = 123;

// Every callback context and AuProcessor's `inner_` point to the one Inner the unit owns,
// registered as `&inner` in processor().
Inner& inner_of(void* inner) {
  return *static_cast<Inner*>(inner);
}

double tempo_of(const Transport& t) {
  return t.tempo > 0 ? t.tempo : kDefaultTempo;
}

// Samples of the transport position at the block's tempo.
double timeline_sample(const Inner& inner) {
  const Transport& t = inner.transport;
  // The position is in beats. Example: 2 beats at 120 bpm and 48000 Hz is 2 * 60 / 120 = 1 second,
  // so 48000 samples.
  return t.position * 60.0 / tempo_of(t) * inner.sample_rate;
}

void zero(std::span<float> samples, std::uint32_t frames) {
  // Callers pass a frame count no larger than the span; process passes n, which is clamped to both
  // output sizes.
  std::fill_n(samples.data(), frames, 0.0f);
}

// Where a buffer of the unit's own memory is copied into an output.
void take_rendered(const AudioBuffer& buffer, std::span<float> output, std::uint32_t frames) {
  // A null pointer means nothing was returned. The host's own pointer means the unit rendered in
  // place. Only a buffer in the unit's memory needs copying.
  if (buffer.mData == nullptr || buffer.mData == output.data()) return;
  // The unit's reported byte size over 4 bytes per float bounds the copy, so a shorter buffer
  // copies fewer frames and leaves the rest of the output as it was.
  const std::uint32_t count = std::min<std::uint32_t>(frames, buffer.mDataByteSize / 4);
  std::memcpy(output.data(), buffer.mData, count * sizeof(float));
}

// The first byte after a MIDI packet's data, where the next packet begins.
// Packets follow each other unaligned, so their fields are read by offset, never through
// a member access on a misaligned packet.
UInt16 packet_length(const Byte* packet) {
  UInt16 length;
  std::memcpy(&length, packet + offsetof(MIDIPacket, length), sizeof length);
  return length;
}

const Byte* next_packet(const Byte* packet) {
  // Advances by the declared data length, not by the bytes parsed. On ARM a packet ending at
  // address 13 rounds up to 16.
  const Byte* end = packet + offsetof(MIDIPacket, data) + packet_length(packet);
#if defined(__aarch64__) || defined(__arm__)
  // The platform's packet iteration keeps packets 4-byte aligned on ARM.
  end = reinterpret_cast<const Byte*>((reinterpret_cast<std::uintptr_t>(end) + 3) &
                                      ~std::uintptr_t{3});
#endif
  return end;
}

Event event_of(std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::uint32_t time) {
  // Messages that decode_midi_note recognizes as notes become note events. Any other channel
  // message passes on unchanged as a raw MIDI event.
  if (const auto note = decode_midi_note(status, data1, data2)) {
    return note->on ? Event::note_on(time, note->channel, note->key, note->velocity)
                    : Event::note_off(time, note->channel, note->key, note->velocity);
  }
  return Event::midi(time, status, data1, data2);
}

}  // namespace

AudioStreamBasicDescription stream_format(double sample_rate, std::uint32_t channels) {
  // The non-interleaved flag gives each channel its own buffer, so the packet and frame sizes
  // describe one 4-byte float of one channel, not a whole frame.
  return AudioStreamBasicDescription{
      sample_rate,
      kAudioFormatLinearPCM,
      kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved,
      4,
      1,
      4,
      channels,
      32,
      0};
}

// ---- Callbacks --------------------------------------------------------------------

OSStatus input_proc(void* context, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32 bus,
                    UInt32 frames, AudioBufferList* buffers) noexcept {
  // A request without buffers gets noErr with nothing filled.
  if (context == nullptr || buffers == nullptr || buffers->mNumberBuffers == 0) return noErr;
  Inner& inner = inner_of(context);
  // Bus 0 reads the main input and every other bus reads the side chain.
  const float* left = bus == 0 ? inner.input_left : inner.aux_left;
  const float* right = bus == 0 ? inner.input_right : inner.aux_right;
  // Scratch holds four regions of max_frames floats: main left, main right, aux left, aux right.
  // Only buses 0 and 1 within max_frames fit.
  const bool scratch = frames <= inner.max_frames && bus <= 1;
  for (UInt32 i = 0; i < buffers->mNumberBuffers; ++i) {
    AudioBuffer& buffer = buffers->mBuffers[i];
    if (buffer.mData == nullptr) {
      // Without scratch a null buffer stays null and is skipped.
      if (!scratch) continue;
      // Example: bus 1, second buffer gives region 3, starting at 3 * max_frames. Third and later
      // buffers share the right region.
      const std::size_t region = bus * 2 + (i == 0 ? 0 : 1);
      buffer.mData = inner.scratch.data() + region * inner.max_frames;
      // Setting the size lets the count below cover every requested frame.
      buffer.mDataByteSize = frames * 4;
    }
    const float* source = i == 0 ? left : right;
    const std::uint32_t count = std::min<std::uint32_t>(frames, buffer.mDataByteSize / 4);
    // The copy never exceeds the block's frames. An absent source copies nothing.
    const std::uint32_t copied = source == nullptr ? 0 : std::min(count, inner.frames);
    auto* data = static_cast<float*>(buffer.mData);
    if (copied > 0) std::memcpy(data, source, copied * sizeof(float));
    // Example: the unit asks for 512 frames and the block holds 256, so 256 are copied and 256
    // zeroed.
    std::fill(data + copied, data + count, 0.0f);
  }
  return noErr;
}

OSStatus midi_output(void* context, const AudioTimeStamp*, UInt32,
                     const MIDIPacketList* packets) noexcept {
  if (context == nullptr || packets == nullptr) return noErr;
  Inner& inner = inner_of(context);
  // out_events is set only inside process, so output outside a render is dropped.
  if (inner.out_events == nullptr) return noErr;
  // Timestamps are treated as sample offsets and clamped to the last frame. Example: with 256
  // frames, a stamp of 300 becomes 255. A block of 0 frames uses 0.
  const std::uint32_t last = inner.frames == 0 ? 0 : inner.frames - 1;
  const Byte* at = reinterpret_cast<const Byte*>(&packets->packet[0]);
  for (UInt32 p = 0; p < packets->numPackets; ++p) {
    MIDITimeStamp stamp;
    std::memcpy(&stamp, at + offsetof(MIDIPacket, timeStamp), sizeof stamp);
    const UInt16 length = packet_length(at);
    const auto time = static_cast<std::uint32_t>(std::min<MIDITimeStamp>(stamp, last));
    const Byte* data = at + offsetof(MIDIPacket, data);
    for (std::size_t i = 0; i < length;) {
      const Byte status = data[i];
      std::size_t size = 1;
      // Note off, note on, poly pressure, control change (0x80–0xBF) and pitch bend (0xE0–0xEF)
      // carry two data bytes. Program change and channel pressure (0xC0–0xDF) carry one.
      if ((status >= 0x80 && status <= 0xBF) || (status >= 0xE0 && status <= 0xEF)) {
        size = 3;
      } else if (status >= 0xC0 && status <= 0xDF) {
        size = 2;
      } else {
        ++i;  // data bytes and system messages: running status is not supported
        continue;
      }
      // A message cut off by the packet's end stops parsing of that packet.
      if (length - i < size) break;
      const Byte data2 = size == 3 ? data[i + 2] : 0;
      // checked_event checks the event against a block of last + 1 frames, and events it rejects
      // are dropped.
      if (const auto checked = checked_event(event_of(status, data[i + 1], data2, time), last + 1))
        inner.out_events->push(*checked);
      i += size;
    }
    at = next_packet(at);
  }
  return noErr;
}

OSStatus beat_and_tempo(void* context, Float64* beat, Float64* tempo) noexcept {
  if (context == nullptr) return noErr;
  const Transport& t = inner_of(context).transport;
  if (beat != nullptr) *beat = t.position;
  if (tempo != nullptr) *tempo = tempo_of(t);
  return noErr;
}

OSStatus musical_time(void* context, UInt32* samples_to_next_beat, Float32* numerator,
                      UInt32* denominator, Float64* measure_downbeat) noexcept {
  if (context == nullptr) return noErr;
  const Inner& inner = inner_of(context);
  const Transport& t = inner.transport;
  // A time signature with a zero part is reported as 4/4.
  const bool signature = t.numerator != 0 && t.denominator != 0;
  const double num = signature ? t.numerator : 4;
  const double den = signature ? t.denominator : 4;
  if (samples_to_next_beat != nullptr) {
    // Example: 1.25 beats at 120 bpm and 48000 Hz gives 0.75 * 48000 * 60 / 120 = 18000 samples.
    // On a whole beat, ceil equals the position, giving 0.
    const double samples =
        (std::ceil(t.position) - t.position) * inner.sample_rate * 60.0 / tempo_of(t);
    *samples_to_next_beat = static_cast<UInt32>(
        std::clamp<std::int64_t>(round_nearest(samples), 0, std::numeric_limits<UInt32>::max()));
  }
  if (numerator != nullptr) *numerator = static_cast<Float32>(num);
  if (denominator != nullptr) *denominator = static_cast<UInt32>(den);
  if (measure_downbeat != nullptr) {
    // Bar length in quarter-note beats. Example: 6/8 gives 6 * 4 / 8 = 3, so position 7.5 gives
    // floor(2.5) * 3 = 6.
    const double bar = num * 4.0 / den;
    *measure_downbeat = bar * std::floor(t.position / bar);
  }
  return noErr;
}

OSStatus transport_state2(void* context, Boolean* playing, Boolean* recording, Boolean* changed,
                          Float64* sample, Boolean* cycling, Float64* cycle_start,
                          Float64* cycle_end) noexcept {
  if (context == nullptr) return noErr;
  const Inner& inner = inner_of(context);
  const Transport& t = inner.transport;
  if (playing != nullptr) *playing = t.playing;
  if (recording != nullptr) *recording = t.recording;
  // True when the playing state differs from the previous block's.
  if (changed != nullptr) *changed = inner.transport_changed;
  if (sample != nullptr) *sample = timeline_sample(inner);
  if (cycling != nullptr) *cycling = t.looping;
  // The cycle bounds read 0 whenever the transport is not looping.
  if (cycle_start != nullptr) *cycle_start = t.looping ? t.loop_start : 0.0;
  if (cycle_end != nullptr) *cycle_end = t.looping ? t.loop_end : 0.0;
  return noErr;
}

OSStatus transport_state(void* context, Boolean* playing, Boolean* changed, Float64* sample,
                         Boolean* cycling, Float64* cycle_start, Float64* cycle_end) noexcept {
  // The older callback has no recording flag, so a null pointer leaves it unwritten.
  return transport_state2(context, playing, nullptr, changed, sample, cycling, cycle_start,
                          cycle_end);
}

// ---- Creating the processor -------------------------------------------------------

Result<std::unique_ptr<Processor>> AuPlugin::processor(double sample_rate,
                                                       std::uint32_t max_frames) {
  // processor_taken_ is set only after initialization succeeds, so a failed call may be retried.
  if (processor_taken_) return fail("the processor was already taken");
  // A zero largest-slice size becomes 1, so the scratch is never empty.
  const std::uint32_t max = std::max<std::uint32_t>(max_frames, 1);
  sample_rate_ = sample_rate;
  const AudioUnit au = unit();
  Inner& inner = unit_->inner();

  // Failure gives nullopt. Missing inputs count as none and missing outputs as 0.
  const auto element_count = [&](AudioUnitScope scope) -> std::optional<UInt32> {
    UInt32 count = 0;
    UInt32 size = sizeof count;
    if (AudioUnitGetProperty(au, kAudioUnitProperty_ElementCount, scope, 0, &count, &size) !=
        noErr) {
      return std::nullopt;
    }
    return count;
  };
  const auto set = [&](AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                       const auto& value) {
    // Passes sizeof the argument's own type, so callers must pass the property's exact type; hence
    // `rate` is a Float64 and `max` is wrapped in UInt32.
    return AudioUnitSetProperty(au, id, scope, element, &value, sizeof value);
  };
  // Tries stereo, then mono. Returns the accepted channel count, or 0 when the unit refuses both.
  const auto set_format = [&](AudioUnitScope scope, AudioUnitElement element) -> UInt32 {
    if (set(kAudioUnitProperty_StreamFormat, scope, element, stream_format(sample_rate, 2)) ==
        noErr) {
      return 2;
    }
    if (set(kAudioUnitProperty_StreamFormat, scope, element, stream_format(sample_rate, 1)) ==
        noErr) {
      return 1;
    }
    return 0;
  };

  const std::optional<UInt32> inputs = element_count(kAudioUnitScope_Input);
  const UInt32 outputs = element_count(kAudioUnitScope_Output).value_or(0);
  const Float64 rate = sample_rate;
  set(kAudioUnitProperty_SampleRate, kAudioUnitScope_Global, 0, rate);
  set(kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, UInt32{max});

  UInt32 channels = 0;
  if (outputs >= 1) {
    // Output elements other than 0 get only the sample rate. Element 0 alone gets a format and is
    // rendered.
    for (UInt32 element = 1; element < outputs; ++element) {
      set(kAudioUnitProperty_SampleRate, kAudioUnitScope_Output, element, rate);
    }
    channels = set_format(kAudioUnitScope_Output, 0);
    if (channels == 0) return fail("the Audio Unit supports neither stereo nor mono output");
  }

  // Allocated here rather than on the audio thread. Example: max 512 gives 2048 floats, four
  // regions of 512.
  inner.scratch.assign(static_cast<std::size_t>(max) * 4, 0.0f);
  inner.max_frames = max;
  inner.sample_rate = sample_rate;

  // At most two input elements, main and side chain, matching scratch regions for buses 0 and 1.
  // An element that refuses both formats gets no callback.
  if (inputs && *inputs >= 1) {
    const AURenderCallbackStruct callback{input_proc, &inner};
    for (UInt32 element = 0; element < std::min<UInt32>(*inputs, 2); ++element) {
      if (set_format(kAudioUnitScope_Input, element) != 0) {
        set(kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, element, callback);
      }
    }
  }

  const HostCallbackInfo host{&inner, beat_and_tempo, musical_time, transport_state,
                              transport_state2};
  set(kAudioUnitProperty_HostCallbacks, kAudioUnitScope_Global, 0, host);
  const AUMIDIOutputCallbackStruct midi_callback{midi_output, &inner};
  set(kAudioUnitProperty_MIDIOutputCallback, kAudioUnitScope_Global, 0, midi_callback);

  // All formats and callbacks above are set while the unit is still uninitialized.
  const OSStatus status = AudioUnitInitialize(au);
  if (status != noErr) {
    return fail("AudioUnitInitialize failed (OSStatus " + std::to_string(status) + ")");
  }
  inner.initialized.store(true, std::memory_order_release);  // pairs with `dispose`
  processor_taken_ = true;
  // Latency is read only after the unit is initialized.
  latency_ = compute_latency();
  // Every type but an effect receives MIDI. Without outputs, process renders and then zeroes the
  // block.
  return std::unique_ptr<Processor>(std::make_unique<AuProcessor>(
      unit_, max, channels, component_type_ != kAudioUnitType_Effect, outputs >= 1));
}

// Holding the shared Unit keeps the Inner that `inner_` refers to alive for this processor's
// lifetime.
AuProcessor::AuProcessor(std::shared_ptr<Unit> unit, std::uint32_t max_frames,
                         std::uint32_t channels, bool midi, bool has_outputs)
    : unit_(std::move(unit)),
      inner_(unit_->inner()),
      max_frames_(max_frames),
      channels_(channels),
      midi_(midi),
      has_outputs_(has_outputs) {
  // Taken here, on the main thread, so the first block already has the newest list;
  // the pool's installation of this processor orders it before the audio thread's use.
  ranges_ = inner_.ranges.current();
}

// ---- Processing -------------------------------------------------------------------

void AuProcessor::midi(std::uint8_t status, std::uint8_t data1, std::uint8_t data2,
                       std::uint32_t offset) {
  // Only the second data byte is masked here, so callers mask the first.
  MusicDeviceMIDIEvent(inner_.unit, status, data1, data2 & 0x7F, offset);
}

void AuProcessor::send_events(std::span<const Event> events, std::uint32_t frames) {
  for (const Event& raw : events) {
    // Events that checked_event rejects for this block's frame count are skipped.
    const std::optional<Event> checked = checked_event(raw, frames);
    if (!checked) continue;
    const Event& event = *checked;
    const std::uint32_t offset = event.time;
    const auto channel = static_cast<std::uint8_t>(event.b1 & 0x0F);
    switch (event.kind) {
      case EventKind::ParamValue: {
        // No range list yet means parameter changes are dropped.
        if (ranges_ == nullptr) break;
        // lower_bound needs the list sorted by ascending id. An id missing from it is ignored.
        const auto found =
            std::lower_bound(ranges_->begin(), ranges_->end(), event.value32,
                             [](const Range& range, std::uint32_t id) { return range.id < id; });
        if (found == ranges_->end() || found->id != event.value32) break;
        // The event carries a normalized value, which from_normal turns into the unit's plain
        // value.
        AudioUnitSetParameter(inner_.unit, event.value32, kAudioUnitScope_Global, 0,
                              from_normal(*found, event.value64), offset);
        break;
      }
      case EventKind::NoteOn:
        if (midi_) {
          // Velocity is at least 1, since by MIDI convention a note-on with velocity 0 means
          // note-off.
          midi(0x90 | channel, event.b2 & 0x7F,
               std::max<std::uint8_t>(midi_7bit(event.value_f32()), 1), offset);
        }
        break;
      case EventKind::NoteOff:
        if (midi_) midi(0x80 | channel, event.b2 & 0x7F, midi_7bit(event.value_f32()), offset);
        break;
      case EventKind::Midi:
        if (midi_) midi(event.b1, event.b2 & 0x7F, event.b3 & 0x7F, offset);
        break;
      default: {  // expressions, and kinds beyond them
        if (!midi_) break;
        // Tuning bends, brightness is controller 74, every other expression pressure.
        const std::uint8_t selector = event.b3 <= 1 ? event.b3 : std::uint8_t{2};
        const MidiMessage m = midi_expression(channel, selector, event.value_f32());
        midi(m.status, m.data1, m.data2, offset);
        break;
      }
    }
  }
}

void AuProcessor::process(ProcessBlock& block) {
  // Clamping to max_frames and both output sizes keeps scratch and buffers in bounds. Frames
  // beyond n are not rendered.
  const std::uint32_t n =
      std::min({block.frames, max_frames_, static_cast<std::uint32_t>(block.output_left.size()),
                static_cast<std::uint32_t>(block.output_right.size())});
  if (n == 0) return;
  // Refreshed every block, so range changes reach the next block.
  ranges_ = inner_.ranges.current();

  const auto input = [n](std::span<const float> samples) {
    // An input shorter than n counts as absent, and input_proc then fills zeros.
    return samples.size() >= n ? samples.data() : nullptr;
  };
  inner_.input_left = input(block.input_left);
  inner_.input_right = input(block.input_right);
  inner_.aux_left = block.aux ? input(block.aux->left) : nullptr;
  inner_.aux_right = block.aux ? input(block.aux->right) : nullptr;
  inner_.frames = n;
  // Compared before was_playing_ is updated below.
  inner_.transport_changed = block.transport.playing != was_playing_;
  inner_.out_events = block.out_events;
  inner_.transport = block.transport;
  was_playing_ = block.transport.playing;

  // Sent before the render so parameter changes and MIDI apply within this block.
  send_events(block.events, n);

  // The count is the accepted format's channel count: 2, 1, or 0 when there are no outputs.
  buffers_.mNumberBuffers = channels_;
  // Reset every block because a unit may have replaced mData during the last render.
  buffers_.mBuffers[0] = AudioBuffer{1, n * 4, block.output_left.data()};
  buffers_.mBuffers[1] = AudioBuffer{1, n * 4, block.output_right.data()};
  AudioTimeStamp time{};
  // Advances by n each block, so the unit sees a continuous sample timeline.
  time.mSampleTime = sample_time_;
  time.mFlags = kAudioTimeStampSampleTimeValid;
  AudioUnitRenderActionFlags flags = 0;
  const OSStatus status = AudioUnitRender(inner_.unit, &flags, &time, 0, n,
                                          reinterpret_cast<AudioBufferList*>(&buffers_));
  // A failed render or a unit without outputs leaves silence.
  if (status != noErr || !has_outputs_) {
    zero(block.output_left, n);
    zero(block.output_right, n);
  }
  if (status == noErr && channels_ >= 1) {
    take_rendered(buffers_.mBuffers[0], block.output_left, n);
    // Mono output is copied to the right channel as well.
    if (channels_ == 1) {
      std::memcpy(block.output_right.data(), block.output_left.data(), n * sizeof(float));
    } else {
      take_rendered(buffers_.mBuffers[1], block.output_right, n);
    }
  }

  sample_time_ += n;
  // Cleared so callbacks outside process neither push events nor read stale input.
  inner_.out_events = nullptr;
  inner_.input_left = inner_.input_right = inner_.aux_left = inner_.aux_right = nullptr;
}

void AuProcessor::reset() {
  if (midi_) {
    // Ends notes and sound on all 16 channels at offset 0 before the unit's own reset.
    for (std::uint8_t channel = 0; channel < 16; ++channel) {
      midi(kControlChange | channel, kAllNotesOff, 0, 0);
      midi(kControlChange | channel, kAllSoundOff, 0, 0);
    }
  }
  AudioUnitReset(inner_.unit, kAudioUnitScope_Global, 0);
}

}  // namespace orvane::au
