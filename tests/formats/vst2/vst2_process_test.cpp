// VST2 processing on the test plug-ins: sub-blocks at parameter changes, MIDI in and
// out, reset, channel layouts, accumulate mode, time information, no allocation.

#include <gtest/gtest.h>

#include <cmath>

#include "formats/vst2/vst2_support.h"
#include "support/allocation_counter.h"

namespace orvane::vst2 {
namespace {

using testing::open_test_plugin;
using testing::probe;

// The block size handed to `processor()`. Longer blocks reach the plug-in in calls of at most this
// many frames.
constexpr std::uint32_t kMaxFrames = 256;

// One block's memory, as the audio worker would own it.
struct Block {
  // The `ProcessBlock` spans point into this object's own vectors and event storage. A copy of a
  // `Block` would still point at the original's buffers.
  explicit Block(std::uint32_t frames, float left = 0.0f, float right = 0.0f)
      : in_left(frames, left), in_right(frames, right), out_left(frames), out_right(frames) {
    block.frames = frames;
    block.input_left = in_left;
    block.input_right = in_right;
    block.output_left = out_left;
    block.output_right = out_right;
    block.out_events = &out;
    block.transport.tempo = 120.0;
    block.transport.numerator = 4;
    block.transport.denominator = 4;
  }
  // Keeps the events in the `Block` so the span stays valid after this call, and returns the block
  // ready to pass to `process`.
  ProcessBlock& with(std::vector<Event> list) {
    events = std::move(list);
    block.events = events;
    return block;
  }

