// LV2 instances on the main thread: parameters from control ports and patch
// properties, value texts, state in our own format, refusals, and the X11 editor.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "formats/lv2/convert.h"
#include "formats/lv2/instance.h"
#include "formats/lv2/lv2_support.h"
#include "formats/lv2/state.h"
#include "formats/open.h"
#include "formats/vst2/x11_support.h"
#include "support/recording_windows.h"
#include "support/sanitizers.h"
#include "support/x11_user.h"
#include "support/xvfb.h"

namespace orvane::lv2 {
namespace {

using testing::bundle_path;
using testing::descriptor;

// Opens the "params" test plug-in from the test bundle. EXPECT_TRUE records a failure with the
// error chain but does not stop the test, so the caller gets nullptr and must ASSERT on it before
// use.
std::unique_ptr<Lv2Plugin> open_params() {
  auto opened = Lv2Plugin::open(descriptor("urn:orvane:test:params"));
  EXPECT_TRUE(opened) << opened.error().chain();
  return opened ? std::move(*opened) : nullptr;
}

// Linear search by id that returns a pointer into the caller's vector, or nullptr when no entry
// has that id. The tests dereference the result directly, so an id missing from the list crashes
// the test instead of failing it.
const ParamInfo* find(const std::vector<ParamInfo>& params, std::uint32_t id) {
  for (const auto& p : params) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

TEST(Lv2Plugin, control_ports_and_patch_properties_are_the_parameters) {
  auto plugin = open_params();
  ASSERT_TRUE(plugin);
  // `auto` deduces a value here, so find() hands out pointers into this local copy, which outlives
  // every use below.
  const auto params = plugin->params();
  std::vector<std::uint32_t> ids;
  for (const auto& p : params) ids.push_back(p.id);
  // Audio, atom and the latency port (9) are not parameters, the enabled port (10) is
  // the bypass; the numeric patch properties follow, sorted by URI, the path property
  // is left out.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{2, 3, 4, 5, 6, 7, 8, 10, 13, kPatchIdBase,
                                             kPatchIdBase + 1}));
  // From the text cases in the next test, the gain range is linear over -60..12 dB (72 dB wide,
  // 0.5 reads -24 dB). A default of 60/72 is therefore 0 dB.
  const ParamInfo& gain = *find(params, 2);
  EXPECT_EQ(gain.name, "Gain");
  EXPECT_NEAR(gain.default_value, 60.0 / 72.0, 1e-9);
  // No step count means a continuous parameter.
  EXPECT_EQ(gain.steps, std::nullopt);
  EXPECT_TRUE(gain.automatable);
  EXPECT_FALSE(gain.hidden);
  // Steps are counted as positions minus one: three scale points give 2, a toggle gives 1, and the
  // integers 1..8 give 7.
  EXPECT_EQ(find(params, 3)->steps, 2u) << "three scale points";
  EXPECT_EQ(find(params, 6)->steps, 1u) << "a toggle";
  EXPECT_EQ(find(params, 7)->steps, 7u) << "integers 1 to 8";
  const ParamInfo& meter = *find(params, 8);
  EXPECT_TRUE(meter.hidden);
  EXPECT_FALSE(meter.automatable);
  // Port 13 is hidden only because of its notOnGUI property; the meter above is hidden as an
  // output.
  EXPECT_TRUE(find(params, 13)->hidden) << "notOnGUI";
  const ParamInfo& bypass = *find(params, 10);
  EXPECT_EQ(bypass.name, "Bypass");
  EXPECT_TRUE(bypass.bypass);
  EXPECT_TRUE(bypass.hidden);
  EXPECT_TRUE(bypass.automatable);
  EXPECT_EQ(bypass.steps, 1u);
  // The bypass is the inverse of the enabled port, so an enabled-by-default port gives a bypass
  // default of 0.
  EXPECT_EQ(bypass.default_value, 0.0) << "enabled by default";
  // Exactly one parameter carries the bypass flag.
  for (const auto& p : params) EXPECT_EQ(p.bypass, p.id == 10) << p.id;
  EXPECT_EQ(find(params, kPatchIdBase)->name, "Count");
  // Ten steps with a default of 0.3 match the next test, where 0.3 reads "3" on an integer range
  // of 0..10.
  EXPECT_EQ(find(params, kPatchIdBase)->steps, 10u);
  EXPECT_NEAR(find(params, kPatchIdBase)->default_value, 0.3, 1e-9);
  EXPECT_EQ(find(params, kPatchIdBase + 1)->name, "Depth");
}

