// The CLAP processor in process, with the instrument test plug-ins: what a plug-in is
// given for each kind of block event in both note dialects, the transport, the event
// list capacities, output events back into the block, and the audio routing.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <sstream>

#include "formats/clap/instance.h"
#include "formats/clap/process.h"
#include "formats/clap/tests_support.h"
#include "formats/open.h"

namespace orvane::clap {
namespace {

using testing::plugin_path;

// Owns the plug-in and its processor together: the processor is created from the plug-in and is
// moved out beside it, so both stay alive for the whole test.
struct Opened {
  std::unique_ptr<Plugin> plugin;
  std::unique_ptr<Processor> processor;
};

// Opens an instrument from the instruments test library at 48 kHz. Each failure is reported with
// its error chain and yields an empty pair, so callers only need to assert on `processor`.
Opened open_instrument(const std::string& id, std::uint32_t max_frames = 256) {
  PluginInfo info;
  info.plugin.format = Format::Clap;
  info.plugin.path = plugin_path("instruments");
  info.plugin.id = id;
  auto plugin = orvane::open(info);
  EXPECT_TRUE(plugin) << plugin.error().chain();
  if (!plugin) return {};
  auto processor = (*plugin)->processor(48000.0, max_frames);
  EXPECT_TRUE(processor) << processor.error().chain();
  if (!processor) return {};
  return {std::move(*plugin), std::move(*processor)};
}

// A stereo block over owned buffers, input a ramp 0, 1/64, 2/64, ...
struct Block {
  // The outputs start at 9.0 so any frame the processor leaves unwritten shows in a comparison.
  // The ramp gives each input frame its own value; for example, frame 3 is 3/64 on the left and
  // -3/64 on the right.
  explicit Block(std::uint32_t frames, std::vector<Event> in = {},
                 std::uint32_t out_capacity = 4096)
      : events(std::move(in)),
        in_l(frames),
        in_r(frames),
        out_l(frames, 9.0f),
        out_r(frames, 9.0f),
        out_storage(out_capacity),
        out_events(out_storage.data(), out_capacity) {
    for (std::uint32_t i = 0; i < frames; ++i) {
      in_l[i] = static_cast<float>(i) / 64.0f;
      in_r[i] = -static_cast<float>(i) / 64.0f;
    }
    block.input_left = in_l;
    block.input_right = in_r;
    block.output_left = out_l;
    block.output_right = out_r;
    block.events = events;
    // The output list writes into `out_storage`, so `out_capacity` bounds how many events a
    // plug-in can hand back.
    block.out_events = &out_events;
    block.frames = frames;
    // A 120 BPM 4/4 transport that is not playing; tests that check the transport replace it
    // whole.
    block.transport.tempo = 120.0;
    block.transport.numerator = 4;
    block.transport.denominator = 4;
  }
  std::vector<Event> events;
  std::vector<float> in_l, in_r, out_l, out_r;
  std::vector<Event> out_storage;
  EventList out_events;
  ProcessBlock block;
};

std::string recorder_log() {
  // The probe is found only while the recorder's library is loaded, so a missing log reads as text
  // that no expected line can match.
  auto* log = testing::probe<const char*()>(plugin_path("instruments"), "orvane_test_recorder_log");
  return log == nullptr ? "no recorder loaded" : log();
}

// The log lines after the block and transport lines.
std::vector<std::string> event_lines() {
  std::istringstream in(recorder_log());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // The recorder writes one block line and one transport line for each block; dropping them
    // leaves just the events in delivery order.
    if (!line.starts_with("block ") && !line.starts_with("transport")) lines.push_back(line);
  }
  return lines;
}

std::string transport_line() {
  std::istringstream in(recorder_log());
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("transport")) return line;
  }
  return "no transport";
}

Event midi(std::uint32_t time, std::uint8_t s, std::uint8_t d1, std::uint8_t d2) {
  return Event::midi(time, s, d1, d2);
}

