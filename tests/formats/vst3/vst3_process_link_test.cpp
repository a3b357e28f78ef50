// VST3 instances processing in the real helper: the control link over loopback TCP,
// block regions in /dev/shm, the worker pool in both wait modes, and test plug-ins
// built against the official interface headers.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cmath>

#include "formats/vst3/vst3.h"
#include "formats/vst3/vst3_support.h"
#include "plugins/vst3/official/component_id.h"
#include "support/hosted.h"

namespace orvane::vst3 {
namespace {

namespace rq = bridge::request;
namespace response = bridge::response;
using app::BlockChannel;
using test::expect_gain;
using test::expect_output;
using namespace std::chrono_literals;

// Each variant is passed to vst3_test::component_id to pick one test class.
enum Variant { kGain = 0, kMono = 1, kSideChain = 2, kRecorder = 3, kRecorderPlain = 4 };

PluginInfo test_plugin(const char* bundle, Variant variant) {
  return testing::info_for(bundle, vst3_test::component_id(variant));
}

// Inputs every block starts from; the side chain is only heard where a test turns it on.
constexpr test::BlockInputs kInputs{
    [](std::uint32_t i) { return static_cast<float>(i) / 64.0f; },
    [](std::uint32_t i) { return 1.0f - static_cast<float>(i) / 32.0f; },
    [](std::uint32_t i) { return 0.25f + static_cast<float>(i % 7) / 8.0f; },
    [](std::uint32_t i) { return -static_cast<float>(i % 5) / 16.0f; }};

// Runs once per wait mode, starting the helper with the recorder log's environment so the recorder
// plug-in can write its log.
class Vst3Hosted : public test::HostedBlocksTest {
 protected:
  void SetUp() override { start(GetParam(), "vst3-process", {log_.environment()}); }

  // Opens the plug-in in a slot without preparing a block region, so values can be set before the
  // processor exists.
  void open_only(std::uint32_t slot, const PluginInfo& info) {
    ask<response::Opened>(slot, rq::Open{info});
  }
  // Prepares the slot's shared block region, filled from kInputs, with room for the given frame
  // count.
  app::BlockRegion& install(std::uint32_t slot, std::uint32_t frames = 64) {
    return hosted_->prepare(slot, kInputs, frames);
  }
  app::BlockRegion& open(std::uint32_t slot, const PluginInfo& info, std::uint32_t frames = 64) {
    open_only(slot, info);
    return install(slot, frames);
  }
  std::string recorder_log() const { return log_.text(); }