TEST(Lv2Plugin, values_map_through_the_control_ranges_and_read_as_text) {
  auto plugin = open_params();
  ASSERT_TRUE(plugin);
  // Each case checks three things: the text format_value gives, that parsing the text returns the
  // normalized value within 1e-3, and that set_value then value() returns it within 1e-6. Port 7
  // traces as 4/7 of 7 steps above 1, giving 5.
  const struct {
    std::uint32_t id;
    double normalized;
    std::string text;
  } cases[] = {
      {2, 0.5, "-24.00 dB"},      {2, 1.0, "12.00 dB"},      {3, 0.0, "Soft"},
      {3, 0.5, "Medium"},         {3, 1.0, "Hard"},          {4, 0.5, "632.5 Hz"},
      {4, 0.0, "20.00 Hz"},       {5, 1.0, "24000 Hz"},      {5, 0.5, "12000 Hz"},
      {6, 0.0, "Off"},            {6, 1.0, "On"},            {7, 4.0 / 7, "5"},
      {kPatchIdBase, 0.3, "3"},   {kPatchIdBase + 1, 0.25, "0.25"}, {10, 1.0, "On"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(plugin->format_value(c.id, c.normalized), c.text);
    const auto parsed = plugin->parse_value(c.id, c.text);
    ASSERT_TRUE(parsed);
    // The tolerance is looser than the set/get check because the texts are rounded, for example to
    // two decimals.
    EXPECT_NEAR(*parsed, c.normalized, 1e-3);
    plugin->set_value(c.id, c.normalized);
    EXPECT_NEAR(plugin->value(c.id), c.normalized, 1e-6);
  }
  // Scale point labels in any case, numbers with or without their unit.
  EXPECT_EQ(plugin->parse_value(3, "hard"), 1.0);
  EXPECT_NEAR(*plugin->parse_value(2, "-24"), 0.5, 1e-9);
  // A number carrying the wrong unit is refused rather than read with its unit ignored.
  EXPECT_EQ(plugin->parse_value(2, "-24 Hz"), std::nullopt);
  EXPECT_EQ(plugin->parse_value(2, "loud"), std::nullopt);
  // Id 99 names no parameter, so parsing yields no value.
  EXPECT_EQ(plugin->parse_value(99, "1"), std::nullopt);
  // Out of range and unknown ids.
  plugin->set_value(2, 1.7);
  EXPECT_EQ(plugin->value(2), 1.0);
  // The meter is an output port, so writing to it is ignored and it keeps reading 0.
  plugin->set_value(8, 0.5);
  EXPECT_EQ(plugin->value(8), 0.0) << "a meter is read-only";
  EXPECT_EQ(plugin->value(9), 0.0) << "the latency port is no parameter";
  plugin->set_value(10, 1.0);
  // controls[10] holds the raw enabled port. A bypass of 1.0 stores 0.0f there, and a bypass of
  // 0.2 counts as not bypassed, storing 1.0f.
  EXPECT_EQ(plugin->instance()->controls[10].load(), 0.0f) << "bypassed: enabled 0";
  plugin->set_value(10, 0.2);
  EXPECT_EQ(plugin->instance()->controls[10].load(), 1.0f);
  // There are only two numeric patch properties, so kPatchIdBase + 2 is unknown and reads 0.
  EXPECT_EQ(plugin->value(kPatchIdBase + 2), 0.0);
}

TEST(Lv2Convert, the_mapping_rules) {
  ControlRange log;
  log.minimum = 10.0f;
  log.maximum = 1000.0f;
  log.logarithmic = true;
  // A logarithmic range maps halfway to the geometric mean: 10 * (1000/10)^0.5 = 100.
  EXPECT_NEAR(to_plain(log, 48000, 0.5), 100.0f, 1e-3);
  EXPECT_NEAR(to_normalized(log, 48000, 100.0f), 0.5, 1e-6);
  ControlRange rate;
  rate.maximum = 0.5f;
  rate.sample_rate = true;
  // A sample-rate range scales its bounds by the rate: 0.5 * 44100 = 22050. At 96000 the maximum
  // is 48000, so 24000 normalizes to 0.5.
  EXPECT_EQ(to_plain(rate, 44100, 1.0), 22050.0f);
  EXPECT_NEAR(to_normalized(rate, 96000, 24000.0f), 0.5, 1e-9);
  ControlRange points;
  points.enumeration = true;
  points.maximum = 10.0f;
  points.scale_points = {{0.0f, "A"}, {2.0f, "B"}, {10.0f, "C"}};
  // An enumeration snaps to the nearest scale point: 0.4 of 0..10 is 4, which is nearer 2 than 10.
  EXPECT_EQ(to_plain(points, 48000, 0.4), 2.0f);
  // The plain value 9 snaps to the point at 10, which is the top of the range.
  EXPECT_EQ(to_normalized(points, 48000, 9.0f), 1.0);
  EXPECT_EQ(value_text(points, 2.0f), "B");
  // A value that is not a scale point is printed as a number.
  EXPECT_EQ(value_text(points, 3.0f), "3");
  // NaN does not propagate. It lands on 0, the lowest point here.
  EXPECT_EQ(to_plain(points, 48000, std::nan("")), 0.0f);
}

TEST(Lv2Plugin, state_round_trips_into_another_instance_byte_for_byte) {
  auto first = open_params();
  auto second = open_params();
  ASSERT_TRUE(first && second);
  first->set_value(2, 0.25);
  first->set_value(3, 1.0);
  first->set_value(10, 1.0);  // bypassed
  const auto saved = first->save_state();
  ASSERT_TRUE(saved);
  const auto other = second->save_state();
  ASSERT_TRUE(other);
  // This guard keeps the final byte comparison from passing trivially if the two instances already
  // saved the same bytes.
  ASSERT_NE(*saved, *other) << "the instances differ before the load";

  const auto decoded = decode_state(*saved);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->uri, "urn:orvane:test:params");
  std::vector<std::string> keys;
  for (const auto& p : decoded->properties) keys.push_back(p.key);
  // The plug-in's state properties come back ordered by key URI.
  EXPECT_EQ(keys, (std::vector<std::string>{"urn:orvane:test#blob", "urn:orvane:test#serial",
                                            "urn:orvane:test#text", "urn:orvane:test#urid"}));
  EXPECT_EQ(decoded->controls.size(), 8u) << "the parameter inputs, the enabled port with them";
  // The enabled port is stored as its raw value, so a bypass of 1.0 appears as enabled 0.0.
  EXPECT_EQ(decoded->controls[6], (std::pair<std::string, float>{"enabled", 0.0f}))
      << "the port's own value";

  ASSERT_TRUE(second->load_state(*saved));
  EXPECT_EQ(second->value(2), 0.25);
  EXPECT_EQ(second->value(3), 1.0);
  EXPECT_EQ(second->value(10), 1.0);
  const auto again = second->save_state();
  ASSERT_TRUE(again);
  // Saving again after the load reproduces the identical bytes, including property order and
  // control values.
  EXPECT_EQ(*again, *saved);
}

