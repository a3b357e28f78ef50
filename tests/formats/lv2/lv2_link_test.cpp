// LV2 through the real helper: scans in their own process, instances over the control
// link (ours and Debian's), and a plug-in that crashes taking only its own helper.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>

#include "formats/lv2/lv2_support.h"
#include "support/hosted.h"
#include "support/process.h"
#include "support/sanitizers.h"
#include "support/xvfb.h"
#include "wire/lv2_folders.h"

namespace orvane::lv2 {
namespace {

namespace fs = std::filesystem;
namespace request = bridge::request;
namespace response = bridge::response;
using test::scan_json;
using testing::bundle_path;
using testing::descriptor;

using test::kSanitized;

// DISPLAY is removed from the helper's environment, so the scan must work without a display.
TEST(Lv2Helper, scans_print_the_descriptors_or_why_not) {
  const auto found = test::run(test::host_binary(), {"--scan", bundle_path("orvane-test")},
                               {{"DISPLAY", std::nullopt}});
  EXPECT_EQ(found.exit_code, 0) << found.err;
  const std::string json = scan_json(found.out);
  EXPECT_TRUE(json.starts_with(R"({"Found":[{"plugin":{"format":"Lv2","path":")")) << json;
  EXPECT_NE(json.find(R"("id":"urn:orvane:test:params","name":"Test Params")"), std::string::npos);

  testing::TempFolder temp;
  // A manifest cut off after its prefix is not valid Turtle.
  temp.write("bad.lv2/manifest.ttl", "@prefix : <");
  const std::string bad = (temp.path() / "bad.lv2").string();
  const auto failed = test::run(test::host_binary(), {"--scan", bad});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_TRUE(scan_json(failed.out).starts_with(R"({"Failed":"reading LV2 bundle )" + bad +
                                                ": manifest.ttl is not valid Turtle: line 1"))
      << failed.out;
  // A failed scan reports only through its JSON answer and writes nothing to stderr.
  EXPECT_TRUE(failed.err.empty()) << failed.err;
}

class Lv2OverTheLink : public test::HostedTest {
 protected:
  void SetUp() override { start(app::WaitMode::Native, "lv2-link-test"); }

