// The Audio Unit adapter on the test units in this process: opening, parameters and
// their texts, notices from the unit's listener, latency, state and disposal.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "formats/au/codes.h"
#include "formats/au/instance.h"
#include "formats/au/processor.h"
#include "wire/state_limit.h"
#include "platform/main_queue.h"
#include "plugins/au/test_units.h"
#include "support/au_components.h"

namespace orvane::au {
namespace {

using namespace au_test;

// Describes a test unit by type, subtype and the test manufacturer. AuPlugin::open locates the
// unit from this id text, and the name appears only in its messages.
PluginInfo descriptor(OSType type, OSType subtype, std::string name = "Test Unit") {
  PluginInfo info;
  info.plugin.format = Format::AudioUnit;
  info.plugin.id = id_text({type, subtype, kManufacturer});
  info.plugin.name = std::move(name);
  info.plugin.vendor = "Orvane";
  return info;
}

// Writes a unit property in global scope, element 0, passing sizeof value as the size, so T must
// be exactly the type the property expects. It drives the test units' kTestProperty_ properties.
template <class T>
OSStatus set_property(const AuPlugin& plugin, AudioUnitPropertyID id, const T& value) {
  return AudioUnitSetProperty(plugin.shared_unit()->unit(), id, kAudioUnitScope_Global, 0, &value,
                              sizeof value);
}

// Lets the listener's deliveries (posted to the main-thread queue) arrive.
void deliver() {
  platform::run_main_tasks();
}

// A window host that refuses every window with kNoX11Windows and ignores resize and close, so idle
// and open_editor can run without a display.
class NullWindows : public WindowHost {
 public:
  Result<NativeWindow> create(std::string_view, std::uint32_t, std::uint32_t, bool) override {
    return fail(std::string(kNoX11Windows));
  }
  void resize(std::uint32_t, std::uint32_t, std::uint32_t) override {}
  void close(std::uint32_t) override {}
};

// A unit that implements no method at all.
struct BareUnit {
  AudioComponentPlugInInterface interface;
};
// Opening succeeds, closing deletes the unit, and lookup returns null for every selector, so each
// call the adapter makes must fall back on its own. interface must stay the first field of
// BareUnit, because Close receives the pointer returned here as self and casts it back to
// BareUnit.
AudioComponentPlugInInterface* bare_factory(const AudioComponentDescription*) {
  auto* unit = new BareUnit{{[](void*, AudioComponentInstance) -> OSStatus { return noErr; },
                             [](void* self) -> OSStatus {
                               delete static_cast<BareUnit*>(self);
                               return noErr;
                             },
                             [](SInt16) -> AudioComponentMethod { return nullptr; }, nullptr}};
  return &unit->interface;
}

class AuPluginTest : public ::testing::Test {
 protected:
  // On failure the error is recorded and nullptr is returned, so callers follow with ASSERT_TRUE.
  std::unique_ptr<AuPlugin> open_effect() {
    auto plugin = AuPlugin::open(descriptor(kAudioUnitType_Effect, kEffect));
    EXPECT_TRUE(plugin) << plugin.error().chain();
    return plugin ? std::move(*plugin) : nullptr;
  }
  // Turns the main-thread queue first, so notices the listener posted there have arrived before
  // idle collects them.
  std::vector<Notice> idle(AuPlugin& plugin) {
    deliver();
    return plugin.idle(windows_);
  }