TEST(Lv2Plugin, truncated_or_foreign_states_are_refused_and_change_nothing) {
  auto plugin = open_params();
  auto synth = Lv2Plugin::open(descriptor("urn:orvane:test:synth"));
  ASSERT_TRUE(plugin && synth);
  const auto saved = plugin->save_state();
  ASSERT_TRUE(saved);
  // The value changes after `saved` is taken, so `before` differs from it. The last check proves
  // that no refused load reverted the instance to `saved`.
  plugin->set_value(2, 0.75);
  const auto before = plugin->save_state();
  ASSERT_TRUE(before);
  // Every proper prefix, down to zero bytes, must be refused with the loading prefix on its error.
  for (std::size_t length = 0; length < saved->size(); ++length) {
    const auto result = plugin->load_state(std::span(saved->data(), length));
    ASSERT_FALSE(result) << "length " << length;
    EXPECT_TRUE(result.error().chain().starts_with("loading LV2 state: "));
  }
  auto trailing = *saved;
  trailing.push_back(0);
  EXPECT_EQ(plugin->load_state(trailing).error().chain(),
            "loading LV2 state: the LV2 state has trailing bytes");
  // A state saved by the "params" plug-in is refused by the synth, and the message names the URI
  // that owns the state.
  const auto foreign = (*synth)->load_state(*saved);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().chain(),
            "loading LV2 state: the state belongs to \"urn:orvane:test:params\"");
  EXPECT_EQ(plugin->save_state().value(), *before) << "no refused load changed the instance";
}