  // Opens `info` in `slot`, then checks that every input parameter's text parses back
  // to its value and that a state loaded into a second instance saves the same bytes.
  void round_trips(std::uint32_t slot, const PluginInfo& info) {
    SCOPED_TRACE(info.plugin.id);
    // Two instances of the same plug-in, in `slot` and `slot + 1`, so callers must leave both
    // slots free.
    const auto opened = ask<response::Opened>(slot, request::Open{info});
    ask<response::Opened>(slot + 1, request::Open{info});
    int checked = 0;
    for (const ParamInfo& param : opened.params) {
      // At most six visible, automatable parameters are checked.
      if (param.hidden || !param.automatable || checked == 6) continue;
      ++checked;
      // Stepped parameters take their top value of 1.0, others 0.3, so each lands on a value that
      // has a text.
      const double target = param.steps ? 1.0 : 0.3;
      ask<response::Ok>(slot, request::SetValue{param.id, target});
      const double value = ask<response::Value>(slot, request::Value{param.id}).value;
      const std::string text = ask<response::Text>(slot, request::FormatValue{param.id, value}).text;
      const auto parsed = ask<response::Parsed>(slot, request::ParseValue{param.id, text}).value;
      ASSERT_TRUE(parsed) << param.name << ": " << text;
      // Texts round to a few digits; they must read back to the same text.
      EXPECT_EQ(ask<response::Text>(slot, request::FormatValue{param.id, *parsed}).text, text)
          << param.name;
    }
    const auto saved = ask<response::State>(slot, request::SaveState{});
    ask<response::Ok>(slot + 1, request::LoadState{saved.state});
    // Loading the first instance's state into the second and saving it again must give the same
    // bytes.
    EXPECT_EQ(ask<response::State>(slot + 1, request::SaveState{}).state, saved.state);
    (void)ask<response::Idle>(slot, request::Idle{});
    ask<response::Ok>(slot, request::Close{});
    ask<response::Ok>(slot + 1, request::Close{});
  }
};

TEST_F(Lv2OverTheLink, our_plugin_serves_parameters_texts_and_state) {
  const auto opened =
      ask<response::Opened>(1, request::Open{descriptor("urn:orvane:test:params")});
  // The test plug-in has 11 parameters, the bypass included.
  EXPECT_EQ(opened.params.size(), 11u);  // the bypass among them
  EXPECT_TRUE(opened.has_editor);
  ask<response::Ok>(1, request::SetValue{3, 1.0});
  EXPECT_EQ(ask<response::Text>(1, request::FormatValue{3, 1.0}).text, "Hard");
  // Parsing "Medium" gives 0.5, the value between the texts for 0 and 1.
  EXPECT_EQ(ask<response::Parsed>(1, request::ParseValue{3, "Medium"}).value, 0.5);
  round_trips(2, descriptor("urn:orvane:test:params"));
  EXPECT_EQ(error_of(1, request::LoadState{{1, 2, 3}}),
            "loading LV2 state: not an LV2 state of this host");
  // Slot 4 lies outside the 2 and 3 that `round_trips` used, so the failed open uses a fresh slot.
  EXPECT_EQ(error_of(4, request::Open{descriptor("urn:orvane:test:requires",
                                                 bundle_path("orvane-requires"))}),
            "opening urn:orvane:test:requires: the plug-in requires the LV2 feature "
            "urn:orvane:test#unobtainium, which this host does not offer");
}

TEST_F(Lv2OverTheLink, a_plugin_that_crashes_in_instantiate_takes_only_its_helper) {
  const auto answer = hosted_->helper->request(
      1, request::Open{descriptor("urn:orvane:test:crash", bundle_path("orvane-crash"))});
  // The helper crashes while instantiating the plug-in, so the request gets no answer.
  EXPECT_FALSE(answer) << "the helper died instead of answering";
  ended_ = true;
  // The helper must exit within 10 s, and with a nonzero status.
  const auto status = hosted_->helper->wait_exit(std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
}

// ---- Debian's LV2 plug-ins (scripts/packages.d/lv2.test.txt) ----

// The bundles a package installed, found through dpkg's file list.
std::vector<std::string> bundles_of(const std::string& package) {
  const auto listed = test::run("/usr/bin/dpkg", {"-L", package});
  std::set<std::string> bundles;
  // A package that dpkg does not list gives no bundles, so the test skips it.
  if (listed.exit_code != 0) return {};
  std::size_t at = 0;
  while (at < listed.out.size()) {
    // The last line may have no newline: `find` returns npos, `substr` takes the rest, and `at`
    // jumps to the end.
    const std::size_t end = listed.out.find('\n', at);
    const std::string line = listed.out.substr(at, end - at);
    at = end == std::string::npos ? listed.out.size() : end + 1;
    if (line.ends_with("/manifest.ttl")) {
      const std::string bundle = fs::path(line).parent_path().string();
      const std::string name = fs::path(bundle).filename().string();
      const auto& vocabularies = lv2_vocabulary_bundles();
      // Bundles named in `lv2_vocabulary_bundles()` are left out, and the set removes duplicates
      // and sorts what remains.
      if (std::find(vocabularies.begin(), vocabularies.end(), name) == vocabularies.end()) bundles.insert(bundle);
    }
  }
  return {bundles.begin(), bundles.end()};
}

class Lv2Debian : public ::testing::TestWithParam<std::string> {};

TEST_P(Lv2Debian, every_bundle_of_the_package_scans_in_its_own_helper) {
  if (kSanitized) GTEST_SKIP() << "third-party code under the sanitizers";
  const auto bundles = bundles_of(GetParam());
  if (bundles.empty()) GTEST_SKIP() << GetParam() << " is not installed";
  std::size_t plugins = 0;
  for (const std::string& bundle : bundles) {
    SCOPED_TRACE(bundle);
    const auto out = test::run(test::host_binary(), {"--scan", bundle}, {{"DISPLAY", std::nullopt}});
    ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
    const std::string json = scan_json(out.out);
    ASSERT_TRUE(json.starts_with(R"({"Found":[{"plugin":{"format":"Lv2","path":")" + bundle))
        << json;
    // Counts the plug-ins in the scan by the occurrences of the Lv2 format key in its JSON.
    for (std::size_t at = json.find("\"format\":\"Lv2\""); at != std::string::npos;
         at = json.find("\"format\":\"Lv2\"", at + 1)) {
      ++plugins;
    }
    EXPECT_EQ(json.find(R"("name":"")"), std::string::npos) << "every plug-in has a name";
    EXPECT_EQ(json.find(R"("id":"")"), std::string::npos);
  }
  std::cout << "  " << GetParam() << ": " << bundles.size() << " bundles, " << plugins
            << " plug-ins\n";
}

INSTANTIATE_TEST_SUITE_P(Packages, Lv2Debian,
                         ::testing::Values("mda-lv2", "x42-plugins", "lsp-plugins-lv2",
                                           "zam-plugins", "swh-lv2"),
                         [](const auto& info) {
                           // Test names may not contain '-', so "mda-lv2" becomes "mda_lv2".
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// The first plug-in a scan of `bundle` finds, or nothing when it is not installed.
std::optional<PluginInfo> first_plugin(const std::string& bundle, const std::string& uri) {
  // Only the bundle folder's existence is checked; the descriptor is built for `uri` without
  // scanning.
  if (!fs::is_directory(bundle)) return std::nullopt;
  PluginInfo info = descriptor(uri, bundle);
  return info;
}

TEST_F(Lv2OverTheLink, debian_plugins_of_four_packages_round_trip_values_texts_and_state) {
  if (kSanitized) GTEST_SKIP() << "third-party code under the sanitizers";
  const std::pair<std::string, std::string> picks[] = {
      {"/usr/lib/lv2/mda.lv2", "http://drobilla.net/plugins/mda/Combo"},
      {"/usr/lib/lv2/amp-swh.lv2", "http://plugin.org.uk/swh-plugins/amp"},
      {"/usr/lib/lv2/ZamComp.lv2", "urn:zamaudio:ZamComp"},
      {"/usr/lib/lv2/fil4.lv2", "http://gareus.org/oss/lv2/fil4#mono"},
      {"/usr/lib/lv2/lsp-plugins.lv2", "http://lsp-plug.in/plugins/lv2/comp_delay_mono"},
  };
  // Each round trip takes two slots, so slots step by 2 from 10, clear of the slots used by the
  // other tests.
  std::uint32_t slot = 10;
  int opened = 0;
  for (const auto& [bundle, uri] : picks) {
    const auto info = first_plugin(bundle, uri);
    if (!info) continue;
    round_trips(slot, *info);
    slot += 2;
    ++opened;
  }
  if (opened == 0) GTEST_SKIP() << "no Debian LV2 plug-ins installed";
  // Five picks are tried and at least four must open; an absent bundle is skipped, not failed.
  EXPECT_GE(opened, 4) << "plug-ins of at least four packages";
}

}  // namespace
}  // namespace orvane::lv2
