// CLAP instances processing in the real helper: the control link over loopback TCP,
// block regions in /dev/shm, the worker pool in both wait modes.
#include <gtest/gtest.h>

#include "formats/clap/tests_support.h"
#include "support/hosted.h"

namespace orvane::clap {
namespace {

namespace rq = bridge::request;
namespace response = bridge::response;
using app::BlockChannel;
using test::expect_gain;
using testing::plugin_path;

// All instruments live in the one "instruments" test library and differ only by id, which also
// serves as the name.
PluginInfo instrument(const std::string& id) {
  return {
      .plugin = {.format = Format::Clap, .path = plugin_path("instruments"), .id = id, .name = id}};
}

// Main inputs every block starts from.
constexpr test::BlockInputs kRamps{
    [](std::uint32_t i) { return static_cast<float>(i) / 64.0f; },
    [](std::uint32_t i) { return 1.0f - static_cast<float>(i) / 32.0f; }};

class ClapHosted : public test::HostedBlocksTest {
 protected:
  // The wait mode comes from the test parameter. The recorder log's environment entry is handed to
  // the helper so recorder_log() reads what the recorder plug-ins write.
  void SetUp() override { start(GetParam(), "clap-process", {log_.environment()}); }

  // Opens the instance in the helper, then prepares its shared block region with the ramp inputs,
  // frame count and event capacity.
  app::BlockRegion& open(std::uint32_t slot, const std::string& id, std::uint32_t frames = 64,
                         std::uint32_t events = 16) {
    ask<response::Opened>(slot, rq::Open{instrument(id)});
    return hosted_->prepare(slot, kRamps, frames, events);
  }
  std::string recorder_log() const { return log_.text(); }

