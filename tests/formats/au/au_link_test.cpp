// Audio Units in the real helper: the control link over loopback TCP, block regions in
// /dev/shm and the worker pool in both wait modes, on the installed test units.

#include <gtest/gtest.h>

#include <cmath>

#include "formats/au/codes.h"
#include "plugins/au/test_units.h"
#include "support/au_components.h"
#include "support/hosted.h"

namespace orvane::au {
namespace {

namespace rq = bridge::request;
namespace response = bridge::response;
using app::BlockChannel;
using test::expect_gain;
using namespace au_test;

PluginInfo descriptor(OSType type, OSType subtype) {
  return {.plugin = {.format = Format::AudioUnit,
                     .id = id_text({type, subtype, kManufacturer}),
                     .name = "Linked"}};
}

class AuHosted : public test::HostedBlocksTest {
 protected:
  // Every test runs in each wait mode that test::wait_modes() yields.
  void SetUp() override { start(GetParam(), "au-link"); }  // inherits the test units' HOME

  // The input channels are ramps: at frame 32, left is 32/64 = 0.5 and right is −32/128 = −0.25;
  // expect_gain checks the output against them.
  app::BlockRegion& install(std::uint32_t slot) {
    return hosted_->prepare(slot,
                            {[](std::uint32_t i) { return static_cast<float>(i) / 64.0f; },
                             [](std::uint32_t i) { return -static_cast<float>(i) / 128.0f; }});
  }

  test::AuComponents components_;
};

TEST_P(AuHosted, an_effect_serves_parameters_state_and_audio) {
  const auto opened =
      ask<response::Opened>(1, rq::Open{descriptor(kAudioUnitType_Effect, kEffect)});
  ASSERT_EQ(opened.params.size(), 8u);
  EXPECT_EQ(opened.params[kCutoff].module, "Filter");
  EXPECT_EQ(opened.latency, 48u);
  EXPECT_TRUE(opened.has_editor);

  ask<response::Ok>(1, rq::SetValue{kGain, 0.75});
  EXPECT_NEAR(ask<response::Value>(1, rq::Value{kGain}).value, 0.75, 1e-6);
  // The gain value 0.75 shows as −6.00 dB, and the block below expects the factor 10^(−6/20),
  // about 0.501.
  EXPECT_EQ(ask<response::Text>(1, rq::FormatValue{kGain, 0.75}).text, "-6.00 dB");
  EXPECT_EQ(ask<response::Text>(1, rq::FormatValue{kMix, 0.5}).text, "50 % wet");
  EXPECT_EQ(ask<response::Parsed>(1, rq::ParseValue{kMode, "Hot"}).value, 1.0);

  // A state saved by one instance, loaded into another.
  const auto saved = ask<response::State>(1, rq::SaveState{});
  // The state is loaded into an instance of a different subtype, kAsync.
  ask<response::Opened>(2, rq::Open{descriptor(kAudioUnitType_Effect, kAsync)});
  ask<response::Ok>(2, rq::LoadState{saved.state});
  EXPECT_NEAR(ask<response::Value>(2, rq::Value{kGain}).value, 0.75, 1e-6);
  // A state that cannot be read is rejected and leaves the earlier value of 0.75 in place.
  EXPECT_TRUE(error_of(2, rq::LoadState{{1, 2, 3}}).starts_with("reading Audio Unit state: "));
  EXPECT_NEAR(ask<response::Value>(2, rq::Value{kGain}).value, 0.75, 1e-6);

  app::BlockRegion& region = install(1);
  run(region, 1);
  expect_gain(region, 64, std::pow(10.0f, -6.0f / 20.0f));
  // Automation inside the block: 0 dB.
  const app::EventRecord automation = app::param_record(0, kGain, 60.0 / 72.0);
  region.set_input_events({&automation, 1});
  run(region, 1);
  expect_gain(region, 64, 1.0f);

  EXPECT_EQ(hosted_->ask(1, rq::Close{}), "\"Ok\"");
  EXPECT_EQ(hosted_->ask(2, rq::Close{}), "\"Ok\"");
}

TEST_P(AuHosted, an_instrument_plays_notes_and_sends_its_midi_back) {
  ask<response::Opened>(3, rq::Open{descriptor(kAudioUnitType_MusicDevice, kInstrument)});
  app::BlockRegion& region = install(3);
  // The instrument gets no audio input; its sound starts at the note's frame 10, so frames 0 to 9
  // stay silent.
  region.set_inputs(false, false);
  const app::EventRecord notes[] = {app::note_on_record(10, 0, 69, 1.0),
                                    app::midi_record(20, 0xB1, 7, 100)};
  region.set_input_events(notes);
  run(region, 3);
  const auto out = region.channel(BlockChannel::OutLeft);
  for (std::uint32_t i = 0; i < 10; ++i) EXPECT_EQ(out[i], 0.0f) << i;
  EXPECT_NE(out[12], 0.0f);
  // Both input events come back with their frame times and bytes: the note at frame 10 and the raw
  // MIDI message at frame 20.
  const auto echoed = region.output_events();
  ASSERT_EQ(echoed.size(), 2u);
  EXPECT_EQ(echoed[0].time, 10u);
  EXPECT_EQ(echoed[0].b2, 69);
  EXPECT_EQ(echoed[1].time, 20u);
  EXPECT_EQ(echoed[1].b1, 0xB1);
  EXPECT_EQ(echoed[1].b3, 100);
  EXPECT_EQ(hosted_->ask(3, rq::Close{}), "\"Ok\"");
}

INSTANTIATE_TEST_SUITE_P(WaitModes, AuHosted, test::wait_modes(), test::wait_mode_name);

}  // namespace
}  // namespace orvane::au