  test::AuComponents components_;
  NullWindows windows_;
};

TEST_F(AuPluginTest, OpeningFailuresSayWhatWasWrong) {
  struct Case {
    std::string id;
    std::string message;
  };
  // The four ways to fail: a fourth word or a double space breaks the id format, an unknown
  // subtype is not installed, and Tbad fails at instantiation with its OSStatus. The messages name
  // the descriptor's name, not the id.
  for (const Case& c : {
           Case{"aufx Tfx1 Orvn Orvn", "bad Audio Unit id \"aufx Tfx1 Orvn Orvn\""},
           Case{"aufx  Tfx1 Orvn", "bad Audio Unit id \"aufx  Tfx1 Orvn\""},
           Case{"aufx Zzzz Orvn", "Lost (aufx Zzzz Orvn) isn't installed"},
           Case{"aufx Tbad Orvn",
                "opening Lost: AudioComponentInstanceNew failed (OSStatus -10875)"},
       }) {
    PluginInfo info = descriptor(0, 0, "Lost");
    info.plugin.id = c.id;
    const auto plugin = AuPlugin::open(info);
    ASSERT_FALSE(plugin) << c.id;
    EXPECT_EQ(plugin.error().chain(), c.message);
  }
}

TEST_F(AuPluginTest, AUnitThatAnswersNothingStillOpens) {
  // Registered at run time with bare_factory, so the unit has nothing but its open and close
  // callbacks.
  const AudioComponentDescription bare{kAudioUnitType_MusicEffect, fourcc("Bare"), kManufacturer, 0,
                                       0};
  ASSERT_NE(AudioComponentRegister(&bare, nullptr, 0, bare_factory), nullptr);
  auto plugin = AuPlugin::open(descriptor(kAudioUnitType_MusicEffect, fourcc("Bare")));
  ASSERT_TRUE(plugin) << plugin.error().chain();
  // Every query falls back: no parameters, latency 0, value 0 and no editor. State and processor
  // each fail with their own message.
  EXPECT_TRUE((*plugin)->params().empty());
  EXPECT_EQ((*plugin)->latency(), 0u);
  EXPECT_EQ((*plugin)->value(0), 0.0);
  EXPECT_FALSE((*plugin)->has_editor());
  EXPECT_EQ((*plugin)->open_editor(windows_).error().chain(), "the Audio Unit has no editor");
  EXPECT_EQ((*plugin)->save_state().error().chain(), "the unit has no state (ClassInfo)");
  EXPECT_EQ((*plugin)->processor(48000, 64).error().chain(),
            "AudioUnitInitialize failed (OSStatus -2147450878)");
  EXPECT_TRUE(idle(**plugin).empty());
}

TEST_F(AuPluginTest, ParametersAsTheUnitDescribesThem) {
  auto plugin = open_effect();
  ASSERT_TRUE(plugin);
  const auto params = plugin->params();
  // The effect lists eight parameters whose ids equal their indexes. Mode has three values (2
  // steps) and Bypass two (1 step). Stages is not automatable, Meter is hidden, and none is marked
  // as the bypass.
  ASSERT_EQ(params.size(), 8u);
  struct Expected {
    const char* name;
    const char* module;
    std::optional<std::uint32_t> steps;
    bool automatable, hidden;
  };
  const Expected expected[] = {
      {"Gain", "", std::nullopt, true, false},
      {"Cutoff", "Filter", std::nullopt, true, false},
      {"Resonance", "Filter", std::nullopt, true, false},
      {"Mode", "", 2u, true, false},
      {"Bypass", "", 1u, true, false},
      {"Mix", "", std::nullopt, true, false},
      {"Stages", "", std::nullopt, false, false},
      {"Meter", "", std::nullopt, false, true},
  };
  for (std::uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(params[i].id, i);
    EXPECT_EQ(params[i].name, expected[i].name);
    EXPECT_EQ(params[i].module, expected[i].module) << i;
    EXPECT_EQ(params[i].steps, expected[i].steps) << i;
    EXPECT_EQ(params[i].automatable, expected[i].automatable) << i;
    EXPECT_EQ(params[i].hidden, expected[i].hidden) << i;
    EXPECT_FALSE(params[i].bypass);
  }
  // Defaults are normal values. Gain 0 dB on a -60..12 dB range is 60/72, and cutoff 1000 Hz on
  // the logarithmic 20..20000 Hz range is log(50)/log(1000). The texts below bear these ranges
  // out: 0.75 of 72 dB above -60 is -6 dB, and 0.5 gives 632 Hz.
  EXPECT_NEAR(params[kGain].default_value, 60.0 / 72.0, 1e-9);
  EXPECT_NEAR(params[kCutoff].default_value, std::log(50.0) / std::log(1000.0), 1e-6);
  EXPECT_EQ(params[kMode].default_value, 0.0);
}

TEST_F(AuPluginTest, ValuesAndTheirTexts) {
  auto plugin = open_effect();
  ASSERT_TRUE(plugin);
  plugin->set_value(kGain, 0.75);
  EXPECT_NEAR(plugin->value(kGain), 0.75, 1e-6);
  EXPECT_EQ(idle(*plugin), std::vector<Notice>{}) << "our own change does not come back";
  struct Case {
    std::uint32_t id;
    double value;
    const char* text;
  };
  // Texts come from the adapter's own formatting, except Mix, which shows the unit's text. Mode
  // 0.5 is index 1 of three. An id the unit does not list gives an empty text.
  for (const Case& c : {
           Case{kGain, 60.0 / 72.0, "0.00 dB"},
           Case{kGain, 0.75, "-6.00 dB"},
           Case{kCutoff, 0.5, "632 Hz"},
           Case{kCutoff, 1.0, "20.0 kHz"},
           Case{kMode, 0.5, "Warm"},
           Case{kBypass, 1.0, "On"},
           Case{kMix, 0.5, "50 % wet"},  // the unit's own text
           Case{kStages, 0.0, "1.00 stages"},
           Case{99, 0.5, ""},
       }) {
    EXPECT_EQ(plugin->format_value(c.id, c.value), c.text) << c.id;
  }
  struct Parse {
    std::uint32_t id;
    const char* text;
    std::optional<double> value;
  };
  // Names and boolean words are matched, and Mix reads its own text form back. Texts that fit
  // nothing, and ids the unit does not list, give nullopt.
  for (const Parse& c : {
           Parse{kGain, " -6 dB ", 0.75},
           Parse{kMode, "hot", 1.0},
           Parse{kBypass, "YES", 1.0},
           Parse{kMix, "25 % wet", 0.25},
           Parse{kMix, "half", std::nullopt},
           Parse{kGain, "loud", std::nullopt},
           Parse{99, "1", std::nullopt},
       }) {
    EXPECT_EQ(plugin->parse_value(c.id, c.text), c.value) << c.text;
  }
  // 2500 Hz is 125 times the 20 Hz minimum, so its normal is log(125)/log(1000), about 0.699.
  EXPECT_NEAR(*plugin->parse_value(kCutoff, "2.5 k"), std::log(125.0) / std::log(1000.0), 1e-6);
  EXPECT_NEAR(plugin->value(kGain), 0.75, 1e-6) << "parsing changes nothing";

  // Ids the unit does not list are answered without it.
  plugin->set_value(kExtra, 1.0);
  EXPECT_EQ(plugin->value(kExtra), 0.0);
}

TEST_F(AuPluginTest, TheUnitsChangesBecomeNotices) {
  auto plugin = open_effect();
  ASSERT_TRUE(plugin);
  EXPECT_EQ(plugin->latency(), 48u);  // 1 ms at 48 kHz until a processor says otherwise

  // The extra-parameter property is set twice before one idle. Both changes collapse into a single
  // params_changed, after which the list holds nine parameters with Extra last.
  const UInt32 listed = 1;
  ASSERT_EQ(set_property(*plugin, kTestProperty_ExtraParameter, listed), noErr);
  ASSERT_EQ(set_property(*plugin, kTestProperty_ExtraParameter, listed), noErr);
  EXPECT_EQ(idle(*plugin), std::vector<Notice>{Notice::params_changed()});
  ASSERT_EQ(plugin->params().size(), 9u);
  EXPECT_EQ(plugin->params()[8].name, "Extra");

  // 0.002 s at 48 kHz is 96 samples. Setting the same latency again brings no notice, because
  // nothing changed.
  ASSERT_EQ(set_property(*plugin, kTestProperty_Latency, Float64{0.002}), noErr);
  EXPECT_EQ(idle(*plugin), std::vector<Notice>{Notice::latency_changed(96)});
  ASSERT_EQ(set_property(*plugin, kTestProperty_Latency, Float64{0.002}), noErr);
  EXPECT_EQ(idle(*plugin), std::vector<Notice>{});
  EXPECT_EQ(plugin->latency(), 96u);

  // Preset and class-info changes both mark the state dirty and are reported as a single notice.
  for (const UInt32 property :
       {UInt32{kAudioUnitProperty_PresentPreset}, UInt32{kAudioUnitProperty_ClassInfo}}) {
    ASSERT_EQ(set_property(*plugin, kTestProperty_RaiseChange, property), noErr);
  }
  EXPECT_EQ(idle(*plugin), std::vector<Notice>{Notice::state_dirty()});

  // A user moving a control of the unit's view: a gesture around a value change.
  ASSERT_EQ(set_property(*plugin, kTestProperty_Touch, TestTouch{kGain, -6.0f}), noErr);
  // -6 dB on the -60..12 range is 0.75. The value notice sits between the gesture's begin notice
  // (true) and its end notice (false).
  EXPECT_EQ(idle(*plugin), (std::vector<Notice>{Notice::param_changed(kGain, 0.75, true),
                                                Notice::param_changed(kGain, 0.75),
                                                Notice::param_changed(kGain, 0.75, false)}));
  // Changes of one parameter between two idles are one notice with the newest value.
  const AudioUnitParameter gain{plugin->shared_unit()->unit(), kGain, kAudioUnitScope_Global, 0};
  // AUParameterSet is called with no sending listener or object to exclude, so the adapter's
  // listener hears both sets. 12 dB is the top of the range, normal 1.0.
  AUParameterSet(nullptr, nullptr, &gain, 0.0f, 0);
  AUParameterSet(nullptr, nullptr, &gain, 12.0f, 0);
  EXPECT_EQ(idle(*plugin), (std::vector<Notice>{Notice::param_changed(kGain, 1.0)}));
}

TEST_F(AuPluginTest, StateRoundTripsThroughTheBinaryPropertyList) {
  auto plugin = open_effect();
  auto other = open_effect();
  ASSERT_TRUE(plugin && other);
  plugin->set_value(kGain, 0.25);
  plugin->set_value(kMode, 1.0);
  // After gain and mode are set, the saved state must be a binary property list, which starts with
  // the "bplist00" magic.
  const auto saved = plugin->save_state();
  ASSERT_TRUE(saved) << saved.error().chain();
  ASSERT_GE(saved->size(), 8u);
  EXPECT_EQ(std::string(saved->begin(), saved->begin() + 8), "bplist00");

  // Loading into a second instance of the same unit carries the values over without raising
  // notices there.
  ASSERT_TRUE(other->load_state(*saved));
  EXPECT_NEAR(other->value(kGain), 0.25, 1e-6);
  EXPECT_EQ(other->value(kMode), 1.0);
  EXPECT_EQ(idle(*other), std::vector<Notice>{});

  // Bytes that are no property list fail while reading. A valid XML plist holding an array is read
  // but refused by the unit, and the refusal leaves the earlier state in place.
  const std::vector<std::uint8_t> garbage = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'l', 'i', 's', 't'};
  const auto unreadable = other->load_state(garbage);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().chain().starts_with("reading Audio Unit state: "))
      << unreadable.error().chain();
  const std::string array = "<plist><array><integer>1</integer></array></plist>";
  const auto refused =
      other->load_state({reinterpret_cast<const std::uint8_t*>(array.data()), array.size()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "setting the unit's state failed (OSStatus -10851)");
  EXPECT_NEAR(other->value(kGain), 0.25, 1e-6) << "a refused state changes nothing";
}

// A state is measured before it is copied: one that is small in the unit's memory but
// huge written out in full is refused at once, whether by its bytes or by its count
// of values (2^41 here, from 40 levels of two references each).
TEST_F(AuPluginTest, StatesTooLargeWrittenOutAreRefusedBeforeTheyAreCopied) {
  const struct {
    TestSharedState shared;
    std::string message;
  } cases[] = {
      {{1u << 20, 700, 1}, state_too_large().chain()},
      {{1, 2, 40}, "the unit's state holds more than 1048576 values"},
  };
  // Each case first gets its refusal message. The same plugin then shows that a moderate shared
  // state still saves, written out at more than 3 << 20 bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto plugin = open_effect();
    ASSERT_TRUE(plugin);
    ASSERT_EQ(set_property(*plugin, kTestProperty_SharedState, c.shared), noErr);
    const auto saved = plugin->save_state();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().chain(), c.message);
    // A few shared megabytes are still fine.
    ASSERT_EQ(set_property(*plugin, kTestProperty_SharedState, TestSharedState{1u << 20, 3, 1}),
              noErr);
    const auto small = plugin->save_state();
    ASSERT_TRUE(small) << small.error().chain();
    EXPECT_GT(small->size(), 3u << 20);
  }
}

