// VST2 ids, texts, executable search, instance creation, scanning and the host callback.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "formats/vst2/host.h"
#include "formats/vst2/library.h"
#include "formats/vst2/util.h"
#include "formats/vst2/vst2_support.h"
#include "wire/text.h"

namespace orvane::vst2 {
namespace {

namespace fs = std::filesystem;
using testing::plugin_path;

// Ids print as eight zero-padded upper-case hex digits; a shell member appends a colon and its
// member id in the same form, so 42 becomes 0000002A.
TEST(Vst2Id, TextsAndParsing) {
  EXPECT_EQ(id_text(0xABCDEF), "00ABCDEF");
  EXPECT_EQ(id_text(0x12345678, 42), "12345678:0000002A");

  for (const char* good : {"00ABCDEF", "00abcdef", "+0ABCDEF", "FFFFFFFF"}) {
    auto parsed = parse_id(good);
    ASSERT_TRUE(parsed) << good;
    EXPECT_FALSE(parsed->shell);
  }
  auto member = parse_id("12345678:0000002A");
  ASSERT_TRUE(member);
  EXPECT_TRUE(member->shell);
  EXPECT_EQ(member->member_id, 42);
  // Member ids read as 32-bit two's complement, so FFFFFFFF gives -1.
  EXPECT_EQ(parse_id("12345678:FFFFFFFF")->member_id, -1);

  // Rejected: too few or too many digits on either side, a minus sign, non-hex digits, empty text
  // and a doubled sign; each error quotes the input.
  for (const char* bad : {"ABCDEF", "00ABCDEF:12", "0ABCDEF:000000012", "-0000001", "0000000G", "",
                          "000000000", "12345678:0000002G", "++000000"}) {
    auto parsed = parse_id(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().message(), "bad VST2 id " + quoted(bad));
  }
}

TEST(Vst2Text, VersionsCategoriesAndCStrings) {
  // A packed value prints its bytes, so 0x00010203 gives 1.2.3; 1234 also gives 1.2.3, a single
  // digit prints as is, and zero or negative gives empty text.
  EXPECT_EQ(version_text(0x00010203), "1.2.3");
  EXPECT_EQ(version_text(1234), "1.2.3");
  EXPECT_EQ(version_text(7), "7");
  EXPECT_EQ(version_text(0), "");
  EXPECT_EQ(version_text(-5), "");

  // An unknown category with the synth flag counts as an instrument, and a shell container reports
  // plain Fx.
  EXPECT_EQ(category_text(abi::kPlugCategRoomFx, 0), "Fx|Reverb");
  EXPECT_EQ(category_text(abi::kPlugCategGenerator, 0), "Instrument|Generator");
  EXPECT_EQ(category_text(abi::kPlugCategUnknown, abi::effFlagsIsSynth), "Instrument");
  EXPECT_EQ(category_text(abi::kPlugCategShell, 0), "Fx");

  // Reading stops at the first NUL, and the whitespace around the name, including the multi-byte
  // spaces after it, is trimmed.
  const char padded[] = "\t Name\xC2\xA0\xE3\x80\x80\0junk";
  EXPECT_EQ(c_string(padded, sizeof padded), "Name");
  const char full[4] = {'a', 'b', 'c', 'd'};  // no NUL: every byte is read
  EXPECT_EQ(c_string(full, 4), "abcd");
  // An invalid byte becomes the UTF-8 replacement character rather than being dropped.
  const char broken[] = "a\xFF";
  EXPECT_EQ(c_string(broken, sizeof broken), "a\xEF\xBF\xBD");
}

class Vst2Bundle : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named after the process id, so concurrent test processes get separate trees.
    root_ = fs::temp_directory_path() / ("orvane-vst2-" + std::to_string(::getpid()));
    fs::create_directories(root_);
  }
  // Runs even when the test failed, so no bundles are left behind.
  void TearDown() override { fs::remove_all(root_); }

  // Makes `bundle` with the given files (relative paths; contents irrelevant).
  std::string make(const std::string& bundle,
                   const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path dir = root_ / bundle;
    fs::create_directories(dir);
    for (const auto& [name, text] : files) {
      // Nested relative paths get their directories created before the file is written.
      fs::create_directories((dir / name).parent_path());
      std::ofstream(dir / name) << text;
    }
    return dir.string();
  }