// The recorder takes notes in the CLAP dialect, so MIDI notes are converted to note events and
// other MIDI is dropped.
TEST(ClapProcessing, block_events_reach_a_clap_dialect_plugin_converted_and_in_order) {
  auto opened = open_instrument("org.orvane.test.recorder");
  ASSERT_TRUE(opened.processor);
  // Notes outside 16 channels and 128 keys reach no plug-in.
  Block block(256, {Event::note_on(0, 1, 60, 0.5f), Event::note_off(500, 2, 61, 0.25f),
                    Event::note_on(3, 1, 200, 0.5f), Event::note_off(4, 16, 60, 0.5f),
                    Event::expression(5, 1, 128, 2, 0.5f), midi(7, 0x93, 60, 0x80),
                    midi(8, 0x93, 60, 0), midi(9, 0x83, 0xBC, 0xFF), midi(10, 0xB0, 7, 100),
                    Event::expression(11, 4, 62, 0, 96.0f), Event::expression(12, 4, 62, 1, 0.5f),
                    Event::expression(13, 4, 62, 2, 1.0f), Event::param_value(14, 5, 0.75),
                    Event::param_value(15, 6, 0.26), Event::param_value(16, 99, 0.5)});
  // Worked cases: the note off at 500 is clamped to frame 255 of this 256-frame block. Key 200,
  // channel 16 and expression key 128 are all dropped. MIDI 0x93 with velocity 0x80 masks to
  // velocity 0 but stays a note on. 0x93 with velocity 0 becomes a note off. The three expression
  // kinds 0, 1 and 2 arrive as 2, 5 and 6. Parameter 99 is unknown and vanishes.
  opened.processor->process(block.block);
  EXPECT_EQ(
      event_lines(),
      (std::vector<std::string>{
          "note_on/40 t=0 id=-1 port=0 ch=1 key=60 vel=0.5",
          "note_off/40 t=255 id=-1 port=0 ch=2 key=61 vel=0.25",
          "note_on/40 t=7 id=-1 port=0 ch=3 key=60 vel=0",
          "note_off/40 t=8 id=-1 port=0 ch=3 key=60 vel=0",
          "note_off/40 t=9 id=-1 port=0 ch=3 key=60 vel=1",  // key and velocity masked to 7 bits
          // the controller is dropped: this plug-in takes no MIDI
          "expression/40 t=11 expr=2 id=-1 port=0 ch=4 key=62 value=96",
          "expression/40 t=12 expr=5 id=-1 port=0 ch=4 key=62 value=0.5",
          "expression/40 t=13 expr=6 id=-1 port=0 ch=4 key=62 value=1",
          "param/56 t=14 id=5 id=-1 port=-1 ch=-1 key=-1 value=5",
          "param/56 t=15 id=6 id=-1 port=-1 ch=-1 key=-1 value=3",  // stepped: 2.6 rounds
      }));
  // Steady time is 0 on the first block, and one main input and one main output port are reported.
  EXPECT_TRUE(recorder_log().starts_with("block frames=256 steady=0 inputs=1 outputs=1\n"));
}

// The main thread rebuilding the range list (a parameter rescan, a value request) must
// never cost the audio thread its automation or its parameter feedback.
TEST(ClapProcessing, automation_survives_the_main_thread_holding_the_range_lock) {
  auto opened = open_instrument("org.orvane.test.recorder");
  ASSERT_TRUE(opened.processor);
  auto* clap = static_cast<ClapPlugin*>(opened.plugin.get());
  // `held` keeps the range list locked for the rest of the test, so the block runs while the main
  // thread would be mid-rebuild.
  auto held = clap->instance()->audio_ranges.hold();
  Block block(64, {Event::param_value(3, 5, 0.75)});
  opened.processor->process(block.block);
  EXPECT_EQ(event_lines(),
            (std::vector<std::string>{"param/56 t=3 id=5 id=-1 port=-1 ch=-1 key=-1 value=5"}));
  // Parameter feedback must still be converted back to a block event while the ranges are locked.
  ASSERT_EQ(block.out_events.size(), 1u) << "the recorder echoes the change back";
  EXPECT_EQ(block.out_events[0], Event::param_value(3, 5, 0.75));
}

