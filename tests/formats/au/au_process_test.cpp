// Audio Unit processing in this process: the effect's input and gain, events as MIDI
// and parameter changes, the host callbacks, MIDI output, reset, and no allocation.

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "formats/au/codes.h"
#include "formats/au/instance.h"
#include "formats/au/processor.h"
#include "platform/main_queue.h"
#include "plugins/au/test_units.h"
#include "support/allocation_counter.h"
#include "support/au_components.h"

namespace orvane::au {
namespace {

using namespace au_test;

// Describes a test unit of the given type and subtype; open locates it by the id text alone.
PluginInfo descriptor(OSType type, OSType subtype) {
  PluginInfo info;
  info.plugin.format = Format::AudioUnit;
  info.plugin.id = id_text({type, subtype, kManufacturer});
  info.plugin.name = "Test Unit";
  return info;
}

// One block's memory, with room for `capacity` output events.
struct Block {
  // The inputs are constant and differ per side (0.5 left, -0.25 right), so each output shows
  // which input reached it. out is built over storage, which works only because storage is
  // declared before out and members are initialised in declaration order.
  explicit Block(std::uint32_t frames, std::uint32_t capacity = 8)
      : in_left(frames, 0.5f),
        in_right(frames, -0.25f),
        out_left(frames),
        out_right(frames),
        storage(capacity),
        out(storage.data(), capacity) {
    block.frames = frames;
    block.input_left = in_left;
    block.input_right = in_right;
    block.output_left = out_left;
    block.output_right = out_right;
    block.out_events = &out;
  }
  // The block's spans point into these vectors, so a Block is used where it was built; a copy
  // would still refer to the original's memory.
  std::vector<float> in_left, in_right, out_left, out_right;
  std::vector<Event> storage;
  EventList out;
  // Owns the input events, so the span that with sets stays valid after it returns.
  std::vector<Event> events;
  ProcessBlock block;

