#pragma once
// The real-time side of an Audio Unit: rendering blocks with the unit pulling its
// inputs through a render callback, events sent as MIDI and parameter changes, the
// host callbacks that tell the unit the transport, and the unit's MIDI output.

#include <cstdint>
#include <memory>
#include <span>

#include "formats/au/instance.h"
#include "wire/plugin.h"
#include "platform/audio_toolbox.h"

namespace orvane::au {

/// The stream format of every bus: 32-bit float, packed, non-interleaved.
[[nodiscard]] AudioStreamBasicDescription stream_format(double sample_rate, std::uint32_t channels);

/// The unit's input callback: fills the buffers of bus 0 from the block's input and
/// any other bus from its side chain, zero past what the block holds. Audio thread.
OSStatus input_proc(void* inner, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time,
                    UInt32 bus, UInt32 frames, AudioBufferList* buffers) noexcept;

/// The unit's MIDI output: complete channel messages become the block's output events,
/// as many as the list holds. Audio thread.
OSStatus midi_output(void* inner, const AudioTimeStamp* time, UInt32 output,
                     const MIDIPacketList* packets) noexcept;

/// The host callbacks: the block's transport as beats, musical time and play state.
/// Audio thread, inside a render.
OSStatus beat_and_tempo(void* inner, Float64* beat, Float64* tempo) noexcept;
OSStatus musical_time(void* inner, UInt32* samples_to_next_beat, Float32* numerator,
                      UInt32* denominator, Float64* measure_downbeat) noexcept;
OSStatus transport_state(void* inner, Boolean* playing, Boolean* changed, Float64* sample,
                         Boolean* cycling, Float64* cycle_start, Float64* cycle_end) noexcept;
OSStatus transport_state2(void* inner, Boolean* playing, Boolean* recording, Boolean* changed,
                          Float64* sample, Boolean* cycling, Float64* cycle_start,
                          Float64* cycle_end) noexcept;

/// Renders one Audio Unit. One audio thread at a time; nothing here allocates, frees or
/// waits for a lock.
class AuProcessor final : public Processor {
 public:
  AuProcessor(std::shared_ptr<Unit> unit, std::uint32_t max_frames, std::uint32_t channels,
              bool midi, bool has_outputs);

  void process(ProcessBlock& block) override;
  void reset() override;

 private:
  // An AudioBufferList with room for two buffers.
  struct Buffers {
    UInt32 mNumberBuffers = 0;
    AudioBuffer mBuffers[2] = {};
  };

  void send_events(std::span<const Event> events, std::uint32_t frames);
  void midi(std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::uint32_t offset);

  std::shared_ptr<Unit> unit_;
  Inner& inner_;
  const std::vector<Range>* ranges_ = nullptr;
  std::uint32_t max_frames_;
  double sample_time_ = 0.0;
  Buffers buffers_;
  std::uint32_t channels_;
  bool midi_;
  bool has_outputs_;
  bool was_playing_ = false;
};

}  // namespace orvane::au