  fs::path root_;
};

std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\"?><plist><dict>" + body + "</dict></plist>";
}

TEST_F(Vst2Bundle, ExecutableSearch) {
  struct Case {
    std::string bundle;
    std::vector<std::pair<std::string, std::string>> files;
    std::string expected;  // relative to the bundle
  };
  // Info.plist's CFBundleExecutable wins, trimmed and with entities decoded; a key not followed
  // directly by a string is ignored; otherwise a file named after the bundle, the only file, or a
  // top-level .so named after the bundle is used, the .so winning over Contents/MacOS.
  const std::vector<Case> cases = {
      {"Plist.vst",
       {{"Contents/Info.plist",
         plist("<key>CFBundleExecutable</key>\n  <string>  R&amp;D &amp;lt;x&gt; </string>")},
        {"Contents/MacOS/R&D <x>", ""},
        {"Contents/MacOS/Plist", ""}},
       "Contents/MacOS/R&D <x>"},
      {"Between.vst",
       {{"Contents/Info.plist",
         plist("<key>CFBundleExecutable</key><key>Other</key><string>Wrong</string>")},
        {"Contents/MacOS/Wrong", ""},
        {"Contents/MacOS/Between", ""}},
       "Contents/MacOS/Between"},
      {"Foo.vst", {{"Contents/MacOS/Foo", ""}, {"Contents/MacOS/Other", ""}}, "Contents/MacOS/Foo"},
      {"Single.vst", {{"Contents/MacOS/Bar", ""}}, "Contents/MacOS/Bar"},
      {"Linux.vst", {{"Linux.so", ""}, {"Contents/MacOS/Bar", ""}}, "Linux.so"},
  };
  for (const auto& c : cases) {
    const std::string bundle = make(c.bundle, c.files);
    auto found = library::binary(bundle);
    ASSERT_TRUE(found) << c.bundle << ": " << found.error().chain();
    EXPECT_EQ(*found, bundle + "/" + c.expected) << c.bundle;
  }

  // Two candidates, neither named after the bundle, leave the choice open, so the search fails.
  const std::string two = make("Two.vst", {{"Contents/MacOS/Bar", ""}, {"Contents/MacOS/Baz", ""}});
  EXPECT_EQ(library::binary(two).error().chain(), "can't find the executable in " + two);
  const std::string empty = make("Empty.vst", {{"Contents/Info.plist", plist("")}});
  auto missing = library::binary(empty);
  ASSERT_FALSE(missing);
  // A bundle with no executable at all is reported as not a bundle, carrying ENOENT as its OS
  // code.
  EXPECT_EQ(missing.error().message(), empty + " isn't a VST bundle");
  EXPECT_EQ(missing.error().os_code(), ENOENT);

  // A plain file path comes back unchanged without being checked, since this one does not exist.
  EXPECT_EQ(*library::binary("/some/file.so"), "/some/file.so");
}

TEST_F(Vst2Bundle, BundleAroundATestPluginLoads) {
  const std::string bundle = make("Wrapped.vst", {});
  fs::create_directories(fs::path(bundle) / "Contents/MacOS");
  // The test plug-in becomes the bundle's only executable; the plug-in found is reported under the
  // bundle's path, not the inner file's.
  fs::copy_file(plugin_path("full"), fs::path(bundle) / "Contents/MacOS/Wrapped");
  auto found = scan(bundle);
  ASSERT_TRUE(found) << found.error().chain();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().plugin.path, bundle);
}