  std::vector<float> in_left, in_right, out_left, out_right;
  std::vector<Event> events;
  // `out` is built over `out_storage`, which is declared first and so is initialized first.
  Event out_storage[8];
  EventList out{out_storage, 8};
  ProcessBlock block;
};

struct Opened {
  std::unique_ptr<Plugin> plugin;
  std::unique_ptr<Processor> processor;
  testing::Probe* probe;
};

// Resets the probe, opens the plug-in, takes a processor at `kMaxFrames`, then clears the call and
// event counters so setup work is not counted.
Opened open_processing(const std::string& name, double rate = 48000.0) {
  testing::fresh_probe(name);
  Opened o{open_test_plugin(name), nullptr, probe(name)};
  if (o.plugin) o.processor = std::move(o.plugin->processor(rate, kMaxFrames).value());
  o.probe->call_count = 0;
  o.probe->event_count = 0;
  return o;
}

// A parameter event at frame 0 is applied before the first call. One at frame 64 splits the
// 128-frame block into 64 + 64. The event for unknown parameter 9 causes no extra split.
TEST(Vst2Process, ParameterEventsSplitTheBlock) {
  auto o = open_processing("full");
  ASSERT_TRUE(o.processor);
  Block b(128, 1.0f, 1.0f);
  o.processor->process(b.with({Event::param_value(0, 0, 0.25), Event::param_value(64, 0, 1.0),
                               Event::param_value(64, 9, 1.0)}));
  ASSERT_EQ(o.probe->call_count, 2);
  EXPECT_EQ(o.probe->calls[0].frames, 64);
  EXPECT_EQ(o.probe->calls[0].params[0], 0.25f)
      << "a change at frame 0 comes before the first call";
  EXPECT_EQ(o.probe->calls[1].frames, 64);
  EXPECT_EQ(o.probe->calls[1].params[0], 1.0f);
  // The output is the input scaled by twice the gain value: 1.0 * 2 * 0.25 = 0.5 in the first half
  // and 1.0 * 2 * 1.0 = 2.0 in the second.
  EXPECT_EQ(b.out_left[63], 0.5f);
  EXPECT_EQ(b.out_right[64], 2.0f);

  o.probe->call_count = 0;
  Block late(128, 1.0f, 1.0f);
  // Frame 500 lies past this 128-frame block, so the change is moved to frame 127, giving calls of
  // 127 and 1 frames. The adapter's stored value follows the change.
  o.processor->process(late.with({Event::param_value(500, 0, 0.5)}));
  ASSERT_EQ(o.probe->call_count, 2);
  EXPECT_EQ(o.probe->calls[0].frames, 127);
  EXPECT_EQ(o.probe->calls[1].frames, 1) << "a change beyond the block lands on its last frame";
  EXPECT_EQ(o.probe->calls[1].params[0], 0.5f);
  EXPECT_EQ(o.plugin->value(0), 0.5);

  o.probe->call_count = 0;
  // A 356-frame block gives a first call capped at 256 frames.
  Block big(kMaxFrames + 100, 1.0f, 1.0f);
  o.processor->process(big.with({}));
  EXPECT_EQ(o.probe->calls[0].frames, static_cast<std::int32_t>(kMaxFrames));
}

TEST(Vst2Process, EventsBecomeMidiMessages) {
  auto o = open_processing("full");
  Block b(64);
  // Velocity 0.0 is sent as 1, not 0, because MIDI velocity 0 reads as note off. Channel 0x12 and
  // key 0xC5 are out of range, so 9 events become 8. Velocity 1.0 maps to 127 and 0.5 to 64.
  // Pressure 1.5 is clamped to 127. Brightness becomes controller 74.
  o.processor->process(b.with({
      Event::note_on(0, 1, 60, 0.0f),
      Event::note_on(3, 0x12, 0xC5, 1.0f),  // no such channel or key: dropped
      Event::note_on(3, 2, 0x45, 1.0f),
      Event::note_off(5, 2, 61, 0.5f),
      Event::midi(6, 0xB3, 7, 100),
      Event::expression(7, 4, 60, 2, 1.5f),   // pressure, clamped
      Event::expression(8, 4, 60, 1, 0.5f),   // brightness
      Event::expression(9, 4, 60, 0, 12.0f),  // tuning: +12 semitones of 48
      Event::expression(9, 4, 60, 0, -99.0f),
  }));
  ASSERT_EQ(o.probe->call_count, 1);
  ASSERT_EQ(o.probe->event_count, 8);
  struct Expected {
    std::int32_t delta;
    unsigned char status, d1, d2;
  };
  // Tuning is a pitch bend over ±48 semitones. Here +12 gives 8192 + 8192 * 12 / 48 = 10240 = 80
  // << 7, so the data bytes are 0 and 80. -99 clamps to the lowest bend, 0 and 0.
  const Expected expected[] = {{0, 0x91, 60, 1},  {3, 0x92, 0x45, 127}, {5, 0x82, 61, 64},
                               {6, 0xB3, 7, 100}, {7, 0xD4, 127, 0},    {8, 0xB4, 74, 64},
                               {9, 0xE4, 0, 80},  {9, 0xE4, 0, 0}};
  for (int i = 0; i < 8; ++i) {
    const abi::VstMidiEvent& e = o.probe->events[i];
    EXPECT_EQ(e.type, abi::kVstMidiType);
    // Every event is a 32-byte realtime MIDI event with its fourth data byte zero.
    EXPECT_EQ(e.byteSize, 32);
    EXPECT_EQ(e.flags, abi::kVstMidiEventIsRealtime);
    EXPECT_EQ(e.deltaFrames, expected[i].delta) << i;
    EXPECT_EQ(static_cast<unsigned char>(e.midiData[0]), expected[i].status) << i;
    EXPECT_EQ(static_cast<unsigned char>(e.midiData[1]), expected[i].d1) << i;
    EXPECT_EQ(static_cast<unsigned char>(e.midiData[2]), expected[i].d2) << i;
    EXPECT_EQ(e.midiData[3], 0);
  }
}

// After `reset`, the next block that has frames starts with controllers 120 (all sound off) and
// 123 (all notes off) on each of the 16 channels. That is 32 events at delta 0, then the block's
// own note, for 33 in all.
TEST(Vst2Process, ResetSendsAllNotesOffWithTheNextFrames) {
  auto o = open_processing("full");
  o.processor->reset();
  Block empty(0);
  o.processor->process(empty.with({}));
  EXPECT_EQ(o.probe->event_count, 0) << "a block without frames keeps the reset pending";
  Block b(32);
  o.processor->process(b.with({Event::note_on(4, 0, 60, 1.0f)}));
  ASSERT_EQ(o.probe->event_count, 33);
  for (int channel = 0; channel < 16; ++channel) {
    for (int k = 0; k < 2; ++k) {
      const abi::VstMidiEvent& e = o.probe->events[channel * 2 + k];
      EXPECT_EQ(e.deltaFrames, 0);
      EXPECT_EQ(static_cast<unsigned char>(e.midiData[0]), 0xB0 + channel);
      EXPECT_EQ(e.midiData[1], k == 0 ? 120 : 123);
      EXPECT_EQ(e.midiData[2], 0);
    }
  }
  // The reset messages go out only once, and the following block sends nothing.
  Block next(32);
  o.probe->event_count = 0;
  o.processor->process(next.with({}));
  EXPECT_EQ(o.probe->event_count, 0);
}

// The synth's MIDI output is limited to the list's capacity of two. Output times count from the
// block's start, not from the sub-block's.
TEST(Vst2Process, SynthAnswersMidiWithMidiOutput) {
  auto o = open_processing("synth");
  ASSERT_TRUE(o.processor);
  Block b(64);
  b.out = EventList(b.out_storage, 2);
  b.block.out_events = &b.out;
  o.processor->process(b.with({Event::note_on(10, 3, 64, 1.0f), Event::param_value(20, 0, 0.3),
                               Event::note_on(30, 3, 65, 0.5f), Event::note_on(40, 3, 66, 0.5f)}));
  ASSERT_EQ(b.out.size(), 2u) << "output stops at the list's capacity";
  // Each note is echoed one frame later. The note at 30 comes back at 31 even though the parameter
  // change at 20 starts a new sub-block there.
  EXPECT_EQ(b.out[0], Event::note_on(11, 3, 64, 1.0f));
  EXPECT_EQ(b.out[1].kind, EventKind::NoteOn);
  EXPECT_EQ(b.out[1].time, 31u) << "times count from the block start across sub-blocks";
  EXPECT_EQ(b.out_right[63], 0.25f);
}

// The adapter maps the host's stereo buffers to each plug-in's channel layout, fills unused or
// missing channels with silence, and clears outputs for plug-ins that add into them.
TEST(Vst2Process, ChannelLayouts) {
  {
    auto mono = open_processing("mono");
    Block b(16, 1.0f, 0.5f);
    mono.processor->process(b.with({}));
    // A mono input is the mean of left and right: (1.0 + 0.5) / 2 = 0.75.
    EXPECT_EQ(mono.probe->calls[0].first_input[0], 0.75f) << "mono input mixes left and right";
    EXPECT_EQ(b.out_left[0], 0.75f);
    EXPECT_EQ(b.out_right[0], 0.75f) << "the mono output goes to both sides";
  }
  {
    auto quad = open_processing("quad");
    std::vector<float> side_left(16, 0.25f), side_right(16, -0.25f);
    Block with_aux(16, 1.0f, 1.0f);
    // The quad plug-in's outputs show the aux pair. Without an aux the same outputs are silent, so
    // a missing side input is fed silence.
    with_aux.block.aux = ProcessBlock::Aux{side_left, side_right};
    quad.processor->process(with_aux.with({}));
    EXPECT_EQ(with_aux.out_left[15], 0.25f);
    EXPECT_EQ(with_aux.out_right[15], -0.25f);
    Block without(16, 1.0f, 1.0f);
    quad.processor->process(without.with({}));
    EXPECT_EQ(without.out_left[0], 0.0f);
    EXPECT_EQ(without.out_right[0], 0.0f);
  }
  {
    auto acc = open_processing("accumulate");
    for (int i = 0; i < 2; ++i) {
      Block b(16, 0.5f, -0.5f);
      // Two blocks run through the same processor, with a split at frame 8. If the outputs were
      // not cleared first, the plug-in's additions would not equal the plain input.
      acc.processor->process(b.with({Event::param_value(8, 0, 0.1)}));
      EXPECT_EQ(b.out_left[0], 0.5f) << "outputs are zeroed before accumulating";
      EXPECT_EQ(b.out_right[15], -0.5f);
    }
  }
  {
    // Short input slices are padded with silence.
    auto full = open_processing("full");
    Block b(16, 1.0f, 1.0f);
    // The right input slice has only 4 of 16 frames, and frames 4 onward are read as silence.
    b.block.input_right = std::span<const float>(b.in_right.data(), 4);
    full.processor->process(b.with({}));
    EXPECT_EQ(b.out_right[3], 1.0f);
    EXPECT_EQ(b.out_right[4], 0.0f);
  }
}

// Time information is rebuilt for each sub-block. Zero tempo or meter falls back to 120 and 4/4,
// and outside processing the host reports the last block's start.
TEST(Vst2Process, TimeInformationPerSubBlock) {
  auto o = open_processing("full", 48000.0);
  Block b(96);
  // Tempo, numerator and denominator are all 0 here. The plug-in still sees 120 and 4/4.
  b.block.transport = Transport{true, 4.0, 8.0, 0.0, 5.0, 0, 0, true, false};
  o.processor->process(b.with({Event::param_value(48, 0, 0.5)}));
  ASSERT_EQ(o.probe->call_count, 2);
  const abi::VstTimeInfo& first = o.probe->calls[0].time;
  ASSERT_TRUE(o.probe->calls[0].has_time);
  EXPECT_EQ(o.probe->calls[0].process_level, 2);
  EXPECT_EQ(first.tempo, 120.0);
  EXPECT_EQ(first.timeSigNumerator, 4);
  EXPECT_EQ(first.timeSigDenominator, 4);
  EXPECT_EQ(first.ppqPos, 5.0);
  EXPECT_EQ(first.barStartPos, 4.0);
  // At 120 beats per minute a beat lasts 0.5 s, so position 5 is 5 * 0.5 * 48000 = 120000 samples.
  // In 4/4, beat 5 falls in the bar that starts at 4.
  EXPECT_EQ(first.samplePos, 5.0 * 0.5 * 48000.0);
  EXPECT_EQ(first.sampleRate, 48000.0);
  EXPECT_EQ(first.cycleStartPos, 4.0);
  EXPECT_EQ(first.cycleEndPos, 8.0);
  EXPECT_EQ(first.flags, 0x2E00 | abi::kVstTransportPlaying | abi::kVstTransportCycleActive |
                             abi::kVstCyclePosValid | abi::kVstTransportChanged);
  const abi::VstTimeInfo& second = o.probe->calls[1].time;
  // The second sub-block starts 48 frames in, which advances the position by 120 * (48 / 48000) /
  // 60 = 0.002 beats. Only the first sub-block carries the transport-changed flag.
  EXPECT_DOUBLE_EQ(second.ppqPos, 5.0 + 120.0 * (48.0 / 48000.0) / 60.0);
  EXPECT_FALSE(second.flags & abi::kVstTransportChanged);

  // Outside processing the last block's start is reported.
  const auto* off = reinterpret_cast<const abi::VstTimeInfo*>(
      o.probe->host(o.probe->effect, abi::audioMasterGetTime, 0, 0, nullptr, 0));
  EXPECT_EQ(off->ppqPos, 5.0);
  EXPECT_EQ(off->flags, first.flags);

  o.probe->call_count = 0;
  Block stopped(32);
  stopped.block.transport = Transport{};  // tempo 0, 0/0, stopped
  stopped.block.transport.position = 2.0;
  stopped.block.transport.recording = true;
  o.processor->process(stopped.with({}));
  const abi::VstTimeInfo& t = o.probe->calls[0].time;
  EXPECT_EQ(t.tempo, 120.0);
  EXPECT_EQ(t.timeSigNumerator, 4);
  EXPECT_EQ(t.timeSigDenominator, 4);
  // A stopped, recording transport has no playing flag, and the 120 and 4/4 fallbacks apply again.
  EXPECT_EQ(t.flags, 0x2E00 | abi::kVstTransportRecording | abi::kVstTransportChanged);
  EXPECT_EQ(
      o.probe->host(o.probe->effect, abi::audioMasterGetCurrentProcessLevel, 0, 0, nullptr, 0), 1);
}

// Runs each plug-in with 1501 events, a parameter split at frame 100 and a pending reset. Two
// blocks are processed under the allocation counter, the first also sending the reset messages,
// and neither may allocate.
TEST(Vst2Process, ProcessingAllocatesNothing) {
  for (const char* name : {"full", "synth", "mono", "quad", "accumulate"}) {
    auto o = open_processing(name);
    ASSERT_TRUE(o.processor) << name;
    Block b(kMaxFrames, 0.5f, 0.5f);
    std::vector<Event> events;
    for (std::uint32_t i = 0; i < 1500; ++i) events.push_back(Event::note_on(i % 200, 0, 60, 1.0f));
    events.push_back(Event::param_value(100, 0, 0.7));
    b.with(std::move(events));
    o.processor->reset();
    orvane::testing::AllocationCounter counter;
    o.processor->process(b.block);
    o.processor->process(b.block);
    EXPECT_EQ(counter.count(), 0u) << name;
  }
}

}  // namespace
}  // namespace orvane::vst2