TEST(Lv2Plugin, refusals_name_what_is_wrong) {
  const auto requires_ = orvane::open(
      descriptor("urn:orvane:test:requires", bundle_path("orvane-requires")));
  ASSERT_FALSE(requires_);
  EXPECT_EQ(requires_.error().chain(),
            "opening urn:orvane:test:requires: the plug-in requires the LV2 feature "
            "urn:orvane:test#unobtainium, which this host does not offer");
  const auto unknown = orvane::open(descriptor("urn:orvane:test:nothing"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().chain(),
            "no LV2 plug-in \"urn:orvane:test:nothing\" in " + bundle_path("orvane-test"));
  auto synth = orvane::open(descriptor("urn:orvane:test:synth"));
  ASSERT_TRUE(synth);
  EXPECT_TRUE((*synth)->params().empty());
  EXPECT_FALSE((*synth)->has_editor());
  test::RecordingWindowHost windows;
  EXPECT_FALSE((*synth)->editor_available(windows));
  // The first processor is kept alive in `taken` while the second request is made.
  auto taken = (*synth)->processor(48000, 256);
  (void)taken;
  EXPECT_FALSE((*synth)->processor(48000, 256)) << "a processor can be taken once at most";
}

TEST(Lv2Editor, the_x11_ui_embeds_resizes_both_ways_and_reports_its_gestures) {
  const auto xvfb = test::Xvfb::start();
  if (!xvfb) GTEST_SKIP() << "no Xvfb";
  vst2::testing::RecordingNativeWindows windows;
  test::User view;
  ASSERT_TRUE(view.connected());
  auto plugin = open_params();
  ASSERT_TRUE(plugin);
  ASSERT_TRUE(plugin->has_editor());
  ASSERT_TRUE(plugin->editor_available(windows));
  ASSERT_TRUE(plugin->open_editor(windows));
  ASSERT_TRUE(plugin->editor_open());
  // Window 1 is the first native window the recorder handed out, the editor's parent.
  const auto window = windows.xid(1);
  ASSERT_TRUE(window);
  EXPECT_FALSE(view.children(*window).empty()) << "the UI is embedded in our window";

  // The first idle runs the UI's idle: it drags the gain to -6 dB.
  auto notices = plugin->idle(windows);
  const double gain = 54.0 / 72.0;
  // One drag becomes three notices: a gesture begin carrying the old value (60/72, 0 dB), the
  // change, and a gesture end. On the -60..12 dB range, 54/72 is -6 dB.
  EXPECT_EQ(notices, (std::vector<Notice>{Notice::param_changed(2, 60.0 / 72.0, true),
                                          Notice::param_changed(2, gain),
                                          Notice::param_changed(2, gain, false)}));
  EXPECT_EQ(plugin->value(2), gain);

  // A meter value reaches the UI, which echoes it on "trim".
  plugin->instance()->controls[8].store(0.75f);
  (void)plugin->idle(windows);
  EXPECT_EQ(plugin->value(13), 0.75);

  // The host's size reaches the UI (it echoes width / 1000 on "trim").
  EXPECT_EQ(plugin->editor_resized(500, 260), std::nullopt);
  EXPECT_NEAR(plugin->value(13), 0.5, 1e-6);

  plugin->close_editor(windows);
  EXPECT_FALSE(plugin->editor_open());
  // Closing the editor also releases the recorded native window.
  EXPECT_FALSE(windows.xid(1));
}

}  // namespace
}  // namespace orvane::lv2

namespace orvane::lv2 {
namespace {

using test::kSanitized;

TEST(Lv2Editor, a_debian_x11_ui_embeds_under_xvfb) {
  // Installed third-party plug-ins are not run under the sanitizers.
  if (kSanitized) GTEST_SKIP() << "third-party code under the sanitizers";
  const std::pair<std::string, std::string> candidates[] = {
      {"/usr/lib/lv2/ZamComp.lv2", "urn:zamaudio:ZamComp"},
      {"/usr/lib/lv2/lsp-plugins.lv2", "http://lsp-plug.in/plugins/lv2/comp_delay_mono"},
  };
  std::optional<PluginInfo> info;
  // The first candidate bundle found installed is used, and the rest are not tried.
  for (const auto& [bundle, uri] : candidates) {
    if (std::filesystem::is_directory(bundle)) {
      info = descriptor(uri, bundle);
      break;
    }
  }
  if (!info) GTEST_SKIP() << "no Debian LV2 plug-in with an X11 UI installed";
  const auto xvfb = test::Xvfb::start();
  if (!xvfb) GTEST_SKIP() << "no Xvfb";
  vst2::testing::RecordingNativeWindows windows;
  test::User view;
  ASSERT_TRUE(view.connected());
  auto plugin = Lv2Plugin::open(*info);
  ASSERT_TRUE(plugin) << plugin.error().chain();
  ASSERT_TRUE((*plugin)->editor_available(windows));
  ASSERT_TRUE((*plugin)->open_editor(windows));
  // Twenty idles about 16 ms apart give the UI roughly a third of a second to create and embed its
  // window before the check.
  for (int i = 0; i < 20; ++i) {
    (void)(*plugin)->idle(windows);
    ::usleep(16000);
  }
  const auto window = windows.xid(1);
  ASSERT_TRUE(window);
  EXPECT_FALSE(view.children(*window).empty()) << "the UI is embedded in our window";
  (*plugin)->close_editor(windows);
  EXPECT_FALSE((*plugin)->editor_open());
}

}  // namespace
}  // namespace orvane::lv2
