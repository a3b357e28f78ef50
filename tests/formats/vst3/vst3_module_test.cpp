// Loading VST3 bundles and scanning them: moduleinfo.json first, the factory when the
// description is missing or useless, one load per bundle while anyone uses it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "formats/vst3/util.h"
#include "formats/vst3/vst3_support.h"

namespace orvane::vst3::testing {
namespace {

// 32 hex digits are accepted in either case, with white space around them trimmed; 31 or 33
// digits, a non-hex letter, an empty string or a space inside are refused.
TEST(Vst3Util, class_ids_read_in_either_case_with_white_space_and_nothing_else) {
  const std::string upper = "4F52564F55525301436F6D7000000001";
  const auto cid = hex_to_cid(upper);
  ASSERT_TRUE(cid);
  // cid_to_hex writes upper case, so the upper-case input comes back unchanged.
  EXPECT_EQ(cid_to_hex(cid->bytes), upper);
  EXPECT_EQ(hex_to_cid(" \t4f52564f55525301436f6d7000000001\n"), cid);
  for (std::string_view bad :
       {"4F52564F55525301436F6D700000000", "4F52564F55525301436F6D70000000011",
        "4F52564F55525301436F6D700000000G", "", "4F52564F 55525301436F6D7000000001"}) {
    EXPECT_FALSE(hex_to_cid(bad)) << bad;
  }
  // other_byte_order reverses the first four bytes, then the next two and the next two, and leaves
  // the last eight: 4F52564F becomes 4F56524F, 5552 becomes 5255, 5301 becomes 0153.
  EXPECT_EQ(cid_to_hex(other_byte_order(*cid).bytes), "4F56524F52550153436F6D7000000001");
}

TEST(Vst3Util, fixed_size_texts_stop_at_their_capacity_and_replace_bad_sequences) {
  const char c8[4] = {'a', 'b', 'c', 'd'};
  // from_c8 stops at the given count even without a zero: 3 of the 4 chars give "abc".
  EXPECT_EQ(from_c8(c8, 3), "abc");
  // The invalid byte 0xFF becomes U+FFFD, written as EF BF BD.
  EXPECT_EQ(from_c8("x\xFFy", 8), "x\xEF\xBF\xBDy");
  const char16_t c16[] = {u'h', 0xD800, u'i', 0xD83D, 0xDE00, 0, u'z'};
  // The lone 0xD800 before 'i' becomes U+FFFD, the pair 0xD83D 0xDE00 becomes one four-byte
  // character, and conversion stops at the zero before 'z' though the count is 7.
  EXPECT_EQ(from_c16(c16, 7), "h\xEF\xBF\xBDi\xF0\x9F\x98\x80");
  EXPECT_EQ(from_c16(c16, 1), "h");
  // to_c16 always appends a zero, so the empty string becomes a single zero unit.
  EXPECT_EQ(to_c16(""), std::u16string(1, u'\0'));
  EXPECT_EQ(to_c16("\xC3\xA9\xF0\x9F\x98\x80"), (std::u16string{0xE9, 0xD83D, 0xDE00, 0}));
}

TEST(Vst3Scan, reads_moduleinfo_without_loading_the_executable) {
  Probe* probe = fresh_probe("OrvaneSplit");
  ASSERT_NE(probe, nullptr);
  const int entries = probe->module_entries;
  const auto found = scan(bundle_path("OrvaneSplit"));
  ASSERT_TRUE(found) << found.error().chain();
  ASSERT_EQ(found->size(), 1u);
  const PluginInfo& info = found->front();
  EXPECT_EQ(info.plugin.format, Format::Vst3);
  EXPECT_EQ(info.plugin.path, bundle_path("OrvaneSplit"));
  EXPECT_EQ(info.plugin.id, "4f52564f55525301436f6d7000000001");
  EXPECT_EQ(info.plugin.name, "Orvane Split (described)");
  EXPECT_EQ(info.plugin.vendor, "Orvane Tests, Split");
  EXPECT_EQ(info.version, "1.5.0");
  EXPECT_EQ(info.category, "Fx|Delay");
  EXPECT_FALSE(info.instrument);
  EXPECT_FALSE(info.midi_input);
  // module_entries is unchanged by the scan, so reading moduleinfo.json did not enter the module.
  EXPECT_EQ(probe->module_entries, entries);
}

TEST(Vst3Scan, asks_the_richest_factory_interface_when_moduleinfo_has_no_audio_class) {
  struct Case {
    std::string bundle;
    std::string id, name, version, category;
    bool instrument;
  };
  const Case cases[] = {
      // A unicode factory; the class vendor is empty, so the factory's stands in.
      {"OrvaneSingle", "4F52564F55525303436F6D7000000001", "Orvane Single", "2.0.0 wide",
       "Instrument|Synth", true},
      // Only IPluginFactory: no version, no category.
      {"OrvaneBasic", "4F52564F55525304436F6D7000000001", "Orvane Basic", "", "", false},
      {"OrvaneFailing", "4F52564F55525305436F6D7000000001", "Orvane Failing", "2.0.0 wide", "Fx",
       false},
  };
  for (const Case& c : cases) {
    const auto found = scan(bundle_path(c.bundle));
    ASSERT_TRUE(found) << found.error().chain();
    ASSERT_EQ(found->size(), 1u) << c.bundle;
    const PluginInfo& info = found->front();
    EXPECT_EQ(info.plugin.id, c.id);
    EXPECT_EQ(info.plugin.name, c.name);
    EXPECT_EQ(info.plugin.vendor, "Orvane Tests") << c.bundle;
    EXPECT_EQ(info.version, c.version) << c.bundle;
    EXPECT_EQ(info.category, c.category) << c.bundle;
    EXPECT_EQ(info.instrument, c.instrument) << c.bundle;
    // The expected midi_input is the same as instrument in every case here.
    EXPECT_EQ(info.midi_input, c.instrument) << c.bundle;
  }
}

// A factory claiming 2^31 - 1 classes, each of them an audio class: only the first
// kMaxFactoryClasses are asked for and listed.
TEST(Vst3Scan, reads_a_bounded_number_of_classes_from_a_factory) {
  Probe* probe = fresh_probe("OrvaneBasic");
  ASSERT_NE(probe, nullptr);
  // The factory claims INT32_MAX classes, far more than kMaxFactoryClasses.
  probe->claimed_classes = std::numeric_limits<std::int32_t>::max();
  const auto found = scan(bundle_path("OrvaneBasic"));
  // class_infos_read is copied out before fresh_probe runs again for the same bundle.
  const std::int32_t read = probe->class_infos_read;
  fresh_probe("OrvaneBasic");
  ASSERT_TRUE(found) << found.error().chain();
  EXPECT_EQ(found->size(), static_cast<std::size_t>(kMaxFactoryClasses));
  EXPECT_EQ(read, kMaxFactoryClasses);
}

// A private bundle around a test plug-in's executable, with a moduleinfo.json of our
// choosing.
class TempBundle {
 public:
  TempBundle(const std::string& plugin, const std::string& moduleinfo) {
    // The process id and a per-process counter keep each bundle's root apart from other instances
    // and other runs.
    root_ = std::filesystem::temp_directory_path() /
            ("orvane-vst3-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    path_ = (root_ / (plugin + ".vst3")).string();
    std::filesystem::create_directories(path_ + "/Contents/x86_64-linux");
    std::filesystem::create_directories(path_ + "/Contents/Resources");
    // Only the executable is a symlink to the real bundle's; moduleinfo.json is written fresh so
    // each case controls its own text.
    std::filesystem::create_symlink(
        bundle_path(plugin) + "/Contents/x86_64-linux/" + plugin + ".so",
        path_ + "/Contents/x86_64-linux/" + plugin + ".so");
    std::ofstream(path_ + "/Contents/Resources/moduleinfo.json") << moduleinfo;
  }
  // Removes the whole root, link and moduleinfo.json included.
  ~TempBundle() { std::filesystem::remove_all(root_); }
  const std::string& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path root_;
  std::string path_;
};

TEST(Vst3Scan, falls_back_to_the_factory_when_moduleinfo_is_unusable) {
  const std::string good_class =
      R"({"CID": "00000000000000000000000000000001", "Category": "Audio Module Class", "Name": "From file"})";
  // Each text is unusable: broken JSON, a 31-digit CID, a 33-digit CID, a good class beside one
  // with a bad CID, no classes, and leading bytes FF FE.
  const std::string texts[] = {
      "{ not json",
      R"({"Classes": [{"CID": "0000000000000000000000000000001", "Category": "Audio Module Class"}]})",
      R"({"Classes": [{"CID": "000000000000000000000000000000001", "Category": "Audio Module Class"}]})",
      R"({"Classes": [)" + good_class + R"(, {"CID": "xyz", "Category": "Audio Module Class"}]})",
      R"({"Classes": []})",
      "\xFF\xFE{}",
  };
  for (const std::string& text : texts) {
    TempBundle bundle("OrvaneSingle", text);
    const auto found = scan(bundle.path());
    ASSERT_TRUE(found) << found.error().chain();
    ASSERT_EQ(found->size(), 1u) << text;
    // Every unusable file falls back to the factory, whose class name is "Orvane Single".
    EXPECT_EQ(found->front().plugin.name, "Orvane Single") << text;
    EXPECT_EQ(found->front().plugin.path, bundle.path());
  }
  // Trailing commas are accepted, so this file is used and its name "From file" wins over the
  // factory's.
  TempBundle described("OrvaneSingle", "{\"Classes\": [" + good_class + ",],}");
  const auto found = scan(described.path());
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().plugin.name, "From file");
}

TEST(Vst3Scan, reports_bundles_that_cannot_load) {
  const auto missing = scan("/nonexistent/Nothing.vst3");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), "/nonexistent/Nothing.vst3 isn't a bundle");
  // The 13 characters include an embedded zero, which makes the path itself invalid.
  const auto nul = scan(std::string_view("/tmp/a\0b.vst3", 13));
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().chain().starts_with("bad bundle path /tmp/a")) << nul.error().chain();

  const std::filesystem::path empty = std::filesystem::temp_directory_path() /
                                      ("orvane-vst3-empty-" + std::to_string(::getpid()) + ".vst3");
  std::filesystem::create_directories(empty);
  // An empty .vst3 directory counts as a bundle but has no executable to load.
  const auto no_binary = scan(empty.string());
  std::filesystem::remove_all(empty);
  ASSERT_FALSE(no_binary);
  EXPECT_TRUE(no_binary.error().chain().starts_with("couldn't load " + empty.string()))
      << no_binary.error().chain();
}

