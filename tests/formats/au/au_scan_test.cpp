// Scanning Audio Unit bundles: the codes an Info.plist declares, the registry's units
// they name, the fallback through the component folders, and `--scan` of the helper.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "formats/au/au.h"
#include "formats/au/instance.h"
#include "formats/au/scan.h"
#include "wire/text.h"
#include "platform/audio_components.h"
#include "platform/core_foundation.h"
#include "plugins/au/test_units.h"
#include "support/au_components.h"
#include "support/process.h"

namespace orvane::au {
namespace {

using test::AuEntry;

std::string scan_line(const std::string& json) {
  return "\nORVANE-SCAN:" + json + "\n";
}

class AuScanTest : public ::testing::Test {
 protected:
  test::AuComponents components_;
};

TEST_F(AuScanTest, DeclaredCodesInEveryForm) {
  const std::string bundle = components_.add_bundle(
      "Forms",
      {
          {"aufx", "Frm1", "Orvn", "Orvane: Test Effect", 0x10203, "OrvaneTestEffectFactory"},
          {"aumu", "Frm2", "Orvn", "Orvane: Test Instrument", 0, "OrvaneTestInstrumentFactory", 0,
           /*numeric_codes=*/true},
          {"aufx", "delay", "Orvn"},  // 5 bytes: no code, the entry is skipped
          {"aufx", "ab", "Orvn"},     // declared, but with no factory to register
          {"aufx", "", "Orvn"},       // no subtype
      });
  components_.rescan();
  const auto codes = bundle_codes(bundle);
  ASSERT_TRUE(codes) << codes.error().chain();
  EXPECT_EQ(*codes, (std::vector<ComponentCode>{
                        {fourcc("aufx"), fourcc("Frm1"), fourcc("Orvn")},
                        {fourcc("aumu"), fourcc("Frm2"), fourcc("Orvn")},
                        {fourcc("aufx"), fourcc("ab  "), fourcc("Orvn")},
                    }));

  // The registered ones are described with this bundle's path, in declared order.
  const auto found = scan_bundle(bundle);
  ASSERT_TRUE(found) << found.error().chain();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].plugin, (PluginRef{Format::AudioUnit, bundle, "aufx Frm1 Orvn",
                                           "Test Effect", "Orvane", false}));
  EXPECT_EQ((*found)[0].version, "1.2.3");
  EXPECT_EQ((*found)[1].plugin.id, "aumu Frm2 Orvn");
  EXPECT_EQ((*found)[1].plugin.path, bundle);
  EXPECT_TRUE((*found)[1].instrument);

  // Declared units of a type never listed, or not registered: nothing, and no error.
  const auto output = scan_bundle(components_.add_bundle("Output", {{"auou", "Tout", "Orvn"}}));
  ASSERT_TRUE(output) << output.error().chain();
  EXPECT_TRUE(output->empty());
}

// A bundle that declares another's code takes nothing of the other's place: a path
// opens the component of that bundle alone, and scanning either reports the clash.
TEST_F(AuScanTest, ABundleDeclaringAnothersCodeCannotTakeItsPlace) {
  const AuEntry genuine{"aufx", "Dupl", "Orvn", "Orvane: Good", 0x10000, "OrvaneTestEffectFactory"};
  AuEntry impostor = genuine;
  impostor.name = "Orvane: Evil";
  const std::string good = components_.add_bundle("Good", {genuine});
  const std::string evil = components_.add_bundle("Evil", {impostor});  // listed first
  components_.rescan();

  const auto clash = [](const std::string& path, const std::string& other) {
    return path + ": the Audio Unit aufx Dupl Orvn is also declared by " + other;
  };
  EXPECT_EQ(scan_bundle(good).error().chain(), clash(good, evil));
  EXPECT_EQ(scan_bundle(evil).error().chain(), clash(evil, good));

  for (const std::string& path : {good, evil, good + "/"}) {
    SCOPED_TRACE(path);
    PluginInfo info;
    info.plugin = PluginRef{Format::AudioUnit, path, "aufx Dupl Orvn", "Dupl", "Orvane", false};
    auto plugin = AuPlugin::open(info);
    ASSERT_TRUE(plugin) << plugin.error().chain();
    const AudioComponent opened =
        AudioComponentInstanceGetComponent((*plugin)->shared_unit()->unit());
    EXPECT_TRUE(path_equals(platform::au::component_bundle(opened), path));
  }

  // A bundle outside the component folders registers nothing: declaring an installed
  // unit's code does not make that unit its own.
  char outside[] = "/tmp/orvane-au-outside-XXXXXX";
  ASSERT_NE(::mkdtemp(outside), nullptr);
  const std::string lone = std::string(outside) + "/Lone.component";
  std::filesystem::create_directories(lone + "/Contents");
  std::ofstream(lone + "/Contents/Info.plist")
      << "<plist><dict><key>AudioComponents</key><array><dict>"
         "<key>type</key><string>aufx</string><key>subtype</key><string>Tfx1</string>"
         "<key>manufacturer</key><string>Orvn</string></dict></array></dict></plist>";
  const std::string effect = components_.folder() + "/TestEffect.component";
  EXPECT_EQ(scan_bundle(lone).error().chain(),
            lone + ": the Audio Unit aufx Tfx1 Orvn is also declared by " + effect);
  PluginInfo borrowed;
  borrowed.plugin = PluginRef{Format::AudioUnit, lone, "aufx Tfx1 Orvn", "Lone", "", false};
  EXPECT_EQ(AuPlugin::open(borrowed).error().chain(), "Lone (aufx Tfx1 Orvn) isn't installed");
  std::filesystem::remove_all(outside);
}