TEST_F(AuPluginTest, TheUnitOutlivesTheAdapterUntilItsProcessorGoes) {
  // Dropping the adapter must leave the unit alive while the processor holds it, so the effect
  // keeps passing its 0.5 input through.
  auto plugin = open_effect();
  ASSERT_TRUE(plugin);
  auto processor = plugin->processor(48000, 32);
  ASSERT_TRUE(processor) << processor.error().chain();
  plugin.reset();

  std::vector<float> in(32, 0.5f), left(32), right(32);
  ProcessBlock block;
  block.frames = 32;
  block.input_left = in;
  block.input_right = in;
  block.output_left = left;
  block.output_right = right;
  (*processor)->process(block);
  EXPECT_EQ(left[31], 0.5f) << "the unit still renders";

  // Released off the main thread: the disposal waits for the main thread.
  const std::size_t queued = platform::main_queue().size();
  // Releasing the last reference on another thread queues exactly one task. Running the queue
  // performs that task and leaves the queue empty.
  std::thread([p = std::move(*processor)]() mutable { p.reset(); }).join();
  EXPECT_EQ(platform::main_queue().size(), queued + 1);
  platform::run_main_tasks();
  EXPECT_EQ(platform::main_queue().size(), 0u);
}

TEST_F(AuPluginTest, AUnitThatMustBeCreatedAsynchronouslyOpens) {
  // Opened from the test's own thread, the asynchronous creation completes and lists the same
  // eight parameters as the effect.
  auto plugin = AuPlugin::open(descriptor(kAudioUnitType_Effect, kAsync));
  ASSERT_TRUE(plugin) << plugin.error().chain();
  EXPECT_EQ((*plugin)->params().size(), 8u);
}

// Slow: waits out the 10 s limit once.
TEST_F(AuPluginTest, AnAsynchronousCreationThatNeverCompletesTimesOut) {
  // Off the main thread nothing turns the main-thread queue, where the creation waits.
  const auto start = std::chrono::steady_clock::now();
  // The Result needs a value before the thread assigns the real one, so it starts as a failure.
  Result<std::unique_ptr<AuPlugin>> plugin = fail("not run");
  // Joining blocks for the whole wait, so the measured time covers the full limit.
  std::thread([&] {
    plugin = AuPlugin::open(descriptor(kAudioUnitType_Effect, kAsync, "Async"));
  }).join();
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(plugin);
  EXPECT_EQ(plugin.error().chain(), "opening Async: AudioComponentInstantiate timed out");
  EXPECT_GE(waited, std::chrono::seconds(10));
  // The late instance is disposed when it arrives.
  platform::run_main_tasks();
  // A second turn runs anything the first one queued; only after it must the queue be empty.
  platform::run_main_tasks();
  EXPECT_EQ(platform::main_queue().size(), 0u);
}

}  // namespace
}  // namespace orvane::au