TEST(ClapProcessing, notes_and_expressions_reach_a_midi_plugin_as_midi_bytes) {
  // This recorder takes MIDI, so CLAP-style notes and expressions must be turned into bytes.
  auto opened = open_instrument("org.orvane.test.recorder-midi");
  ASSERT_TRUE(opened.processor);
  Block block(
      64, {Event::note_on(0, 0x11, 0xBC, 0.5f), Event::note_on(0, 1, 60, 0.0f),
           Event::note_off(1, 2, 60, 0.5f), Event::note_on(2, 2, 60, 2.0f), midi(3, 0x93, 60, 0x80),
           midi(4, 0x93, 60, 0), midi(5, 0xB0, 7, 100), midi(6, 0xF8, 0, 0),
           Event::expression(7, 1, 60, 0, 96.0f), Event::expression(8, 1, 60, 0, -96.0f),
           Event::expression(9, 1, 60, 0, 0.0f), Event::expression(10, 1, 60, 0, 12.0f),
           Event::expression(11, 1, 60, 1, 0.5f), Event::expression(12, 1, 60, 2, 1.0f),
           Event::expression(13, 1, 60, 0, std::numeric_limits<float>::quiet_NaN())});
  // Worked cases: velocity 0.5 gives 63.5, which rounds to 0x40, and 2.0 clamps to 0x7f. Tuning
  // maps ±48 semitones onto the 14-bit bend, so 12 gives 8192 + 2048 = 10240 = 0x50 << 7. 96 and
  // -96 clamp to the ends, and NaN goes to the centre. Kind 1 becomes controller 74, and kind 2
  // becomes channel pressure. The clock byte 0xF8 passes unchanged.
  opened.processor->process(block.block);
  EXPECT_EQ(event_lines(), (std::vector<std::string>{
                               // channel 17, key 188: no note
                               "midi/24 t=0 port=0 91 3c 01",  // velocity 0 still sounds
                               "midi/24 t=1 port=0 82 3c 40",  // 63.5 rounds away from zero
                               "midi/24 t=2 port=0 92 3c 7f",
                               "midi/24 t=3 port=0 93 3c 01",
                               "midi/24 t=4 port=0 83 3c 00",
                               "midi/24 t=5 port=0 b0 07 64",
                               "midi/24 t=6 port=0 f8 00 00",
                               "midi/24 t=7 port=0 e1 7f 7f",
                               "midi/24 t=8 port=0 e1 00 00",
                               "midi/24 t=9 port=0 e1 00 40",
                               "midi/24 t=10 port=0 e1 00 50",  // a quarter of the range up
                               "midi/24 t=11 port=0 b1 4a 40",
                               "midi/24 t=12 port=0 d1 7f 00",
                               "midi/24 t=13 port=0 e1 00 40",
                           }));
}