  // Replaces the events and returns the same block, so one Block serves several process calls.
  ProcessBlock& with(std::vector<Event> list) {
    events = std::move(list);
    block.events = events;
    return block;
  }
};

// A unit of this process that renders into its own memory and takes a mono output
// format only ('Mono'), or no format at all ('Nope').
struct MonoUnit {
  // Must stay the first field: the callbacks receive the pointer mono_factory returns as self and
  // cast it to MonoUnit.
  AudioComponentPlugInInterface interface;
  // Only the 'Mono' subtype accepts a one-channel format; for 'Nope' this is false.
  bool takes_mono = true;
  // The buffer count offered to the last render, checked to be one for mono output.
  UInt32 buffers_seen = 0;
  // Render writes one value per frame here, so blocks must stay within 256 frames.
  float own[256] = {};
};

OSStatus mono_get_property(void*, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement,
                           void* out, UInt32* size) {
  // Only the element count is answered: one output element and none in other scopes, so the unit
  // has no input. Every other property is refused as invalid.
  if (id != kAudioUnitProperty_ElementCount || out == nullptr || size == nullptr || *size < 4) {
    return kAudioUnitErr_InvalidProperty;
  }
  *static_cast<UInt32*>(out) = scope == kAudioUnitScope_Output ? 1 : 0;
  *size = 4;
  return noErr;
}

OSStatus mono_set_property(void* self, AudioUnitPropertyID id, AudioUnitScope, AudioUnitElement,
                           const void* data, UInt32) {
  // Every property but the stream format is accepted without effect. A format passes only with one
  // channel on the 'Mono' unit, so both units refuse stereo.
  if (id != kAudioUnitProperty_StreamFormat) return noErr;
  const auto* format = static_cast<const AudioStreamBasicDescription*>(data);
  const bool mono = format->mChannelsPerFrame == 1 && static_cast<MonoUnit*>(self)->takes_mono;
  return mono ? noErr : kAudioUnitErr_FormatNotSupported;
}

// Ignores any memory the caller offers and points the first buffer at the unit's own memory, so
// the adapter has to read from whatever mData the render leaves. Frame i gets 0.25 + i, so every
// frame is distinct.
OSStatus mono_render(void* self, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32,
                     UInt32 frames, AudioBufferList* io) {
  auto* unit = static_cast<MonoUnit*>(self);
  unit->buffers_seen = io->mNumberBuffers;
  for (UInt32 i = 0; i < frames; ++i) unit->own[i] = 0.25f + static_cast<float>(i);
  io->mBuffers[0].mData = unit->own;
  io->mBuffers[0].mDataByteSize = frames * 4;
  return noErr;
}

// Supplies initialize, property get and set, and render; every other selector gets null.
AudioComponentMethod mono_lookup(SInt16 selector) {
  switch (selector) {
    case kAudioUnitInitializeSelect:
      return reinterpret_cast<AudioComponentMethod>(+[](void*) -> OSStatus { return noErr; });
    case kAudioUnitGetPropertySelect:
      return reinterpret_cast<AudioComponentMethod>(mono_get_property);
    case kAudioUnitSetPropertySelect:
      return reinterpret_cast<AudioComponentMethod>(mono_set_property);
    case kAudioUnitRenderSelect:
      return reinterpret_cast<AudioComponentMethod>(mono_render);
    default:
      return nullptr;
  }
}

// The unit mono_factory built most recently, which the test reads after rendering.
MonoUnit* LAST_MONO = nullptr;

AudioComponentPlugInInterface* mono_factory(const AudioComponentDescription* description) {
  auto* unit = new MonoUnit{{[](void*, AudioComponentInstance) -> OSStatus { return noErr; },
                             [](void* self) -> OSStatus {
                               delete static_cast<MonoUnit*>(self);
                               return noErr;
                             },
                             mono_lookup, nullptr}};
  // Both registered subtypes share this factory, and the subtype decides whether mono is accepted.
  unit->takes_mono = description->componentSubType == fourcc("Mono");
  LAST_MONO = unit;
  return &unit->interface;
}

// Refuses every window; here it only lets idle be called.
class NullWindows : public WindowHost {
 public:
  Result<NativeWindow> create(std::string_view, std::uint32_t, std::uint32_t, bool) override {
    return fail(std::string(kNoX11Windows));
  }
  void resize(std::uint32_t, std::uint32_t, std::uint32_t) override {}
  void close(std::uint32_t) override {}
};

class AuProcessTest : public ::testing::Test {
 protected:
  // Opens the unit and takes its processor at 48 kHz. An ASSERT inside a void helper leaves only
  // the helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test.
  void open(OSType type, OSType subtype, std::uint32_t max_frames = 64) {
    auto opened = AuPlugin::open(descriptor(type, subtype));
    ASSERT_TRUE(opened) << opened.error().chain();
    plugin_ = std::move(*opened);
    auto made = plugin_->processor(48000, max_frames);
    ASSERT_TRUE(made) << made.error().chain();
    processor_ = std::move(*made);
  }
  // Reads the test unit's probe property: what it has seen of setup, renders, MIDI and transport.
  TestProbe probe() const {
    TestProbe probe{};
    UInt32 size = sizeof probe;
    EXPECT_EQ(AudioUnitGetProperty(plugin_->shared_unit()->unit(), kTestProperty_Probe,
                                   kAudioUnitScope_Global, 0, &probe, &size),
              noErr);
    return probe;
  }