TEST(Vst2Create, FailuresNameTheirCause) {
  // A text file with a .so name makes the dynamic loader fail.
  const std::string text_file = fs::temp_directory_path() / "orvane-vst2-not-a-library.so";
  std::ofstream(text_file) << "not a library";
  struct Case {
    std::string path, message;
  };
  // Each test plug-in breaks one step of creation: the entry point, its result, the magic number
  // or a function pointer.
  const std::vector<Case> cases = {
      {text_file, "loading " + text_file},
      {plugin_path("no_entry"), plugin_path("no_entry") + " has no VST2 entry point"},
      {plugin_path("null"), plugin_path("null") + " didn't create a plug-in"},
      {plugin_path("badmagic"), plugin_path("badmagic") + " isn't a VST2 plug-in"},
      {plugin_path("nofunc"), plugin_path("nofunc") + " is missing a function"},
  };
  for (const auto& c : cases) {
    auto instance = Instance::create(c.path, false, 0);
    ASSERT_FALSE(instance) << c.path;
    EXPECT_EQ(instance.error().message(), c.message);
  }
  auto loader = Instance::create(text_file, false, 0);
  // For a loader failure the chain adds the loader's own text below the message.
  EXPECT_NE(loader.error().chain(), loader.error().message()) << "the loader's text is the cause";
  fs::remove(text_file);
}

TEST(Vst2Scan, DescribesAPlugInAndShutsItDown) {
  // Resetting the probe means the opcodes recorded below come from this scan only.
  testing::Probe* probe = testing::fresh_probe("full");
  ASSERT_NE(probe, nullptr);
  auto found = scan(plugin_path("full"));
  ASSERT_TRUE(found) << found.error().chain();
  ASSERT_EQ(found->size(), 1u);
  const PluginInfo& info = found->front();
  EXPECT_EQ(info.plugin, (PluginRef{Format::Vst2, plugin_path("full"), "5446756C", "Test full",
                                    "Orvane Tests", false}));
  EXPECT_FALSE(info.instrument);
  EXPECT_TRUE(info.midi_input);  // answers receiveVstEvents
  EXPECT_EQ(info.version, "1.2.3");
  EXPECT_EQ(info.category, "Fx");

  // The scan reports host version 2400 to the entry call, answers automation with 0, and sets up
  // 44100 Hz and 512 frames.
  EXPECT_EQ(probe->entry_version, 2400);
  EXPECT_EQ(probe->entry_automate_answer, 0);
  EXPECT_EQ(probe->sample_rate, 44100.0f);
  EXPECT_EQ(probe->block_size, 512);
  // The order is effOpen, sample rate, block size, and effClose last; effMainsChanged never
  // appears, so scanning never switches processing on.
  const auto seen = testing::opcodes(*probe);
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ((std::vector<std::int32_t>(seen.begin(), seen.begin() + 3)),
            (std::vector<std::int32_t>{abi::effOpen, abi::effSetSampleRate, abi::effSetBlockSize}));
  EXPECT_EQ(seen.back(), abi::effClose);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), abi::effMainsChanged), 0);

  auto synth = scan(plugin_path("synth"));
  ASSERT_TRUE(synth);
  EXPECT_TRUE(synth->front().instrument);
  EXPECT_TRUE(synth->front().midi_input);
  EXPECT_EQ(synth->front().category, "Instrument|Synth");
}

