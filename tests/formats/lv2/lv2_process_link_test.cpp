// LV2 instances processing in the real helper: the control link over loopback TCP,
// block regions in /dev/shm, the worker pool in both wait modes, with the processing
// test plug-ins (tests/plugins/lv2/processing) whose outputs follow exact models.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "support/hosted.h"

namespace orvane::lv2 {
namespace {

namespace rq = bridge::request;
namespace response = bridge::response;
using app::BlockChannel;
using test::expect_gain;

// Builds the descriptor of one plug-in in the processing test bundle, with the URI formed from the
// name after "processing#".
PluginInfo processing(const std::string& name) {
  return {.plugin = {.format = Format::Lv2,
                     .path = std::string(ORVANE_TEST_PLUGIN_DIR) + "/lv2/orvane-processing.lv2",
                     .id = "http://orvane.test/lv2/processing#" + name,
                     .name = name}};
}

// Main inputs every block starts from: no sample of the left side is zero.
constexpr test::BlockInputs kRamps{
    [](std::uint32_t i) { return static_cast<float>(i + 1) / 64.0f; },
    [](std::uint32_t i) { return -static_cast<float>(i) / 32.0f; }};

// Each test runs once per wait mode given by the parameter, against a helper started in SetUp.
class Lv2Hosted : public test::HostedBlocksTest {
 protected:
  void SetUp() override { start(GetParam(), "lv2-process"); }