  // The recorder plug-in writes this log; recorder_log reads it back after each run.
  test::RecorderLog log_;
};

// Gain is four times the value here. 0.125 gives 0.5 and 0.25 gives 1.0.
TEST_P(Vst3Hosted, gain_is_exact_and_parameter_changes_reach_the_audio_side) {
  open_only(1, test_plugin("OrvaneGain", kGain));
  // A value set before the processor exists reaches its first block.
  EXPECT_EQ(hosted_->ask(1, rq::SetValue{1, 0.125}), "\"Ok\"");
  app::BlockRegion& gain = install(1);
  EXPECT_EQ(hosted_->ask(1, rq::Latency{}), "{\"Latency\":48}") << "1 ms at 48 kHz";
  run(gain, 1);
  expect_gain(gain, 64, 0.5f);

  EXPECT_EQ(hosted_->ask(1, rq::SetValue{1, 0.25}), "\"Ok\"");
  run(gain, 1);
  expect_gain(gain, 64, 1.0f);

  // Automation inside the block takes effect at its own sample.
  const app::EventRecord automation[] = {app::param_record(0, 1, 0.75),
                                         app::param_record(40, 1, 0.5)};
  gain.set_input_events(automation);
  run(gain, 1);
  // Automation at sample 0 sets 0.75, giving gain 3.0 for samples 0 to 39. At sample 40 it sets
  // 0.5, giving 2.0 up to 64.
  expect_gain(gain, 40, 3.0f);
  expect_gain(gain, 64, 2.0f, 40);
}

TEST_P(Vst3Hosted, one_channel_buses_hear_both_sides_and_feed_both_outputs) {
  app::BlockRegion& mono = open(2, test_plugin("OrvaneMono", kMono));
  run(mono, 2);
  const auto in_l = mono.channel(BlockChannel::MainInLeft);
  const auto in_r = mono.channel(BlockChannel::MainInRight);
  // The mono bus takes the average of both input sides, and that result fills both outputs.
  expect_output(mono, 64, [&](std::uint32_t i, bool) { return (in_l[i] + in_r[i]) * 0.5f; });

  // The side-chain bus is mono too; the second aux bus hears nothing.
  app::BlockRegion& side = open(3, test_plugin("OrvaneSideChain", kSideChain));
  side.set_inputs(true, true);
  run(side, 3);
  const auto aux_l = side.channel(BlockChannel::AuxInLeft);
  const auto aux_r = side.channel(BlockChannel::AuxInRight);
  const auto main_l = side.channel(BlockChannel::MainInLeft);
  const auto main_r = side.channel(BlockChannel::MainInRight);
  // Each output side is its main input plus the average of the two aux sides.
  expect_output(side, 64, [&](std::uint32_t i, bool left) {
    return (left ? main_l[i] : main_r[i]) + (aux_l[i] + aux_r[i]) * 0.5f;
  });

  // A block without side chain leaves that bus silent.
  side.set_inputs(true, false);
  run(side, 3);
  expect_output(side, 64, [&](std::uint32_t i, bool left) { return left ? main_l[i] : main_r[i]; });
}

TEST_P(Vst3Hosted, a_recorder_gets_notes_midi_mapped_controllers_and_the_process_context) {
  app::BlockRegion& recorder = open(4, test_plugin("OrvaneRecorder", kRecorder), 256);
  app::BlockTransport transport;
  transport.playing = true;
  transport.looping = true;
  transport.loop_start = 8.0;
  transport.loop_end = 12.0;
  transport.position = 10.0;  // 4/4 at 120
  recorder.set_transport(transport);
  // The events cover a velocity-0 note on, which becomes a note off with the same note id. They
  // also cover an unmapped controller and a system message, which are dropped, and an out-of-range
  // key and channel, which are dropped too. A note off at 300 lands on sample 255, the last of
  // 256.
  const app::EventRecord events[] = {
      app::note_on_record(0, 1, 60, 0.5),
      app::midi_record(1, 0x92, 61, 127),
      app::midi_record(2, 0x92, 61, 0),    // a note on without velocity ends the note
      app::midi_record(3, 0xA1, 62, 127),  // poly pressure
      app::midi_record(4, 0xB0, 7, 127),   // mapped control change
      app::midi_record(5, 0xB0, 10, 64),   // not mapped: dropped
      app::midi_record(6, 0xE3, 0x7F, 0x7F),
      app::midi_record(7, 0xC2, 5, 0),
      app::midi_record(8, 0xD0, 127, 0),
      app::midi_record(9, 0xF8, 0, 0),  // system messages have no VST3 form
      app::param_record(10, 1, 0.5),
      app::note_on_record(11, 1, 200, 0.5),    // no such key
      app::note_on_record(12, 16, 60, 0.5),    // no such channel
      app::note_off_record(300, 1, 60, 0.25),  // past the block: its last sample
  };
  recorder.set_input_events(events);
  run(recorder, 4);
  EXPECT_EQ(recorder_log(),
            "process on=1 off=0 message=hello/7 mode=0 size=0 n=256 ins=0 outs=1 out0=2\n"
            "context state=0x23e06 rate=48000 samples=240000 cont=0 music=10 bar=8 cycle=8..12 "
            "tempo=120 sig=4/4\n"
            "param id=65543 4@1\n"
            "param id=66433 6@1\n"
            "param id=66178 7@0.03937007874015748\n"
            "param id=65664 8@1\n"
            "param id=1 10@0.5\n"
            "event bus=0 t=0 ppq=10 flags=0 note_on ch=1 pitch=60 vel=0.5 tuning=0 len=0 id=188\n"
            "event bus=0 t=1 ppq=10 flags=0 note_on ch=2 pitch=61 vel=1 tuning=0 len=0 id=317\n"
            "event bus=0 t=2 ppq=10 flags=0 note_off ch=2 pitch=61 vel=0 tuning=0 id=317\n"
            "event bus=0 t=3 ppq=10 flags=0 poly_pressure ch=1 pitch=62 pressure=1 id=190\n"
            "event bus=0 t=255 ppq=10 flags=0 note_off ch=1 pitch=60 vel=0.25 tuning=0 id=188\n");
  EXPECT_EQ(recorder.channel(BlockChannel::OutLeft)[255], 0.25f);
  EXPECT_EQ(recorder.channel(BlockChannel::OutRight)[0], 0.25f);
  // The recorder echoes its parameter changes and notes: parameters come first.
  EXPECT_EQ(test::event_texts(recorder.output_events()),
            (std::vector<std::string>{
                "kind=4 t=4 00 00 00 param=65543 value=1",
                "kind=4 t=6 00 00 00 param=66433 value=1",
                "kind=4 t=7 00 00 00 param=66178 value=0.03937007874015748",
                "kind=4 t=8 00 00 00 param=65664 value=1",
                "kind=4 t=10 00 00 00 param=1 value=0.5",
                "kind=1 t=0 01 3c 00 param=0 value=0.5",
                "kind=1 t=1 02 3d 00 param=0 value=1",
                "kind=2 t=2 02 3d 00 param=0 value=0",
                "kind=2 t=255 01 3c 00 param=0 value=0.25",
            }));
  std::vector<std::pair<std::uint32_t, double>> changed;
  // Collects the parameter values that reach Idle. The program change to 5 arrives as 5/127.
  for (const auto& n : idle(4)) {
    if (const auto* p = std::get_if<bridge::WireNotice::ParamChanged>(&n.notice)) {
      changed.emplace_back(p->id, p->value);
    }
  }
  EXPECT_EQ(changed, (std::vector<std::pair<std::uint32_t, double>>{
                         {65543, 1.0}, {66433, 1.0}, {66178, 5.0 / 127}, {65664, 1.0}, {1, 0.5}}))
      << "the plug-in's parameter output reaches Idle";

  // Stopped and no longer looping: the cycle keeps its last values, the continuous
  // time has grown by one block.
  transport.playing = false;
  transport.looping = false;
  transport.position = 10.5;
  recorder.set_transport(transport);
  // No input events are sent for this block, so the earlier events don't repeat.
  recorder.set_input_count(0);
  run(recorder, 4);
  // At 120 bpm and 48 kHz a beat is 24000 samples. Position 10 gave 240000 samples, and 10.5 gives
  // 252000. The continuous time is one 256-frame block.
  EXPECT_EQ(recorder_log(),
            "process on=1 off=0 message=hello/7 mode=0 size=0 n=256 ins=0 outs=1 out0=2\n"
            "context state=0x22e00 rate=48000 samples=252000 cont=256 music=10.5 bar=8 "
            "cycle=8..12 tempo=120 sig=4/4\n");
}

TEST_P(Vst3Hosted, note_expressions_go_as_expressions_or_as_mapped_midi) {
  // Tuning expressions of 48, -48 and 0 become 0.7, 0.3 and 0.5. The third expression kind reaches
  // the plug-in as poly pressure.
  const app::EventRecord events[] = {
      app::expression_record(0, 1, 60, 0, 48.0), app::expression_record(1, 1, 60, 1, 0.5),
      app::expression_record(2, 1, 60, 2, 0.25), app::expression_record(3, 1, 60, 0, -48.0),
      app::expression_record(4, 1, 60, 0, 0.0)};
  app::BlockRegion& with = open(5, test_plugin("OrvaneRecorder", kRecorder));
  with.set_input_events(events);
  run(with, 5);
  const std::string head =
      "process on=1 off=0 message=hello/7 mode=0 size=0 n=64 ins=0 outs=1 out0=2\n"
      "context state=0x22e00 rate=48000 samples=0 cont=0 music=0 bar=0 cycle=0..0 tempo=120 "
      "sig=1/1\n";  // no transport: the default tempo, a signature of at least 1/1
  EXPECT_EQ(recorder_log(),
            head +
                "event bus=0 t=0 ppq=0 flags=0 expression type=2 id=188 value=0.69999999999999996\n"
                "event bus=0 t=1 ppq=0 flags=0 expression type=5 id=188 value=0.5\n"
                "event bus=0 t=2 ppq=0 flags=0 poly_pressure ch=1 pitch=60 pressure=0.25 id=188\n"
                "event bus=0 t=3 ppq=0 flags=0 expression type=2 id=188 value=0.29999999999999999\n"
                "event bus=0 t=4 ppq=0 flags=0 expression type=2 id=188 value=0.5\n");

  // Without note expressions: pitch bend over +-48 semitones, controller 74 and
  // channel pressure, each through the MIDI map.
  const auto fallback = [&](std::uint32_t base) {
    return "param id=" + std::to_string(base + 256 + 129) +
           " 0@1 3@0 4@0.50003051944088384\n"
           "param id=" +
           std::to_string(base + 256 + 74) + " 1@0.50393700787401574\n" +
           "param id=" + std::to_string(base + 256 + 128) + " 2@0.25196850393700787\n";
  };
  app::BlockRegion& without = open(6, test_plugin("OrvaneRecorderPlain", kRecorderPlain));
  without.set_input_events(events);
  run(without, 6);
  EXPECT_EQ(recorder_log(), head + fallback(65536));

  // The plug-in moves its map and drops its expressions; after the next idle the
  // audio side uses the new tables.
  EXPECT_EQ(hosted_->ask(5, rq::SetValue{12, 1.0}), "\"Ok\"");
  (void)idle(5);
  with.set_input_events(events);
  run(with, 5);
  const std::string log = recorder_log();
  EXPECT_NE(log.find(fallback(131072)), std::string::npos) << log;
  EXPECT_EQ(log.find("expression"), std::string::npos) << log;
}

TEST_P(Vst3Hosted, parameter_points_collapse_and_reset_restarts_processing) {
  app::BlockRegion& recorder = open(7, test_plugin("OrvaneRecorder", kRecorder));
  // A main-thread change and an automation event at the same offset: the second wins.
  EXPECT_EQ(hosted_->ask(7, rq::SetValue{1, 0.2}), "\"Ok\"");
  const app::EventRecord same_offset[] = {app::param_record(0, 1, 0.7)};
  recorder.set_input_events(same_offset);
  run(recorder, 7);
  EXPECT_NE(recorder_log().find("param id=1 0@0.69999999999999996\n"), std::string::npos)
      << recorder_log();

  // A reset command runs between blocks. The next processing log then opens with processing turned
  // on twice and off once.
  run(recorder, 7, bridge::kCommandReset);
  recorder.set_input_count(0);
  run(recorder, 7);
  EXPECT_EQ(recorder_log().rfind("process on=2 off=1 ", 0), 0u) << recorder_log();
}

TEST_P(Vst3Hosted, legacy_midi_output_becomes_midi_and_a_failed_process_is_silent) {
  app::BlockRegion& recorder = open(8, test_plugin("OrvaneRecorder", kRecorder));
  const app::EventRecord emit[] = {app::param_record(0, 9, 1.0)};
  recorder.set_input_events(emit);
  run(recorder, 8);
  // Parameter 9 makes the recorder emit legacy MIDI output, and it arrives as MIDI events at
  // sample 7.
  EXPECT_EQ(test::event_texts(recorder.output_events()),
            (std::vector<std::string>{
                "kind=4 t=0 00 00 00 param=9 value=1", "kind=3 t=7 b1 07 64 param=0 value=0",
                "kind=3 t=7 d2 32 00 param=0 value=0", "kind=3 t=7 e3 12 34 param=0 value=0",
                "kind=3 t=7 c4 05 00 param=0 value=0"}));

  // Parameters 9 and 10 together make the process call fail. A failed block yields no output
  // events and silent audio.
  const app::EventRecord fail[] = {app::param_record(0, 9, 1.0), app::param_record(0, 10, 1.0)};
  recorder.set_input_events(fail);
  run(recorder, 8);
  EXPECT_TRUE(recorder.output_events().empty());
  expect_output(recorder, 64, [](std::uint32_t, bool) { return 0.0f; });
}

TEST_P(Vst3Hosted, a_plugin_crashing_in_process_ends_only_its_helper) {
  app::BlockRegion& recorder = open(9, test_plugin("OrvaneRecorder", kRecorder));
  // Parameter 11 makes the recorder crash inside process.
  const app::EventRecord crash[] = {app::param_record(0, 11, 1.0)};
  recorder.set_input_events(crash);
  recorder.begin(bridge::kCommandProcess, true);
  ASSERT_TRUE(hosted_->dispatch->submit(9));
  // The helper must exit with a non-zero status within 10 s.
  EXPECT_NE(hosted_->helper->wait_exit(10s), 0);
  // Marks the helper as ended for the fixture.
  ended_ = true;
  char byte;
  // recv returning 0 means the helper closed the other end.
  EXPECT_EQ(::recv(hosted_->helper->control_fd(), &byte, 1, 0), 0) << "the link is closed";
  EXPECT_EQ(::recv(hosted_->helper->audio_fd(), &byte, 1, 0), 0);
}

TEST_P(Vst3Hosted, debian_bundles_process_audio) {
  std::uint32_t slot = 20;
  // Bundles installed in the system VST3 folder. A missing bundle or an empty scan adds a failure
  // and the loop moves on to the next one.
  for (const char* name : {"ZamComp", "ZamEQ2", "ZamDelay", "ZamTube"}) {
    const std::string path = std::string("/usr/lib/vst3/") + name + ".vst3";
    auto found = scan(path);
    if (!found || found->empty()) {
      ADD_FAILURE() << path << ": " << (found ? "no plug-ins" : found.error().chain());
      continue;
    }
    ++slot;
    open_only(slot, found->front());
    app::BlockRegion& region = install(slot, 128);
    // Runs 100 frames in a region built for 128, over four blocks, and checks that every output
    // sample is finite.
    region.set_frames(100);
    for (int block = 0; block < 4; ++block) run(region, slot);
    const auto out_l = region.channel(BlockChannel::OutLeft);
    const auto out_r = region.channel(BlockChannel::OutRight);
    for (std::uint32_t i = 0; i < 100; ++i) {
      ASSERT_TRUE(std::isfinite(out_l[i]) && std::isfinite(out_r[i])) << name << " " << i;
    }
    EXPECT_EQ(hosted_->ask(slot, rq::Close{}), "\"Ok\"") << name;
  }
}

// Every test above runs once per wait mode of the worker pool.
INSTANTIATE_TEST_SUITE_P(WaitModes, Vst3Hosted, test::wait_modes(), test::wait_mode_name);

}  // namespace
}  // namespace orvane::vst3
