// Loading CLAP libraries and scanning them, in process and through the executable.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "formats/clap/clap.h"
#include "formats/clap/instance.h"
#include "formats/clap/library.h"
#include "formats/clap/tests_support.h"

namespace orvane::clap {
namespace {

namespace fs = std::filesystem;
using testing::is_loaded;
using testing::plugin_path;

// Collects plug-in ids in scan order, so a whole result can be compared in one expectation.
std::vector<std::string> ids(const std::vector<PluginInfo>& infos) {
  std::vector<std::string> out;
  for (const auto& info : infos) out.push_back(info.plugin.id);
  return out;
}

// A fresh directory under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "orvane-clap-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, and since C++17 string::data() is writable.
    path_ = ::mkdtemp(pattern.data());
  }
  // Removes the directory and everything the test put in it.
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The "multi" library has null descriptor slots between its plug-ins. Only the three real
// descriptors are listed, in index order.
TEST(ClapScan, lists_every_descriptor_and_skips_null_indexes) {
  const std::string path = plugin_path("multi");
  const auto found = scan(path);
  ASSERT_TRUE(found) << found.error().chain();
  ASSERT_EQ(ids(*found),
            (std::vector<std::string>{"org.orvane.test.effect", "org.orvane.test.synth",
                                      "org.orvane.test.bare"}));
  const PluginInfo& effect = (*found)[0];
  EXPECT_EQ(effect.plugin.format, Format::Clap);
  EXPECT_EQ(effect.plugin.path, path);
  EXPECT_EQ(effect.plugin.name, "Test Effect");
  EXPECT_EQ(effect.plugin.vendor, "Orvane Tests");
  EXPECT_EQ(effect.version, "1.0.0");
  // Features are joined with '|' in the order the descriptor lists them.
  EXPECT_EQ(effect.category, "audio-effect|note-effect");
  EXPECT_FALSE(effect.instrument);
  EXPECT_TRUE(effect.midi_input);
  EXPECT_FALSE(effect.plugin.windows);

  const PluginInfo& synth = (*found)[1];
  // An invalid byte in the vendor string becomes U+FFFD. A missing version becomes an empty
  // string.
  EXPECT_EQ(synth.plugin.vendor, "Bad \xEF\xBF\xBD Vendor");
  EXPECT_EQ(synth.version, "");
  EXPECT_EQ(synth.category, "instrument|synthesizer|stereo");
  EXPECT_TRUE(synth.instrument);
  EXPECT_TRUE(synth.midi_input);

  const PluginInfo& bare = (*found)[2];
  EXPECT_EQ(bare.plugin.name, "");
  EXPECT_EQ(bare.category, "");
  EXPECT_FALSE(bare.midi_input);

  // The scan drops its reference to the library, and that was the last one, so the library is
  // unloaded.
  EXPECT_FALSE(is_loaded(path)) << "the scan's reference was the last one";
}

TEST(ClapScan, each_broken_library_gives_its_message_and_is_unloaded) {
  TempDir dir;
  const std::string text_file = (dir.path() / "text.clap").string();
  std::ofstream(text_file) << "not a shared object";
  struct Case {
    std::string path;
    std::string message;  // the whole chain, or its start when `prefix`
    bool prefix = false;
  };
  // Prefix cases end in text from the dynamic loader, so only the start is fixed. The failures
  // from the plug-in itself have exact messages.
  const std::vector<Case> cases = {
      {plugin_path("init_fails"), "the plug-in failed to initialize"},
      {plugin_path("version0"),
       "unsupported CLAP version clap_version { major: 0, minor: 9, revision: 0 }"},
      {plugin_path("no_factory"), "no plug-in factory"},
      {plugin_path("null_entry"), "null clap_entry"},
      {plugin_path("no_entry"), "no clap_entry: " + plugin_path("no_entry") + ": undefined symbol",
       true},
      {text_file, "loading " + text_file + ": " + text_file + ": ", true},
      {(dir.path() / "missing.clap").string(), "loading " + (dir.path() / "missing.clap").string(),
       true},
      {plugin_path("multi") + std::string("\0x", 2),
       "nul byte found in provided data at position: " +
           std::to_string(plugin_path("multi").size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto found = scan(c.path);
    ASSERT_FALSE(found);
    if (c.prefix) {
      EXPECT_TRUE(found.error().chain().starts_with(c.message)) << found.error().chain();
    } else {
      EXPECT_EQ(found.error().chain(), c.message);
    }
    // No failure may leave the library loaded.
    EXPECT_FALSE(is_loaded(c.path.c_str()));
  }
}

TEST(ClapLibrary, is_loaded_once_per_path_while_held_and_unloaded_after) {
  const std::string path = plugin_path("full");
  PluginInfo info;
  info.plugin.path = path;
  info.plugin.id = "org.orvane.test.full";
  {
    auto plugin = ClapPlugin::open(info);
    ASSERT_TRUE(plugin) << plugin.error().chain();
    testing::FullProbes probes;
    // The same path spelled differently, component by component, is the same library.
    const std::string respelled = std::string(ORVANE_TEST_PLUGIN_DIR) + "//clap/full.clap/";
    ASSERT_TRUE(scan(path));
    ASSERT_TRUE(scan(respelled));
    // One open and two scans together ran init once, and deinit has not run while the plug-in
    // holds the library.
    EXPECT_EQ(probes.library_count("init"), 1);
    EXPECT_EQ(probes.library_count("deinit"), 0);
    // A plug-in the factory does not know fails and leaves the held library alone.
    info.plugin.id = "org.orvane.test.nothing";
    // An unknown id fails, and the library's init count stays at 1.
    const auto missing = ClapPlugin::open(info);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain(), "the factory didn't create the plug-in");
    EXPECT_EQ(probes.library_count("init"), 1);
  }
  // Destroying the plug-in released the last reference, so the library is unloaded.
  EXPECT_FALSE(is_loaded(path));
  // Loaded afresh: a new init.
  auto again = Library::load(path);
  ASSERT_TRUE(again);
  // Loading the same path again runs init anew.
  EXPECT_EQ(testing::FullProbes().library_count("init"), 1);
}

TEST(ClapLibrary, finds_the_executable_inside_a_bundle) {
  TempDir dir;
  // Builds a bundle with Contents/MacOS, an optional Info.plist, and copies of test libraries
  // under the given file names.
  const auto bundle = [&](const std::string& name, const std::string& plist,
                          const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path root = dir.path() / name;
    fs::create_directories(root / "Contents" / "MacOS");
    if (!plist.empty()) std::ofstream(root / "Contents" / "Info.plist") << plist;
    for (const auto& [file, source] : files) {
      fs::copy_file(plugin_path(source), root / "Contents" / "MacOS" / file);
    }
    return root.string();
  };
  // Whitespace between the key and the string, and around the name, is accepted, so the executable
  // found is "Engine".
  const std::string names_engine =
      "<plist><dict><key>CFBundleExecutable</key>\n\t <string> Engine </string></dict></plist>";
  // The named executable doesn't exist, so the file named after the bundle ("B", the noext
  // library) is loaded instead of "Other".
  const std::string names_missing = "<key>CFBundleExecutable</key><string>Missing</string>";
  // The executable key must be followed directly by a string. Here it isn't, so "C" is loaded
  // rather than "Engine".
  const std::string not_adjacent =
      "<key>CFBundleExecutable</key><key>x</key><string>Engine</string>";
  struct Case {
    std::string bundle;
    std::string first_id;
  };
  // Case A shows the plist name wins over the file named after the bundle. Case D has neither a
  // plist nor a file named "D", and its only file is loaded.
  const std::vector<Case> cases = {
      {bundle("A.clap", names_engine, {{"Engine", "multi"}, {"A", "noext"}}),
       "org.orvane.test.effect"},
      {bundle("B.clap", names_missing, {{"B", "noext"}, {"Other", "multi"}}),
       "org.orvane.test.noext"},
      {bundle("C.clap", not_adjacent, {{"Engine", "multi"}, {"C", "noext"}}),
       "org.orvane.test.noext"},
      {bundle("D.clap", "", {{"Only", "multi"}}), "org.orvane.test.effect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundle);
    const auto found = scan(c.bundle);
    ASSERT_TRUE(found) << found.error().chain();
    ASSERT_FALSE(found->empty());
    EXPECT_EQ(found->front().plugin.id, c.first_id);
    // The reported path is the bundle directory, not the executable inside it.
    EXPECT_EQ(found->front().plugin.path, c.bundle);
  }
  // A bundle with no executable at all fails with a loading error.
  const std::string empty = bundle("E.clap", "", {});
  const auto failed = scan(empty);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().chain().starts_with("loading " + empty + ": "))
      << failed.error().chain();
}

// Runs the real executable's scan mode; returns (exit code, standard output).
std::pair<int, std::string> run_scan_process(const std::string& path) {
  // The path is single-quoted for the shell. Stderr is merged into the captured output, so the
  // expected output allows nothing beyond the scan line.
  const std::string command = std::string(ORVANE_HOST_BINARY) + " --scan '" + path + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = ::pclose(pipe);
  // A process killed by a signal reports -1 instead of an exit code.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(ClapScanProcess, prints_the_descriptors_of_each_test_library) {
  const std::string multi = plugin_path("multi");
  const std::string noext = plugin_path("noext");
  // Each case lists a path, the expected exit code and the JSON expected after the scan prefix.
  // Failed scans exit with 1 and carry only the error text.
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {multi, 0,
       R"({"Found":[{"plugin":{"format":"Clap","path":")" + multi +
           R"(","id":"org.orvane.test.effect","name":"Test Effect","vendor":"Orvane Tests","windows":false},"instrument":false,"midi_input":true,"version":"1.0.0","category":"audio-effect|note-effect"},)"
           R"({"plugin":{"format":"Clap","path":")" +
           multi +
           R"(","id":"org.orvane.test.synth","name":"Test Synth","vendor":"Bad )"
           "\xEF\xBF\xBD"
           R"( Vendor","windows":false},"instrument":true,"midi_input":true,"version":"","category":"instrument|synthesizer|stereo"},)"
           R"({"plugin":{"format":"Clap","path":")" +
           multi +
           R"(","id":"org.orvane.test.bare","name":"","vendor":"","windows":false},"instrument":false,"midi_input":false,"version":"","category":""}]})"},
      {noext, 0,
       R"({"Found":[{"plugin":{"format":"Clap","path":")" + noext +
           R"(","id":"org.orvane.test.noext","name":"No Extensions","vendor":"Orvane Tests","windows":false},"instrument":false,"midi_input":false,"version":"0.1","category":"audio-effect"}]})"},
      {plugin_path("version0"), 1,
       R"({"Failed":"unsupported CLAP version clap_version { major: 0, minor: 9, revision: 0 }"})"},
      {plugin_path("init_fails"), 1, R"({"Failed":"the plug-in failed to initialize"})"},
  };
  for (const auto& [path, code, json] : cases) {
    SCOPED_TRACE(path);
    const auto [exit_code, output] = run_scan_process(path);
    EXPECT_EQ(exit_code, code);
    // The JSON sits on its own line after "ORVANE-SCAN:", with newlines before and after it.
    EXPECT_EQ(output, "\nORVANE-SCAN:" + json + "\n");
  }
}

}  // namespace
}  // namespace orvane::clap