  // Opens the plug-in in a helper slot, then sets up that slot's shared block region with the ramp
  // inputs. The region is owned by hosted_, and the reference stays valid for the test.
  app::BlockRegion& open(std::uint32_t slot, const std::string& name, std::uint32_t frames = 64,
                         std::uint32_t events = 16) {
    ask<response::Opened>(slot, rq::Open{processing(name)});
    return hosted_->prepare(slot, kRamps, frames, events);
  }
};

TEST_P(Lv2Hosted, a_gain_is_exact_and_a_change_inside_a_block_lands_on_its_sample) {
  app::BlockRegion& gain = open(1, "gain");
  run(gain, 1);
  expect_gain(gain, 64, [](std::uint32_t) { return 1.0f; });

  // ask returns the helper's JSON reply as text.
  EXPECT_EQ(hosted_->ask(1, rq::SetValue{4, 0.125}), "\"Ok\"");  // 0.5 of 0..4
  run(gain, 1);
  expect_gain(gain, 64, [](std::uint32_t) { return 0.5f; });

  // Automation at frame 16 and 40 in one block: three runs, each at its own value.
  const app::EventRecord automation[] = {app::param_record(16, 4, 0.75),
                                         app::param_record(40, 4, 0.25)};
  gain.set_input_events(automation);
  run(gain, 1);
  // Samples before frame 16 keep the earlier 0.5. On 0..4, 0.75 gives 3.0 and 0.25 gives 1.0.
  expect_gain(gain, 64, [](std::uint32_t i) { return i < 16 ? 0.5f : i < 40 ? 3.0f : 1.0f; });
  EXPECT_EQ(hosted_->ask(1, rq::Value{4}), "{\"Value\":0.25}") << "the value automation left";

  // The processor keeps the value for the blocks that follow.
  gain.set_input_count(0);
  run(gain, 1);
  expect_gain(gain, 64, [](std::uint32_t) { return 1.0f; });
}

TEST_P(Lv2Hosted, one_input_hears_both_sides_and_one_output_feeds_both) {
  app::BlockRegion& mono = open(2, "mono");
  EXPECT_EQ(hosted_->ask(2, rq::SetValue{2, 0.5}), "\"Ok\"");  // gain 2
  run(mono, 2);
  const auto in_l = mono.channel(BlockChannel::MainInLeft);
  const auto in_r = mono.channel(BlockChannel::MainInRight);
  const auto out_l = mono.channel(BlockChannel::OutLeft);
  const auto out_r = mono.channel(BlockChannel::OutRight);
  for (std::uint32_t i = 0; i < 64; ++i) {
    // The comparison is exact, so the plug-in must compute the same mix: (L + R) / 2 times the
    // gain.
    ASSERT_EQ(out_l[i], (in_l[i] + in_r[i]) * 0.5f * 2.0f) << i;
    ASSERT_EQ(out_r[i], out_l[i]) << i;
  }
}

TEST_P(Lv2Hosted, side_chain_ports_take_the_aux_pair_and_every_other_port_is_connected) {
  app::BlockRegion& region = open(3, "sidechain");
  run(region, 3);  // no side chain in the block: silence there, CV silent too
  expect_gain(region, 64, [](std::uint32_t) { return 1.0f; });

  // The first flag enables the main inputs and the second the aux pair.
  region.set_inputs(true, true);
  auto aux_l = region.channel(BlockChannel::AuxInLeft);
  auto aux_r = region.channel(BlockChannel::AuxInRight);
  for (std::uint32_t i = 0; i < 64; ++i) {
    aux_l[i] = 0.25f;
    aux_r[i] = static_cast<float>(i) / 128.0f;
  }
  run(region, 3);
  const auto in_l = region.channel(BlockChannel::MainInLeft);
  const auto in_r = region.channel(BlockChannel::MainInRight);
  const auto out_l = region.channel(BlockChannel::OutLeft);
  const auto out_r = region.channel(BlockChannel::OutRight);
  for (std::uint32_t i = 0; i < 64; ++i) {
    // Each output side is its main input plus twice the matching aux sample.
    ASSERT_EQ(out_l[i], in_l[i] + 2.0f * aux_l[i]) << i;
    ASSERT_EQ(out_r[i], in_r[i] + 2.0f * aux_r[i]) << i;
  }
}

TEST_P(Lv2Hosted, an_instrument_sounds_from_the_frame_of_its_note) {
  app::BlockRegion& synth = open(4, "synth", 128);
  synth.set_inputs(false, false);
  // A note on at frame 10 with velocity 0.5, a raw note-on for key 72 at frame 60 with velocity
  // 127, and a note off for key 69 at frame 100.
  const app::EventRecord notes[] = {app::note_on_record(10, 0, 69, 0.5),
                                    app::midi_record(60, 0x90, 72, 127),
                                    app::note_off_record(100, 0, 69, 0.0)};
  synth.set_input_events(notes);
  run(synth, 4);
  const float a = 64.0f / 127.0f * 0.25f;  // velocity 0.5 is MIDI 64
  const float c = 127.0f / 127.0f * 0.25f;
  const auto out_l = synth.channel(BlockChannel::OutLeft);
  const auto out_r = synth.channel(BlockChannel::OutRight);
  for (std::uint32_t i = 0; i < 128; ++i) {
    // Each held note adds velocity / 127 * 0.25, so the output is 0, then a, then a + c while both
    // notes sound, then c after 69 stops.
    const float expected = i < 10 ? 0.0f : i < 60 ? a : i < 100 ? a + c : c;
    ASSERT_EQ(out_l[i], expected) << i;
    ASSERT_EQ(out_r[i], expected) << i;
  }
}

TEST_P(Lv2Hosted, midi_from_a_plugin_becomes_output_events_at_their_frames) {
  app::BlockRegion& through = open(5, "through");
  const app::EventRecord events[] = {
      app::note_on_record(3, 2, 60, 1.0),   app::midi_record(7, 0xB1, 7, 100),
      app::midi_record(8, 0xF0, 1, 2),  // system exclusive has no short form: dropped
      app::note_off_record(20, 2, 60, 0.0), app::midi_record(30, 0xC3, 5, 0),
      app::note_on_record(40, 0, 1, 1.0)};
  through.set_input_events(events);
  run(through, 5);
  std::vector<std::string> seen;
  for (const auto& r : through.output_events()) {
    seen.push_back(std::to_string(r.kind) + "@" + std::to_string(r.time) + ":" +
                   std::to_string(r.b1) + "," + std::to_string(r.b2) + "," + std::to_string(r.b3));
  }
  // Record kinds: 1 note on, 2 note off, 3 MIDI.
  EXPECT_EQ(seen, (std::vector<std::string>{"1@3:2,60,0", "3@7:177,7,100", "2@20:2,60,0",
                                            "3@30:195,5,0", "1@40:0,1,0"}));
}

TEST_P(Lv2Hosted, worker_responses_reach_the_plugin_and_a_flood_is_refused) {
  app::BlockRegion& region = open(6, "worker");
  const app::EventRecord note = app::note_on_record(5, 0, 60, 1.0);
  region.set_input_events({&note, 1});
  run(region, 6);
  region.set_input_count(0);
  const auto out = region.channel(BlockChannel::OutLeft);
  // The worker plug-in reports its state in the first output samples: out[4] shows the note
  // scheduled one request.
  EXPECT_EQ(out[4], 1.0f) << "scheduled";
  int blocks = 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The response arrives on a later block. Blocks are run every 2 ms until out[0] shows it, for at
  // most 20 seconds.
  while (out[0] < 1.0f && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    run(region, 6);
    ++blocks;
  }
  EXPECT_EQ(out[0], 1.0f) << "one response";
  EXPECT_EQ(out[1], 61.0f) << "the worker's answer";
  // out[2] counts the worker's end_run calls, one for each block before the current one.
  EXPECT_EQ(out[2], static_cast<float>(blocks - 1)) << "end_run after every earlier run";

  // 4096 requests of 1 KiB in one run: far more than the queue holds.
  EXPECT_EQ(hosted_->ask(6, rq::SetValue{3, 1.0}), "\"Ok\"");
  run(region, 6);
  EXPECT_GT(out[3], 3000.0f) << "refused requests";
  // out[3] counts refused requests and out[4] accepted ones.
  EXPECT_GT(out[4], 1.0f) << "and some taken";
  EXPECT_EQ(hosted_->ask(6, rq::SetValue{3, 0.0}), "\"Ok\"");
  run(region, 6);
  EXPECT_EQ(hosted_->ask(6, rq::Close{}), "\"Ok\"");
}

TEST_P(Lv2Hosted, a_latency_change_is_noticed_once_and_reset_clears_the_tail) {
  app::BlockRegion& delay = open(7, "delay");
  (void)idle(7);
  // 10/63 of the 0..63 delay range is a 10-sample delay.
  EXPECT_EQ(hosted_->ask(7, rq::SetValue{4, 10.0 / 63.0}), "\"Ok\"");
  run(delay, 7);
  const auto in_l = delay.channel(BlockChannel::MainInLeft);
  const auto out_l = delay.channel(BlockChannel::OutLeft);
  // The first 10 outputs are the delay line's initial silence, and after that each output is the
  // input from 10 samples earlier.
  for (std::uint32_t i = 0; i < 64; ++i) ASSERT_EQ(out_l[i], i < 10 ? 0.0f : in_l[i - 10]) << i;
  EXPECT_EQ(idle(7), std::vector<bridge::WireNotice>{{bridge::WireNotice::LatencyChanged{10}}});
  run(delay, 7);
  EXPECT_TRUE(idle(7).empty()) << "the same latency again is no news";
  EXPECT_EQ(hosted_->ask(7, rq::Latency{}), "{\"Latency\":10}");

  // The delay line holds the last 10 input samples; a reset drops them.
  run(delay, 7, bridge::kCommandReset);
  delay.set_inputs(false, false);
  run(delay, 7);
  // With the inputs off, any nonzero sample could only come from a tail the reset failed to clear.
  for (std::uint32_t i = 0; i < 64; ++i) ASSERT_EQ(out_l[i], 0.0f) << i;
}

TEST_P(Lv2Hosted, the_transport_reaches_the_plugin_on_the_first_block_and_on_changes) {
  app::BlockRegion& region = open(8, "position");
  app::BlockTransport transport;
  transport.playing = true;
  transport.position = 10.0;  // 4/4 at 120
  region.set_transport(transport);
  run(region, 8);
  const auto out = region.channel(BlockChannel::OutLeft);
  // The outputs include a change flag (out[0]), the frame (10 beats at 120 bpm is 5 s, or 240000
  // frames at 48 kHz), the speed, the bar and beat (10 beats in 4/4 is beat 2 of bar 2), the meter
  // 4/4, and the tempo 120.
  const std::vector<float> first{1.0f, 0.0f, 240000.0f, 1.0f, 2.0f, 2.0f, 4.0f, 4.0f, 120.0f};
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 9), first);