  test::RecorderLog log_;
};

TEST_P(ClapHosted, gain_output_is_exact_and_parameter_changes_reach_the_audio_side) {
  app::BlockRegion& gain = open(1, "org.orvane.test.gain");
  run(gain, 1);
  // Default gain is 1.0, so the outputs equal the ramps.
  expect_gain(gain, 64, 1.0f);

  // Normalized 0.125 sets a gain of 0.5.
  EXPECT_EQ(hosted_->ask(1, rq::SetValue{1, 0.125}), "\"Ok\"");
  run(gain, 1);
  expect_gain(gain, 64, 0.5f);

  // An automation event in the block itself.
  const app::EventRecord automation = app::param_record(0, 1, 0.75);
  gain.set_input_events({&automation, 1});
  run(gain, 1);
  expect_gain(gain, 64, 3.0f);

  // The mono plug-in reads only the left input and writes it to both outputs.
  app::BlockRegion& mono = open(2, "org.orvane.test.mono-gain");
  run(mono, 2);
  const auto out_l = mono.channel(BlockChannel::OutLeft);
  const auto out_r = mono.channel(BlockChannel::OutRight);
  const auto in_l = mono.channel(BlockChannel::MainInLeft);
  for (std::uint32_t i = 0; i < 64; ++i) {
    ASSERT_EQ(out_l[i], in_l[i]) << i;
    ASSERT_EQ(out_r[i], in_l[i]) << i;
  }
}

TEST_P(ClapHosted, a_synth_renders_notes_from_note_on_events) {
  app::BlockRegion& synth = open(3, "org.orvane.test.synth", 128);
  // Main inputs are turned off, so the synth is driven by events alone.
  synth.set_inputs(false, false);
  const app::EventRecord notes[] = {app::note_on_record(10, 0, 69, 0.5),
                                    app::note_off_record(100, 0, 69, 0.0)};
  synth.set_input_events(notes);
  run(synth, 3);
  const auto out = synth.channel(BlockChannel::OutLeft);
  for (std::uint32_t i = 0; i < 10; ++i) EXPECT_EQ(out[i], 0.0f) << i;
  // Frames before the note-on at 10 are silent, nothing up to the note-off at 100 exceeds 0.125,
  // and everything after it is silent.
  EXPECT_FLOAT_EQ(out[10], 0.125f) << "the voice starts at its peak";
  float peak = 0.0f;
  for (std::uint32_t i = 10; i < 100; ++i) peak = std::max(peak, std::abs(out[i]));
  EXPECT_FLOAT_EQ(peak, 0.125f);
  for (std::uint32_t i = 100; i < 128; ++i) EXPECT_EQ(out[i], 0.0f) << i;

  // Silence without notes.
  synth.set_input_count(0);
  // With the event count at 0, the same region renders silence.
  run(synth, 3);
  for (std::uint32_t i = 0; i < 128; ++i) ASSERT_EQ(out[i], 0.0f) << i;
}

TEST_P(ClapHosted, a_recorder_sees_exact_events_times_conversions_and_transport) {
  app::BlockRegion& recorder = open(4, "org.orvane.test.recorder", 256);
  app::BlockTransport transport;
  transport.playing = true;
  transport.position = 10.0;  // 4/4 at 120 by default
  recorder.set_transport(transport);
  const app::EventRecord events[] = {
      app::note_on_record(500, 1, 60, 0.5), app::midi_record(3, 0x93, 60, 0x80),
      app::midi_record(4, 0x93, 60, 0),     app::expression_record(5, 2, 64, 0, 96.0),
      app::param_record(6, 5, 0.75),
  };
  recorder.set_input_events(events);
  // Events are logged in input order, with the note-on at 500 clamped to the last frame, 255.
  // Transport values use CLAP's 2^31 fixed point: 10 beats gives 21474836480, 5 seconds at 120 bpm
  // gives 10737418240, and the bar starting at beat 8 gives 17179869184. The MIDI note-on with
  // velocity 0 arrives as a note_off, and parameter 5's 0.75 arrives as its plain value 5.
  run(recorder, 4);
  EXPECT_EQ(recorder_log(),
            "block frames=256 steady=0 inputs=1 outputs=1\n"
            "transport/104 t=0 type=9 flags=31 beats=21474836480 seconds=10737418240 tempo=120 "
            "inc=0 loop=0..0 seconds=0..0 bar=2@17179869184 sig=4/4\n"
            "note_on/40 t=255 id=-1 port=0 ch=1 key=60 vel=0.5\n"
            "note_on/40 t=3 id=-1 port=0 ch=3 key=60 vel=0\n"
            "note_off/40 t=4 id=-1 port=0 ch=3 key=60 vel=0\n"
            "expression/40 t=5 expr=2 id=-1 port=0 ch=2 key=64 value=96\n"
            "param/56 t=6 id=5 id=-1 port=-1 ch=-1 key=-1 value=5\n");
  // The recorder echoes what it got: notes and its parameter come back, the
  // expression has no output form.
  EXPECT_EQ(test::event_texts(recorder.output_events()),
            (std::vector<std::string>{
                "kind=1 t=255 01 3c 00 param=0 value=0.5", "kind=1 t=3 03 3c 00 param=0 value=0",
                "kind=2 t=4 03 3c 00 param=0 value=0", "kind=4 t=6 00 00 00 param=5 value=0.75"}));
  bool changed = false;
  // Parameter output from process must also reach the next Idle, as a value without a gesture.
  for (const auto& n : idle(4)) {
    if (const auto* p = std::get_if<bridge::WireNotice::ParamChanged>(&n.notice)) {
      changed |= p->id == 5 && p->value == 0.75 && !p->gesture;
    }
  }
  EXPECT_TRUE(changed) << "the plug-in's parameter output reaches Idle";

  // The same block for a plug-in that takes MIDI only.
  app::BlockRegion& midi = open(5, "org.orvane.test.recorder-midi", 256);
  midi.set_transport(transport);
  // For a MIDI-only plug-in, note events become MIDI bytes. A note-on with velocity 0.0 goes out
  // with velocity 1 so it isn't read as a note-off, and the expression becomes a three-byte
  // message.
  const app::EventRecord midi_events[] = {
      app::note_on_record(500, 1, 60, 0.0), app::midi_record(3, 0x93, 60, 0x80),
      app::expression_record(5, 2, 64, 0, 96.0), app::midi_record(7, 0xB1, 1, 2)};
  midi.set_input_events(midi_events);
  run(midi, 5);
  EXPECT_EQ(recorder_log(),
            "block frames=256 steady=0 inputs=1 outputs=1\n"
            "transport/104 t=0 type=9 flags=31 beats=21474836480 seconds=10737418240 tempo=120 "
            "inc=0 loop=0..0 seconds=0..0 bar=2@17179869184 sig=4/4\n"
            "midi/24 t=255 port=0 91 3c 01\n"
            "midi/24 t=3 port=0 93 3c 01\n"
            "midi/24 t=5 port=0 e2 7f 7f\n"
            "midi/24 t=7 port=0 b1 01 02\n");
  // Velocity 1 comes back in the output as 1/127.
  EXPECT_EQ(test::event_texts(midi.output_events()),
            (std::vector<std::string>{
                "kind=1 t=255 01 3c 00 param=0 value=0.0078740157186985016",  // 1/127 as f32
                "kind=1 t=3 03 3c 00 param=0 value=0.0078740157186985016",
                "kind=3 t=5 e2 7f 7f param=0 value=0", "kind=3 t=7 b1 01 02 param=0 value=0"}));
}

TEST_P(ClapHosted, a_restart_mid_stream_keeps_the_instance) {
  app::BlockRegion& gain = open(6, "org.orvane.test.gain");
  // Sets gain to 0.5 before the first block.
  EXPECT_EQ(hosted_->ask(6, rq::SetValue{1, 0.125}), "\"Ok\"");
  run(gain, 6);
  expect_gain(gain, 64, 0.5f);
  (void)idle(6);

  // A new latency makes the plug-in ask for a restart from its audio thread.
  EXPECT_EQ(hosted_->ask(6, rq::SetValue{2, 0.5}), "\"Ok\"");
  run(gain, 6);
  expect_gain(gain, 64, 0.5f);
  // This first idle only asks the processor to stop, so there is no notice yet.
  EXPECT_TRUE(idle(6).empty()) << "asks the processor to stop";
  run(gain, 6);
  expect_gain(gain, 64, 0.0f);  // stopped for the restart
  // The idle after the silent block reactivates the plug-in and reports the new latency of 32.
  EXPECT_EQ(idle(6), std::vector<bridge::WireNotice>{{bridge::WireNotice::LatencyChanged{32}}});
  EXPECT_EQ(hosted_->ask(6, rq::Latency{}), "{\"Latency\":32}");

  run(gain, 6);
  expect_gain(gain, 64, 0.5f);  // the same instance, its gain kept
  // The value survives the restart because the instance is kept.
  EXPECT_EQ(hosted_->ask(6, rq::Value{1}), "{\"Value\":0.125}");
  EXPECT_EQ(hosted_->ask(6, rq::Close{}), "\"Ok\"");
}

// Each test runs once for every wait mode that test::wait_modes() yields.
INSTANTIATE_TEST_SUITE_P(WaitModes, ClapHosted, test::wait_modes(), test::wait_mode_name);

}  // namespace
}  // namespace orvane::clap