  test::AuComponents components_;
  std::unique_ptr<AuPlugin> plugin_;
  std::unique_ptr<Processor> processor_;
};

TEST_F(AuProcessTest, TheEffectPullsItsInputAndAppliesParameterEventsButNoNotes) {
  ASSERT_NO_FATAL_FAILURE(open(kAudioUnitType_Effect, kEffect));
  const TestProbe setup = probe();
  EXPECT_EQ(setup.initialized, 1u);
  EXPECT_EQ(setup.sample_rate, 48000.0);
  EXPECT_EQ(setup.max_frames, 64u);
  EXPECT_EQ(setup.output_channels, 2u);
  EXPECT_EQ(setup.input_channels, 2u);
  EXPECT_TRUE(setup.has_render_callback && setup.has_host_callbacks);
  // A processor can be taken only once per adapter; a second request fails.
  EXPECT_EQ(plugin_->processor(48000, 64).error().chain(), "the processor was already taken");

  // Untouched, the effect passes both inputs through at unity gain.
  Block b(16);
  processor_->process(b.with({}));
  EXPECT_FLOAT_EQ(b.out_left[15], 0.5f);
  EXPECT_FLOAT_EQ(b.out_right[0], -0.25f);

  // -6 dB from a parameter event; the note is not for an effect.
  processor_->process(b.with({Event::note_on(0, 0, 60, 1.0f), Event::param_value(3, kGain, 0.75),
                              Event::param_value(3, 77, 1.0)}));
  // -6 dB is a factor of 10^(-6/20), about 0.501, so 0.5 becomes about 0.2506. The note never
  // reaches the unit as MIDI, and the event for unlisted id 77 has no visible effect.
  EXPECT_NEAR(b.out_left[0], 0.5f * std::pow(10.0f, -6.0f / 20.0f), 1e-6);
  EXPECT_EQ(probe().midi_count, 0u);
  // The parameter event also updates the value the adapter reports.
  EXPECT_NEAR(plugin_->value(kGain), 0.75, 1e-6);

  // Shorter inputs than the block count as missing: silence in, silence out.
  Block short_input(16);
  short_input.in_left.resize(8);
  short_input.block.input_left = short_input.in_left;
  processor_->process(short_input.with({}));
  EXPECT_EQ(short_input.out_left[0], 0.0f);
  // The right input is still full length, so that side is rendered as usual.
  EXPECT_NE(short_input.out_right[0], 0.0f);
}

TEST_F(AuProcessTest, AMonoUnitIsHeardOnBothSides) {
  // Both subtypes are registered with mono_factory. 'Nope' refuses every format, so no processor
  // can be made, and 'Mono' accepts only one channel.
  for (const char* subtype : {"Mono", "Nope"}) {
    const AudioComponentDescription description{kAudioUnitType_MusicEffect,
                                                fourcc(subtype[0] == 'M' ? "Mono" : "Nope"),
                                                kManufacturer, 0, 0};
    ASSERT_NE(AudioComponentRegister(&description, nullptr, 0, mono_factory), nullptr);
  }
  auto refusing = AuPlugin::open(descriptor(kAudioUnitType_MusicEffect, fourcc("Nope")));
  ASSERT_TRUE(refusing) << refusing.error().chain();
  EXPECT_EQ((*refusing)->processor(48000, 64).error().chain(),
            "the Audio Unit supports neither stereo nor mono output");

  ASSERT_NO_FATAL_FAILURE(open(kAudioUnitType_MusicEffect, fourcc("Mono")));
  Block b(16);
  // The unit renders one buffer from its own memory, and that single channel is copied to both
  // outputs.
  processor_->process(b.with({}));
  EXPECT_EQ(LAST_MONO->buffers_seen, 1u);
  for (std::uint32_t i = 0; i < 16; ++i) {
    ASSERT_EQ(b.out_left[i], 0.25f + static_cast<float>(i)) << i;
    ASSERT_EQ(b.out_right[i], b.out_left[i]) << i;
  }
}

TEST_F(AuProcessTest, EmptyBlocksRenderNothing) {
  ASSERT_NO_FATAL_FAILURE(open(kAudioUnitType_Effect, kEffect));
  // Zero frames, or a missing output, means the unit is never asked to render. The probe counts no
  // renders, and the left output that is present stays at zero.
  Block none(0);
  processor_->process(none.with({}));
  Block no_outputs(16);
  no_outputs.block.output_right = {};
  processor_->process(no_outputs.with({}));
  EXPECT_EQ(probe().renders, 0u);
  EXPECT_EQ(no_outputs.out_left[0], 0.0f);
}

TEST_F(AuProcessTest, NotesAndExpressionsReachAnInstrumentAsMidi) {
  ASSERT_NO_FATAL_FAILURE(open(kAudioUnitType_MusicDevice, kInstrument));
  Block b(32);
  processor_->process(b.with({
      Event::note_on(0, 1, 60, 0.0f),       // velocity 0 still sounds: 1
      Event::note_on(40, 2, 72, 1.0f),      // offsets end at the last frame
      Event::note_on(41, 0x12, 200, 1.0f),  // no such channel or key: dropped
      Event::note_off(5, 1, 60, 0.5f), Event::midi(6, 0xB3, 0xFF, 7),
      Event::expression(7, 2, 60, 0, 48.0f),  // tuning: bend up fully
      Event::expression(7, 2, 60, 0, -48.0f), Event::expression(7, 2, 60, 0, 0.0f),
      Event::expression(8, 2, 60, 1, 1.0f),   // brightness: controller 74
      Event::expression(8, 2, 60, 2, 0.5f),   // pressure
      Event::expression(8, 2, 60, 9, 0.25f),  // any other kind: pressure
  }));
  const TestProbe p = probe();
  // Traced: velocity 1.0 is 127, and 0.5 is 64 (63.5 rounded). Offset 40 in a 32-frame block
  // becomes 31, and a raw 0xFF data byte keeps its low seven bits, 0x7F. Tuning +48 bends to the
  // top (127, 127), -48 to the bottom (0, 0) and 0 to the centre (lsb 0, msb 64). Brightness 1.0
  // is controller 74 at 127, and pressures 0.5 and 0.25 become 64 and 32. Messages keep the order
  // of the events, not of their offsets.
  const TestMidi expected[] = {
      {0x91, 60, 1, 0},    {0x92, 72, 127, 31}, {0x81, 60, 64, 5}, {0xB3, 0x7F, 7, 6},
      {0xE2, 127, 127, 7}, {0xE2, 0, 0, 7},     {0xE2, 0, 64, 7},  {0xB2, 74, 127, 8},
      {0xD2, 64, 0, 8},    {0xD2, 32, 0, 8},
  };
  ASSERT_EQ(p.midi_count, std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(p.midi[i].status, expected[i].status) << i;
    EXPECT_EQ(p.midi[i].data1, expected[i].data1) << i;
    EXPECT_EQ(p.midi[i].data2, expected[i].data2) << i;
    EXPECT_EQ(p.midi[i].offset, expected[i].offset) << i;
  }
}

TEST_F(AuProcessTest, TheUnitsMidiOutputBecomesOutputEventsUpToTheirCapacity) {
  ASSERT_NO_FATAL_FAILURE(open(kAudioUnitType_MusicDevice, kInstrument));
  // Room for only three output events.
  Block b(32, 3);
  processor_->process(b.with({Event::note_on(2, 0, 60, 1.0f), Event::note_off(4, 0, 60, 0.0f),
                              Event::midi(5, 0x90, 61, 0), Event::midi(6, 0xC0, 5, 0)}));
  // The unit's MIDI output fills the three slots, and nothing is written beyond them.
  ASSERT_EQ(b.out.size(), 3u);
  EXPECT_EQ(b.out[0], Event::note_on(2, 0, 60, 1.0f));
  EXPECT_EQ(b.out[1], Event::note_off(4, 0, 60, 0.0f));
  EXPECT_EQ(b.out[2], Event::note_off(5, 0, 61, 0.0f));  // a note on without velocity

  // The note sounded from its offset on.
  Block sound(32);
  processor_->process(sound.with({Event::note_on(10, 0, 69, 1.0f)}));
  // Offset 10 makes frame 10 the first that can sound, so frame 9 is still silent.
  EXPECT_EQ(sound.out_left[9], 0.0f);
  EXPECT_NE(sound.out_left[11], 0.0f);
  EXPECT_EQ(sound.out_left[20], sound.out_right[20]);
}

TEST_F(AuProcessTest, HostCallbacksTellTheTransport) {
  ASSERT_NO_FATAL_FAILURE(open(kAudioUnitType_MusicDevice, kInstrument));
  struct Case {
    Transport transport;
    double beat, tempo, timeline, downbeat;
    std::uint32_t to_next_beat, numerator, denominator;
    bool changed;
  };
  Transport stopped;
  stopped.position = 1.25;  // tempo 0 counts as 120, no signature as 4/4
  Transport playing;
  playing.playing = true;
  playing.recording = true;
  playing.tempo = 60;
  playing.position = 7.5;
  playing.numerator = 6;
  playing.denominator = 8;
  playing.looping = true;
  playing.loop_start = 4;
  playing.loop_end = 8;
  // Traced: stopped at beat 1.25 with tempo 0 read as 120, one beat is 24000 samples. The timeline
  // sample is then 30000, the 4-beat measure starts at 0, and 0.75 beat (18000 samples) remains to
  // the next beat. Playing at 60 gives 48000 samples per beat, so 7.5 beats is 360000. A 6/8
  // measure spans 3 quarter beats, which puts the downbeat at 6, and the next beat is 24000
  // samples away. Only the first playing block reports transport_changed.
  for (const Case& c : {
           Case{stopped, 1.25, 120, 30000, 0, 18000, 4, 4, false},
           Case{playing, 7.5, 60, 360000, 6, 24000, 6, 8, true},
           Case{playing, 7.5, 60, 360000, 6, 24000, 6, 8, false},
       }) {
    Block b(16);
    b.block.transport = c.transport;
    processor_->process(b.with({}));
    const TestProbe p = probe();
    EXPECT_EQ(p.beat, c.beat);
    EXPECT_EQ(p.tempo, c.tempo);
    EXPECT_EQ(p.sample_in_time_line, c.timeline);
    EXPECT_EQ(p.measure_downbeat, c.downbeat);
    EXPECT_EQ(p.samples_to_next_beat, c.to_next_beat);
    EXPECT_EQ(p.time_sig_numerator, static_cast<float>(c.numerator));
    EXPECT_EQ(p.time_sig_denominator, c.denominator);
    EXPECT_EQ(p.playing, c.transport.playing);
    EXPECT_EQ(p.recording, c.transport.recording);
    EXPECT_EQ(p.cycling, c.transport.looping);
    EXPECT_EQ(p.transport_changed, c.changed);
  }
}

TEST_F(AuProcessTest, ResetSilencesEveryChannelThenResetsTheUnit) {
  ASSERT_NO_FATAL_FAILURE(open(kAudioUnitType_MusicDevice, kInstrument));
  // For each of the 16 channels in order, reset sends controller 123 and then 120 (all notes off,
  // all sound off) with value 0, which makes 32 messages, and then resets the unit once.
  processor_->reset();
  const TestProbe p = probe();
  EXPECT_EQ(p.resets, 1u);
  ASSERT_EQ(p.midi_count, 32u);
  for (std::uint32_t i = 0; i < 32; ++i) {
    EXPECT_EQ(p.midi[i].status, 0xB0 | (i / 2));
    EXPECT_EQ(p.midi[i].data1, i % 2 == 0 ? 123 : 120);
    EXPECT_EQ(p.midi[i].data2, 0);
  }
}

TEST_F(AuProcessTest, ProcessingAllocatesNothing) {
  // For each unit type the fixture is reopened, replacing the previous plugin and processor.
  for (const OSType subtype : {kEffect, kInstrument}) {
    ASSERT_NO_FATAL_FAILURE(
        open(subtype == kEffect ? kAudioUnitType_Effect : kAudioUnitType_MusicDevice, subtype));
    Block b(64, 16);
    const std::vector<Event> events = {Event::note_on(0, 0, 60, 1.0f),
                                       Event::param_value(1, kGain, 0.5),
                                       Event::expression(2, 0, 60, 0, 2.0f),
                                       Event::midi(3, 0xB0, 1, 2), Event::note_off(4, 0, 60, 0.0f)};
    // The first block is processed before the counter starts, so only the later blocks are
    // measured.
    processor_->process(b.with(events));
    // A new parameter list: the processor takes the fresh ranges during the count.
    const UInt32 listed = 1;
    AudioUnitSetProperty(plugin_->shared_unit()->unit(), kTestProperty_ExtraParameter,
                         kAudioUnitScope_Global, 0, &listed, sizeof listed);
    platform::run_main_tasks();
    NullWindows windows;
    // The one notice is the parameter-list change, and it is taken before counting starts.
    ASSERT_EQ(plugin_->idle(windows).size(), 1u);
    testing::AllocationCounter counter;
    for (int i = 0; i < 4; ++i) {
      // Clearing stops the output list from filling, so each block converts the unit's MIDI output
      // again. The same events are reused through b.block.
      b.out.clear();
      processor_->process(b.block);
    }
    // reset falls inside the count too, so sending its 32 controller messages must not allocate
    // either.
    processor_->reset();
    EXPECT_EQ(counter.count(), 0u) << subtype;
  }
}

}  // namespace
}  // namespace orvane::au