  const auto step = [&](auto change) {
    // The position advances by one 64-frame block in beats, and only while playing, so a steady
    // transport looks unchanged to the plug-in.
    transport.position += 64.0 * transport.tempo / 60.0 / 48000.0 * (transport.playing ? 1 : 0);
    change(transport);
    region.set_transport(transport);
    run(region, 8);
    return out[0];
  };
  EXPECT_EQ(step([](auto&) {}), 0.0f) << "playing on: nothing new";
  EXPECT_EQ(step([](auto& t) { t.tempo = 90.0; }), 1.0f) << "tempo";
  EXPECT_EQ(out[9 - 1], 90.0f);
  EXPECT_EQ(step([](auto&) {}), 0.0f);
  EXPECT_EQ(step([](auto& t) { t.numerator = 3; }), 1.0f) << "meter";
  EXPECT_EQ(step([](auto& t) { t.playing = false; }), 1.0f) << "stop";
  EXPECT_EQ(out[4 - 1], 0.0f) << "speed 0";
  EXPECT_EQ(step([](auto&) {}), 0.0f) << "stopped, standing";
  EXPECT_EQ(step([](auto& t) { t.position = 0.0; }), 1.0f) << "a jump";
  EXPECT_EQ(out[2], 0.0f) << "frame 0";
}