TEST(Vst3Module, one_load_per_bundle_while_used_and_a_fresh_entry_after_the_last_release) {
  Probe* probe = fresh_probe("OrvaneSplit");
  ASSERT_NE(probe, nullptr);
  bury();
  const int entries = probe->module_entries;
  const int exits = probe->module_exits;
  {
    auto first = Module::get(bundle_path("OrvaneSplit"));
    ASSERT_TRUE(first) << first.error().chain();
    // The trailing slash names the same bundle, so both calls share one loaded module and one
    // module entry.
    auto second = Module::get(bundle_path("OrvaneSplit") + "/");
    ASSERT_TRUE(second);
    EXPECT_EQ(first->get(), second->get());
    EXPECT_EQ(probe->module_entries, entries + 1);
    EXPECT_EQ(probe->module_exits, exits);
  }
  // Leaving the scope releases both users, which runs the module's exit once.
  EXPECT_EQ(probe->module_exits, exits + 1);
  auto again = Module::get(bundle_path("OrvaneSplit"));
  ASSERT_TRUE(again);
  // A load after the last release enters the module again.
  EXPECT_EQ(probe->module_entries, entries + 2);
}

TEST(Vst3Module, a_bundle_without_module_entry_still_gets_its_exit) {
  Probe* probe = fresh_probe("OrvaneBasic");
  ASSERT_NE(probe, nullptr);
  const int exits = probe->module_exits;
  {
    auto module = Module::get(bundle_path("OrvaneBasic"));
    ASSERT_TRUE(module) << module.error().chain();
  }
  // OrvaneBasic has no module entry, yet releasing the module still calls its exit.
  EXPECT_EQ(probe->module_entries, 0);
  EXPECT_EQ(probe->module_exits, exits + 1);
}

}  // namespace
}  // namespace orvane::vst3::testing