TEST(Vst2Scan, ShellListsMembersWithPlaceholdersForFailures) {
  testing::fresh_probe("shell");
  auto found = scan(plugin_path("shell"));
  ASSERT_TRUE(found) << found.error().chain();
  // The shell has two members: Alpha takes its name from the shell's list, and Beta, which could
  // not be created, is kept as a placeholder with empty vendor and version and category Fx.
  ASSERT_EQ(found->size(), 2u);
  const PluginInfo& alpha = (*found)[0];
  EXPECT_EQ(alpha.plugin.id, "5368656C:4D656D41");
  EXPECT_EQ(alpha.plugin.name, "Alpha");  // the member reports no name of its own
  EXPECT_EQ(alpha.plugin.vendor, "Orvane Tests");
  EXPECT_EQ(alpha.version, "1.2.3");
  const PluginInfo& beta = (*found)[1];
  EXPECT_EQ(beta.plugin, (PluginRef{Format::Vst2, plugin_path("shell"), "5368656C:4D656D42", "Beta",
                                    "", false}));
  EXPECT_EQ(beta.category, "Fx");
  EXPECT_EQ(beta.version, "");
  EXPECT_FALSE(beta.instrument);

  auto member = open(alpha);
  ASSERT_TRUE(member) << member.error().chain();
  EXPECT_EQ((*member)->info(), alpha);
  // Opening the placeholder fails with the same message as a failed creation.
  EXPECT_EQ(open(beta).error().message(), plugin_path("shell") + " didn't create a plug-in");

  // A shell with no members scans to an empty list, not an error.
  testing::probe("shell")->shell_members = 0;
  auto none = scan(plugin_path("shell"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The callback on a state of our own, with a fake effect whose `user` points at it.
class Vst2Callback : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback finds the state through the effect's user pointer; two published slots make
    // parameter indexes 0 and 1 valid.
    effect_.user = &state_;
    state_.publish_slots(2);
  }
  abi::VstIntPtr call(abi::VstInt32 opcode, abi::VstInt32 index = 0, abi::VstIntPtr value = 0,
                      void* ptr = nullptr, float opt = 0.0f) {
    return callback(&effect_, opcode, index, value, ptr, opt);
  }
  std::vector<Notice> drain() {
    std::vector<Notice> out;
    // The read-back gives 0.125 * (i + 1), so parameter 1 reads 0.25, which the begin and end
    // notices below report.
    state_.drain(
        out, &effect_, [](abi::AEffect*, abi::VstInt32 i) { return 0.125f * (i + 1); }, 2);
    return out;
  }

  // Id 7 is the answer to audioMasterCurrentId.
  HostState state_{7};
  abi::AEffect effect_{};
};

TEST_F(Vst2Callback, AnswersTheFixedOpcodes) {
  char vendor[64] = {};
  char can_do[] = "receiveVstMidiEvent";
  char other_case[] = "SizeWindow";
  char unknown[] = "receiveVstTimeInfo";
  EXPECT_EQ(call(abi::audioMasterVersion), 2400);
  EXPECT_EQ(call(abi::audioMasterCurrentId), 7);
  EXPECT_EQ(callback(nullptr, abi::audioMasterCurrentId, 0, 0, nullptr, 0), 0);
  // Pin queries answer 0 for connected: indexes 0 and 1 are connected, index 2 is not.
  EXPECT_EQ(call(abi::audioMasterPinConnected, 1), 0);
  EXPECT_EQ(call(abi::audioMasterPinConnected, 2), 1);
  EXPECT_EQ(call(abi::audioMasterGetSampleRate), 44100);
  EXPECT_EQ(call(abi::audioMasterGetBlockSize), 512);
  EXPECT_EQ(callback(nullptr, abi::audioMasterGetSampleRate, 0, 0, nullptr, 0), 44100);
  EXPECT_EQ(call(abi::audioMasterGetCurrentProcessLevel), 1);
  EXPECT_EQ(call(abi::audioMasterGetVendorString, 0, 0, vendor), 1);
  EXPECT_STREQ(vendor, "Orvane");
  EXPECT_EQ(call(abi::audioMasterGetProductString), 0);
  // canDo matches exactly and case-sensitively: 1 for a known text, -1 for any other, and 0 with
  // no text.
  EXPECT_EQ(call(abi::audioMasterCanDo, 0, 0, can_do), 1);
  EXPECT_EQ(call(abi::audioMasterCanDo, 0, 0, other_case), -1);
  EXPECT_EQ(call(abi::audioMasterCanDo, 0, 0, unknown), -1);
  EXPECT_EQ(call(abi::audioMasterCanDo), 0);
  // Unknown opcodes, negative ones included, answer 0.
  EXPECT_EQ(call(45), 0);
  EXPECT_EQ(call(-1), 0);

  // A resize needs both sides nonzero; it is stored with the width in the high 32 bits and the
  // height in the low, 800 << 32 | 600.
  EXPECT_EQ(call(abi::audioMasterSizeWindow, 800, 0), 0);
  EXPECT_EQ(state_.pending_size.load(), 0u);
  EXPECT_EQ(call(abi::audioMasterSizeWindow, 800, 600), 1);
  EXPECT_EQ(state_.pending_size.load(), (800ull << 32) | 600);

  // The time info has all fields zero; with a null effect the answer is a null pointer.
  const auto* time = reinterpret_cast<const abi::VstTimeInfo*>(call(abi::audioMasterGetTime));
  ASSERT_NE(time, nullptr);
  EXPECT_EQ(time->flags, 0);
  EXPECT_EQ(time->tempo, 0.0);
  EXPECT_EQ(time->samplePos, 0.0);
  EXPECT_EQ(callback(nullptr, abi::audioMasterGetTime, 0, 0, nullptr, 0), 0);

  // A foreign pointer in `user` is no state.
  std::uint64_t foreign[32] = {};
  // A user pointer that is not a host state gets 0 instead of the id 7.
  effect_.user = foreign;
  EXPECT_EQ(call(abi::audioMasterCurrentId), 0);
}

TEST_F(Vst2Callback, MarksCollapseIntoNoticesAtDrain) {
  // Repeated automation of one slot collapses into one notice with the last value, 0.7; indexes -1
  // and 2 are out of range and dropped.
  for (float v : {0.2f, 0.5f, 0.7f}) EXPECT_EQ(call(abi::audioMasterAutomate, 0, 0, nullptr, v), 0);
  call(abi::audioMasterAutomate, -1, 0, nullptr, 0.3f);
  call(abi::audioMasterAutomate, 2, 0, nullptr, 0.3f);  // = slot count
  EXPECT_EQ(drain(), (std::vector<Notice>{Notice::param_changed(0, 0.7f)}));
  EXPECT_TRUE(drain().empty());

  // Begin and end edit answer 1 and give begin, value and end notices in that order.
  EXPECT_EQ(call(abi::audioMasterBeginEdit, 1), 1);
  call(abi::audioMasterAutomate, 1, 0, nullptr, 0.4f);
  EXPECT_EQ(call(abi::audioMasterEndEdit, 1), 1);
  EXPECT_EQ(drain(), (std::vector<Notice>{Notice::param_changed(1, 0.4f, true),
                                          Notice::param_changed(1, 0.4f),
                                          Notice::param_changed(1, 0.4f, false)}));
  call(abi::audioMasterBeginEdit, 1);
  call(abi::audioMasterEndEdit, 1);
  // With no value marked between them, begin and end report the read-back value, and a display
  // update becomes a params_changed notice placed first.
  call(abi::audioMasterUpdateDisplay);
  EXPECT_EQ(drain(),
            (std::vector<Notice>{Notice::params_changed(), Notice::param_changed(1, 0.25, true),
                                 Notice::param_changed(1, 0.25, false)}));

  {
    // Automation under a SuppressScope leaves no mark.
    SuppressScope suppress;
    call(abi::audioMasterAutomate, 0, 0, nullptr, 0.9f);
  }
  EXPECT_TRUE(drain().empty());
}

TEST_F(Vst2Callback, MidiOutputOnlyFromTheProcessingThread) {
  Event storage[2];
  EventList out(storage, 2);
  state_.midi_out = &out;
  // Delta 3 and status 0x91 (note-on, second channel) with velocity 0; at offset 10 it becomes a
  // note-off at frame 13 on channel 1.
  abi::VstMidiEvent note{abi::kVstMidiType, 32, 3, 0, 0, 0, {char(0x91), 60, 0, 0}, 0, 0, 0, 0};
  struct {
    abi::VstInt32 count;
    abi::VstIntPtr reserved;
    // The null middle pointer is skipped, so each call adds two events.
    abi::VstEvent* events[3];
  } list{
      3,
      0,
      {reinterpret_cast<abi::VstEvent*>(&note), nullptr, reinterpret_cast<abi::VstEvent*>(&note)}};

  // Off the processing thread the call answers 1 but records nothing.
  EXPECT_EQ(call(abi::audioMasterProcessEvents, 0, 0, &list), 1);
  EXPECT_EQ(out.size(), 0u);

  // PROCESSING marks this state as being processed, which also makes the process level answer 2.
  PROCESSING = &state_;
  state_.block_offset = 10;
  state_.block_frames = 64;
  EXPECT_EQ(call(abi::audioMasterGetCurrentProcessLevel), 2);
  call(abi::audioMasterProcessEvents, 0, 0, &list);
  // The first call fills both slots, so the second finds the list full.
  call(abi::audioMasterProcessEvents, 0, 0, &list);  // full: dropped
  PROCESSING = nullptr;
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], Event::note_off(13, 1, 60, 0.0f));  // velocity 0 is a note-off
}

}  // namespace
}  // namespace orvane::vst2