// Debian's plug-ins: an instrument sounds after a note, effects (one with a side
// chain) process stereo, every sample finite.
TEST_P(Lv2Hosted, debian_plugins_process_with_finite_output) {
  struct Case {
    const char* bundle;
    const char* uri;
    bool instrument;
    bool side_chain;
  };
  const Case cases[] = {
      {"mda.lv2", "http://drobilla.net/plugins/mda/Piano", true, false},
      {"fil4.lv2", "http://gareus.org/oss/lv2/fil4#stereo", false, false},
      {"lsp-plugins.lv2", "http://lsp-plug.in/plugins/lv2/compressor_stereo", false, false},
      {"lsp-plugins.lv2", "http://lsp-plug.in/plugins/lv2/sc_compressor_stereo", false, true},
  };
  // Slots 21 onward are used, one per case, away from the slots of the other tests.
  std::uint32_t slot = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const PluginInfo info{.plugin = {.format = Format::Lv2,
                                     .path = std::string("/usr/lib/lv2/") + c.bundle,
                                     .id = c.uri}};
    const std::string opened = hosted_->ask(++slot, rq::Open{info});
    ASSERT_EQ(opened.rfind("{\"Opened\":", 0), 0u) << opened;
    app::BlockRegion& region = hosted_->install(slot, 256, 16);
    region.set_frames(256);
    region.set_inputs(!c.instrument, c.side_chain);
    for (const BlockChannel ch : {BlockChannel::MainInLeft, BlockChannel::MainInRight,
                                  BlockChannel::AuxInLeft, BlockChannel::AuxInRight}) {
      auto samples = region.channel(ch);
      for (std::size_t i = 0; i < samples.size(); ++i) {
        // Each channel gets a sine at its own frequency, derived from the channel's enum value.
        samples[i] = 0.5f * std::sin(static_cast<float>(i) * (0.05f + 0.01f * float(ch)));
      }
    }
    const app::EventRecord note = app::note_on_record(0, 0, 60, 0.8);
    // The note is sent only with the first block, since the input events are cleared after each
    // run.
    if (c.instrument) region.set_input_events({&note, 1});
    float peak = 0.0f;
    bool finite = true;
    for (int block = 0; block < 20; ++block) {
      run(region, slot);
      region.set_input_count(0);
      for (const BlockChannel ch : {BlockChannel::OutLeft, BlockChannel::OutRight}) {
        for (const float v : region.channel(ch).first(256)) {
          finite = finite && std::isfinite(v);
          peak = std::max(peak, std::abs(v));
        }
      }
    }
    EXPECT_TRUE(finite);
    // Output must be finite throughout and reach above 1e-4 at its peak in one of the 20 blocks.
    EXPECT_GT(peak, 1e-4f) << (c.instrument ? "the note sounds" : "the effect passes sound");
    EXPECT_EQ(hosted_->ask(slot, rq::Close{}), "\"Ok\"");
  }
}

// Every test in the suite runs once per helper wait mode.
INSTANTIATE_TEST_SUITE_P(WaitModes, Lv2Hosted, test::wait_modes(), test::wait_mode_name);

}  // namespace
}  // namespace orvane::lv2