TEST(ClapProcessing, the_transport_is_fixed_point_with_its_flags) {
  struct Case {
    const char* what;
    Transport transport;
    std::string expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Transport initialisers are in the order: looping, loop start, loop end, tempo, position in
  // quarter beats, numerator, denominator, playing, recording.
  const Case cases[] = {
      {"playing at 10 beats in 4/4 at 120",
       {false, 0, 0, 120.0, 10.0, 4, 4, true, false},
       "transport/104 t=0 type=9 flags=31 beats=21474836480 seconds=10737418240 tempo=120 inc=0 "
       "loop=0..0 seconds=0..0 bar=2@17179869184 sig=4/4"},
      {"looping and recording in 6/8 at 90",
       {true, 1.5, 7.25, 90.0, 3.0, 6, 8, true, true},
       "transport/104 t=0 type=9 flags=127 beats=6442450944 seconds=4294967296 tempo=90 inc=0 "
       "loop=3221225472..15569256448 seconds=2147483648..10379504299 bar=1@6442450944 sig=6/8"},
      {"no tempo and no time signature",
       {false, 0, 0, 0.0, 2.5, 0, 4, false, false},
       "transport/104 t=0 type=9 flags=2 beats=5368709120 seconds=0 tempo=0 inc=0 "
       "loop=0..0 seconds=0..0 bar=0@0 sig=0/4"},
      {"a tempo that is not a number, a loop while not looping",
       {false, 1.0, 2.0, nan, -1.0, 3, 4, false, false},
       "transport/104 t=0 type=9 flags=10 beats=-2147483648 seconds=0 tempo=0 inc=0 "
       "loop=0..0 seconds=0..0 bar=-1@-6442450944 sig=3/4"},
  };
  auto opened = open_instrument("org.orvane.test.recorder");
  ASSERT_TRUE(opened.processor);
  // One processor serves every case, so the recorder's log holds only the latest block's transport
  // line.
  for (const Case& c : cases) {
    Block block(32);
    block.block.transport = c.transport;
    opened.processor->process(block.block);
    EXPECT_EQ(transport_line(), c.expected) << c.what;
  }
}

TEST(ClapProcessing, event_lists_hold_2048_in_and_1024_out_and_drop_the_rest) {
  auto opened = open_instrument("org.orvane.test.recorder-midi");
  ASSERT_TRUE(opened.processor);
  // 3000 identical controllers go in, more than the 2048-event input list holds.
  std::vector<Event> many(3000, midi(0, 0xB0, 1, 2));
  Block block(64, many, 4096);
  opened.processor->process(block.block);
  EXPECT_EQ(event_lines().size(), 2048u);
  // The echo of 2048 events is cut to the 1024 the output list accepts, although the block's list
  // has room for 4096.
  EXPECT_EQ(block.out_events.size(), 1024u) << "the plug-in echoes all it got";

  // Steady time counts the frames processed, and a full block list keeps its size.
  Block small(64, many, 10);
  opened.processor->process(small.block);
  EXPECT_TRUE(recorder_log().starts_with("block frames=64 steady=64 "));
  // A list of capacity 10 ends full at 10, with the rest dropped.
  EXPECT_EQ(small.out_events.size(), 10u);
}

TEST(ClapProcessing, output_events_come_back_as_block_events_and_notices) {
  auto opened = open_instrument("org.orvane.test.recorder-midi");
  ASSERT_TRUE(opened.processor);
  // The note on at 70 lies past this 64-frame block and comes back clamped to frame 63. The MIDI
  // note on with velocity 0 comes back as a note off. Expression kind 2 at 0.5 returns as channel
  // pressure 64.
  Block block(64, {Event::note_on(70, 3, 64, 1.0f), midi(2, 0x93, 60, 0), midi(3, 0xB2, 74, 5),
                   Event::param_value(4, 5, 0.75), Event::expression(5, 0, 1, 2, 0.5f)});
  opened.processor->process(block.block);
  EXPECT_EQ(std::vector<Event>(block.out_events.events().begin(), block.out_events.events().end()),
            (std::vector<Event>{Event::note_on(63, 3, 64, 1.0f), Event::note_off(2, 3, 60, 0.0f),
                                Event::midi(3, 0xB2, 74, 5), Event::param_value(4, 5, 0.75),
                                Event::midi(5, 0xD0, 64, 0)}));
  testing::FakeWindowHost windows;
  // The echoed parameter change also becomes a notice, handed out on the main thread by `idle`.
  EXPECT_EQ(opened.plugin->idle(windows), std::vector<Notice>{Notice::param_changed(5, 0.75)});

  // The CLAP dialect's notes come back with their velocity.
  auto clap = open_instrument("org.orvane.test.recorder");
  Block notes(64, {Event::note_on(1, 15, 127, 0.75f), Event::note_off(2, 0, 0, 0.125f)});
  clap.processor->process(notes.block);
  EXPECT_EQ(
      std::vector<Event>(notes.out_events.events().begin(), notes.out_events.events().end()),
      (std::vector<Event>{Event::note_on(1, 15, 127, 0.75f), Event::note_off(2, 0, 0, 0.125f)}));
}

TEST(ClapProcessing, audio_is_routed_to_the_main_ports_and_a_mono_output_doubled) {
  auto gain = open_instrument("org.orvane.test.gain", 64);
  ASSERT_TRUE(gain.processor);
  // The normalised value 0.125 corresponds to a plain gain of 0.5 (per the comment on this line),
  // which the loop below checks sample by sample.
  gain.plugin->set_value(1, 0.125);  // plain gain 0.5
  Block block(64);
  gain.processor->process(block.block);
  for (std::uint32_t i = 0; i < 64; ++i) {
    ASSERT_EQ(block.out_l[i], block.in_l[i] * 0.5f) << i;
    ASSERT_EQ(block.out_r[i], block.in_r[i] * 0.5f) << i;
  }

  // Without main input the plug-in reads silence; a short block zeroes the tail.
  Block silent(64);
  silent.block.input_left = {};
  silent.block.input_right = {};
  silent.block.frames = 40;
  gain.processor->process(silent.block);
  EXPECT_EQ(silent.out_l, std::vector<float>(64, 0.0f));
  EXPECT_EQ(silent.out_r, std::vector<float>(64, 0.0f));

  auto mono = open_instrument("org.orvane.test.mono-gain", 64);
  ASSERT_TRUE(mono.processor);
  Block doubled(64);
  mono.processor->process(doubled.block);
  // Both sides carry the left input: the single output is doubled to the right, and the right
  // input is not what is heard.
  EXPECT_EQ(doubled.out_l, doubled.in_l);
  EXPECT_EQ(doubled.out_r, doubled.in_l);
}

TEST(ClapProcessing, a_failed_start_is_silent_and_not_retried_until_the_restart) {
  auto opened = open_instrument("org.orvane.test.start-fails", 64);
  ASSERT_TRUE(opened.processor);
  auto* starts = testing::probe<int()>(plugin_path("instruments"), "orvane_test_starts");
  ASSERT_NE(starts, nullptr);
  testing::FakeWindowHost windows;
  // Two blocks after the failed start are both silent, and `starts` confirms the second block did
  // not try again.
  for (int i = 0; i < 2; ++i) {
    Block block(64);
    opened.processor->process(block.block);
    EXPECT_EQ(block.out_l, std::vector<float>(64, 0.0f));
  }
  EXPECT_EQ(starts(), 1);

  (void)opened.plugin->idle(windows);  // the plug-in asked for a restart: stop first
  Block stopping(64);
  // The block after the restart request only stops processing, so it is still silent.
  opened.processor->process(stopping.block);
  EXPECT_EQ(stopping.out_l, std::vector<float>(64, 0.0f));
  (void)opened.plugin->idle(windows);  // deactivated and activated again
  Block block(64);
  opened.processor->process(block.block);
  EXPECT_EQ(starts(), 2);
  // After reactivation the start succeeds, and the plug-in passes its input through unchanged.
  EXPECT_EQ(block.out_l, block.in_l);
}

TEST(ClapProcessing, a_synth_renders_notes_from_their_sample_on) {
  auto synth = open_instrument("org.orvane.test.synth", 128);
  ASSERT_TRUE(synth.processor);
  // Key 69 is 440 Hz. The note starts at frame 10 and stops at frame 100 of this 128-frame block,
  // with no audio input.
  Block block(128, {Event::note_on(10, 0, 69, 1.0f), Event::note_off(100, 0, 69, 0.0f)});
  block.block.input_left = {};
  block.block.input_right = {};
  synth.processor->process(block.block);
  for (std::uint32_t i = 0; i < 10; ++i) EXPECT_EQ(block.out_l[i], 0.0f) << i;
  // The voice is 0.25 × cos of the phase counted from its start frame, so frame 10 is 0.25 and
  // frame 11 has advanced by 2π·440/48000.
  EXPECT_FLOAT_EQ(block.out_l[10], 0.25f);
  EXPECT_FLOAT_EQ(block.out_l[11],
                  static_cast<float>(0.25 * std::cos(2 * std::numbers::pi * 440 / 48000)));
  for (std::uint32_t i = 100; i < 128; ++i) EXPECT_EQ(block.out_l[i], 0.0f) << i;
  EXPECT_EQ(block.out_l, block.out_r);
}

}  // namespace
}  // namespace orvane::clap
