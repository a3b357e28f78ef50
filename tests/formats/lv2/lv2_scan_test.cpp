// Scanning LV2 bundles: descriptors from the bundle's data alone, and a clear refusal
// for bundles that are broken or point elsewhere.

#include <gtest/gtest.h>

#include <filesystem>

#include "formats/lv2/lv2.h"
#include "formats/lv2/lv2_support.h"
#include "formats/open.h"
#include "wire/lv2_folders.h"

namespace orvane::lv2 {
namespace {

namespace fs = std::filesystem;
using testing::bundle_path;
using testing::TempFolder;

// The two descriptors come back sorted by URI ("urn:orvane:test:params" before
// "urn:orvane:test:synth"). Each is compared whole with ==, so any field the scan fills beyond the
// ones set here makes the test fail.
TEST(Lv2Scan, a_bundle_gives_one_descriptor_per_plugin_in_uri_order) {
  const std::string bundle = bundle_path("orvane-test");
  const auto found = orvane::scan(bundle);
  ASSERT_TRUE(found) << found.error().chain();
  ASSERT_EQ(found->size(), 2u);

  PluginInfo params;
  params.plugin = PluginRef{Format::Lv2, bundle, "urn:orvane:test:params", "Test Params",
                            "Orvane Project", false};
  params.version = "1.0";
  params.category = "Fx|EQ";
  EXPECT_EQ((*found)[0], params);

  PluginInfo synth;
  synth.plugin = PluginRef{Format::Lv2, bundle, "urn:orvane:test:synth", "Test Synth",
                           "Orvane Tests", false};
  synth.instrument = true;
  synth.midi_input = true;
  synth.version = "2.3";
  synth.category = "Instrument|Synth";
  EXPECT_EQ((*found)[1], synth);
}

TEST(Lv2Scan, broken_and_hostile_bundles_fail_saying_why) {
  TempFolder temp;
  const std::string binary = bundle_path("orvane-test") + "/orvane_test.so";
  // One world reads every bundle, so each plug-in has a URI of its own.
  const auto manifest = [&](std::string uri, std::string where) {
    // Builds a minimal manifest that declares `uri` a plug-in whose binary is `where`, taken
    // relative to the bundle folder.
    return "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n<" + uri +
           "> a lv2:Plugin ; lv2:binary <" + where + "> .\n";
  };
  temp.write("bad.lv2/manifest.ttl", "this is not @prefix Turtle <<<");
  temp.write("empty.lv2/manifest.ttl", "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n");
  // "../elsewhere.so" resolves to the temporary root, outside outside.lv2. The file is written
  // there so that it exists, and the refusal must come from where it is, not from its absence.
  temp.write("outside.lv2/manifest.ttl", manifest("urn:orvane:outside", "../elsewhere.so"));
  temp.write("elsewhere.so", "not a binary");
  temp.write("missing.lv2/manifest.ttl", manifest("urn:orvane:missing", "gone.so"));
  temp.write("nomanifest.lv2/readme", "");
  temp.write("baddata.lv2/manifest.ttl",
             "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
             "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
             "<urn:orvane:baddata> a lv2:Plugin ; lv2:binary <b.so> ; rdfs:seeAlso <p.ttl> .\n");
  temp.write("baddata.lv2/p.ttl", "<urn:orvane:baddata> <broken");
  // A real binary is copied in, so baddata.lv2 can only fail on its broken p.ttl, not on a missing
  // binary.
  fs::copy_file(binary, temp.path() / "baddata.lv2/b.so");

  const std::string root = temp.path().string();
  // Each case pairs a bundle folder with a fragment the error chain must contain. absent.lv2 is
  // never written, so that case covers a missing folder.
  const struct {
    std::string bundle;
    std::string message;
  } cases[] = {
      {"bad.lv2", "manifest.ttl is not valid Turtle: line 1"},
      {"empty.lv2", "no LV2 plug-in in the bundle"},
      {"outside.lv2", "plug-in urn:orvane:outside: its binary lies outside the bundle: "},
      {"missing.lv2", "plug-in urn:orvane:missing: its binary is missing: "},
      {"nomanifest.lv2", "the bundle has no manifest.ttl"},
      {"baddata.lv2", "plug-in urn:orvane:baddata: p.ttl is not valid Turtle: line 1"},
      {"absent.lv2", "no LV2 bundle folder at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle);
    const std::string path = root + "/" + c.bundle;
    const auto found = orvane::scan(path);
    ASSERT_FALSE(found);
    // Every failure starts with this prefix, holding the full bundle path; the cause comes after
    // it somewhere in the chain.
    const std::string prefix = "reading LV2 bundle " + path + ": ";
    EXPECT_EQ(found.error().chain().substr(0, prefix.size()), prefix);
    EXPECT_NE(found.error().chain().find(c.message), std::string::npos) << found.error().chain();
  }
}

TEST(Lv2Folders, the_variable_replaces_the_usual_folders) {
  const char* old_path = std::getenv("LV2_PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("LV2_PATH", "/a:/b::/c", 1);
  EXPECT_EQ(lv2_folders(), (std::vector<std::string>{"/a", "/b", "/c"}));
  ::unsetenv("LV2_PATH");
  // With the variable unset, the list ends with /usr/lib/lv2 and then a /usr/lib/.../lv2 folder,
  // and it contains /usr/local/lib/lv2 somewhere.
  const auto usual = lv2_folders();
  ASSERT_GE(usual.size(), 3u);
  EXPECT_EQ(usual[usual.size() - 2], "/usr/lib/lv2");
  EXPECT_TRUE(usual.back().starts_with("/usr/lib/") && usual.back().ends_with("/lv2"));
  EXPECT_NE(std::find(usual.begin(), usual.end(), "/usr/local/lib/lv2"), usual.end());
  // The variable is restored only if it was set before; otherwise the unsetenv above leaves it
  // unset, as it was.
  if (old_path) ::setenv("LV2_PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace orvane::lv2