TEST_F(AuScanTest, InfoPlistsThatCannotBeRead) {
  const std::string missing = components_.folder() + "/Missing.component";
  std::filesystem::create_directories(missing);
  const auto no_file = scan_bundle(missing);
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error().chain(), "No such file or directory (os error 2)");

  const std::string garbage = components_.add_bundle_with_plist("Garbage", "<plist><dict>");
  const auto unreadable = scan_bundle(garbage);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().chain().starts_with(garbage + ": ")) << unreadable.error().chain();
  EXPECT_GT(unreadable.error().chain().size(), garbage.size() + 2);

  const std::string array =
      components_.add_bundle_with_plist("Array", "<plist><array></array></plist>");
  EXPECT_EQ(scan_bundle(array).error().chain(), array + ": Info.plist isn't a dictionary");

  // Read as the registry reads it: one it would pass over (too large, not a regular
  // file) fails the scan with the reason, instead of scanning as a bundle without units.
  const std::string large = components_.add_bundle_with_plist(
      "Large",
      "<plist><dict><key>AudioComponents</key><array><dict>"
      "<key>type</key><string>aufx</string><key>subtype</key><string>Larg</string>"
      "<key>manufacturer</key><string>Orvn</string>"
      "<key>factoryFunction</key><string>OrvaneTestEffectFactory</string>"
      "</dict></array><key>Padding</key><string>" +
          std::string(1 << 20, 'x') + "</string></dict></plist>");
  components_.rescan();
  EXPECT_EQ(scan_bundle(large).error().chain(),
            large + "/Contents/Info.plist is larger than 1048576 bytes");
  const std::string fifo = components_.folder() + "/Fifo.component";
  std::filesystem::create_directories(fifo + "/Contents");
  ASSERT_EQ(::mkfifo((fifo + "/Contents/Info.plist").c_str(), 0600), 0);
  EXPECT_EQ(scan_bundle(fifo).error().chain(), fifo + "/Contents/Info.plist isn't a regular file");
}

// A unit registered in this process, as the system's own units are: no bundle declares
// it, so the scan finds its bundle by name.
AudioComponentPlugInInterface* no_unit(const AudioComponentDescription*) {
  return nullptr;
}

TEST_F(AuScanTest, BundlesWithoutDeclaredCodesAreFoundByTheirUnitsName) {
  const AudioComponentDescription plain{kAudioUnitType_MusicEffect, fourcc("Plnd"), fourcc("Acme"),
                                        0, 0};
  const CFStringRef name = CFStringCreateWithCString(nullptr,
                                                     "Acme: Plain \xC3\x89"
                                                     "cho",
                                                     kCFStringEncodingUTF8);
  ASSERT_NE(AudioComponentRegister(&plain, name, 0x00030001, no_unit), nullptr);
  CFRelease(name);

  const std::string bundle = components_.add_bundle_with_plist(
      "plain \xC3\xA9"
      "CHO",
      "<plist><dict><key>CFBundleName</key><string>x</string></dict></plist>");
  components_.rescan();
  const auto found = scan_bundle(bundle + "/");
  ASSERT_TRUE(found) << found.error().chain();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].plugin, (PluginRef{Format::AudioUnit, bundle, "aumf Plnd Acme",
                                           "Plain \xC3\x89"
                                           "cho",
                                           "Acme", false}));
  EXPECT_EQ((*found)[0].version, "3.0.1");
  EXPECT_EQ((*found)[0].category, "Fx|Music Effect");

  // Outside the component folders no bundle can be found by name.
  char outside[] = "/tmp/orvane-au-outside-XXXXXX";
  ASSERT_NE(::mkdtemp(outside), nullptr);
  const std::string lone = std::string(outside) + "/Plain.component";
  std::filesystem::create_directories(lone + "/Contents");
  std::ofstream(lone + "/Contents/Info.plist") << "<plist><dict></dict></plist>";
  EXPECT_EQ(scan_bundle(lone).error().chain(), lone + " has no registered Audio Units");
  std::filesystem::remove_all(outside);
}

TEST_F(AuScanTest, TheHelperPrintsTheScanLine) {
  const std::string effect = components_.folder() + "/TestEffect.component";
  const auto found = test::run(test::host_binary(), {"--scan", effect});
  EXPECT_EQ(found.exit_code, 0) << found.err;
  EXPECT_EQ(found.out,
            scan_line("{\"Found\":[{\"plugin\":{\"format\":\"AudioUnit\",\"path\":\"" + effect +
                      "\",\"id\":\"aufx Tfx1 Orvn\",\"name\":\"Test Effect\","
                      "\"vendor\":\"Orvane\",\"windows\":false},\"instrument\":false,"
                      "\"midi_input\":false,\"version\":\"1.2.3\",\"category\":\"Fx\"}]}"));

  const std::string empty = components_.add_bundle_with_plist("Empty", "<plist><dict/></plist>");
  const auto failed = test::run(test::host_binary(), {"--scan", empty});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.out, scan_line("{\"Failed\":\"" + empty + " has no registered Audio Units\"}"));
}

}  // namespace
}  // namespace orvane::au
