// The bundle loader: the executable search, files read with limits, the loader's
// handle, and hostile bundle files met by a real scan and a real Open.

#include "platform/bundle.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "wire/protocol.h"
#include "support/hosted.h"
#include "support/process.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds the path of a prebuilt test plug-in under ORVANE_TEST_PLUGIN_DIR, with one folder per
// format. For example, ("clap", "multi", "clap") gives "<dir>/clap/multi.clap".
std::string test_plugin(const std::string& format, const std::string& name,
                        const std::string& extension) {
  return std::string(ORVANE_TEST_PLUGIN_DIR) + "/" + format + "/" + name + "." + extension;
}

// Tells whether a file is already mapped into this process without mapping it. RTLD_NOLOAD makes
// dlopen return a handle only for a library that is already loaded.
bool is_loaded(const std::string& file) {
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  // The probe's dlopen added a reference of its own, so it is dropped at once. Otherwise the check
  // itself would keep the library loaded, and later "not loaded" expectations would fail.
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

// A fresh folder to build bundles in. Entries are given relative to it; a file's
// content is its text, or one of the special forms below.
class BundleFiles : public ::testing::Test {
 protected:
  // make() compares these sentinel contents by text, so a regular file whose text equals one of
  // them cannot be created through make(). A fifo blocks a reader that has no writer, and
  // /dev/zero never ends, so both stand for files that a reader without limits would hang on.
  static constexpr const char* kFifo = "<fifo>";
  static constexpr const char* kDirectory = "<directory>";
  static constexpr const char* kDevZero = "<link to /dev/zero>";
  static constexpr const char* kClapMulti = "<the multi CLAP test plug-in>";

  // mkdtemp rewrites the trailing XXXXXX inside the buffer it is given, so root_ is taken from
  // pattern only after the call succeeds. A failure ends the test before any entry is made.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "orvane-bundle-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Creates each entry in order under root_, making missing parent folders first. An entry such as
  // "A.clap/Contents/MacOS/A" therefore needs no separate folder entries. Returns the root as a
  // string.
  std::string make(const std::vector<std::pair<std::string, std::string>>& entries) {
    for (const auto& [name, content] : entries) {
      const fs::path path = root_ / name;
      fs::create_directories(path.parent_path());
      if (content == kFifo) {
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
      } else if (content == kDirectory) {
        fs::create_directories(path);
      } else if (content == kDevZero) {
        fs::create_symlink("/dev/zero", path);
      } else if (content == kClapMulti) {
        fs::copy_file(test_plugin("clap", "multi", "clap"), path);
      } else {
        // Any other content is written as the file's text; an empty string makes an empty regular
        // file.
        std::ofstream(path) << content;
      }
    }
    return root_.string();
  }
  std::string path(const std::string& name) const { return (root_ / name).string(); }

  fs::path root_;
};

// Returns an XML Info.plist whose only key is CFBundleExecutable. The name is inserted without
// escaping, so it must not hold XML markup characters.
std::string plist_naming(const std::string& executable) {
  return "<?xml version=\"1.0\"?><plist><dict><key>CFBundleExecutable</key><string>" + executable +
         "</string></dict></plist>";
}

// Returns a binary Info.plist naming the executable; the extra CFBundleName key lets the test read
// a second value back. If writing fails, the file's content is empty.
std::string binary_plist_naming(const std::string& executable) {
  const auto bytes = plist::write_binary(
      plist::Dictionary{{"CFBundleExecutable", executable}, {"CFBundleName", "x"}});
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The cases show the search order: first Contents/<this arch>/<stem>.so, then the
// CFBundleExecutable named in Info.plist (with surrounding spaces trimmed) under Contents/MacOS,
// then Contents/MacOS/<stem>. Each case defeats an earlier step, so the later one is reached.
TEST_F(BundleFiles, the_executable_is_searched_for_in_a_fixed_order) {
  const std::string arch(kBundleArchFolder);
  // Picks whichever of the two Linux folders is not this build's own, so the Foreign case holds an
  // arch folder that must be ignored.
  const std::string other_arch = arch == "x86_64-linux" ? "aarch64-linux" : "x86_64-linux";
  struct Case {
    std::string bundle;
    std::vector<std::pair<std::string, std::string>> entries;  // under the bundle
    std::string expected;                                      // under the bundle
  };
  const std::vector<Case> cases = {
      {"Layout.vst3",
       {{"Contents/" + arch + "/Layout.so", ""},
        {"Contents/Info.plist", plist_naming("Engine")},
        {"Contents/MacOS/Engine", ""},
        {"Contents/MacOS/Layout", ""}},
       "Contents/" + arch + "/Layout.so"},
      {"Named.clap",
       {{"Contents/Info.plist", plist_naming(" Engine ")},
        {"Contents/MacOS/Engine", ""},
        {"Contents/MacOS/Named", ""}},
       "Contents/MacOS/Engine"},
      {"Binary.clap",
       {{"Contents/Info.plist", binary_plist_naming(" Engine ")},
        {"Contents/MacOS/Engine", ""},
        {"Contents/MacOS/Binary", ""}},
       "Contents/MacOS/Engine"},
      {"Missing.clap",
       {{"Contents/Info.plist", plist_naming("Gone")}, {"Contents/MacOS/Missing", ""}},
       "Contents/MacOS/Missing"},
      {"Foreign.vst3",
       {{"Contents/" + other_arch + "/Foreign.so", ""}, {"Contents/MacOS/Foreign", ""}},
       "Contents/MacOS/Foreign"},
      // Only regular files count, wherever they are looked for.
      {"Folders.clap",
       {{"Contents/" + arch + "/Folders.so", kDirectory},
        {"Contents/Info.plist", plist_naming("Engine")},
        {"Contents/MacOS/Engine", kDirectory},
        {"Contents/MacOS/Folders", ""}},
       "Contents/MacOS/Folders"},
      // An Info.plist we refuse to read is passed over like a missing one.
      {"Huge.clap",
       {{"Contents/Info.plist", std::string(kMaxTextFileSize + 1, ' ')},
        {"Contents/MacOS/Huge", ""}},
       "Contents/MacOS/Huge"},
  };
  // All cases share root_, but their bundle names differ, so their entries never collide. Entries
  // are given relative to the bundle, hence the prefix added below.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundle);
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& [name, content] : c.entries)
      entries.emplace_back(c.bundle + "/" + name, content);
    make(entries);
    const auto found = bundle_executable(path(c.bundle));
    ASSERT_TRUE(found) << found.error().chain();
    EXPECT_EQ(*found, path(c.bundle) + "/" + c.expected);
  }
  // Reads the binary Info.plist directly, to check that its format is reported as binary and that
  // keys other than the executable survive.
  const auto binary = read_info_plist(path("Binary.clap"));
  ASSERT_TRUE(binary) << binary.error().chain();
  EXPECT_EQ(binary->format, plist::Format::Binary);
  EXPECT_EQ(*binary->root.find("CFBundleName"), plist::Value("x"));
}

// Each layer of the error chain is joined to the next with ": ", so any reason follows the bundle
// path. The size limit appears in the text as 1048576, so changing kMaxTextFileSize means changing
// these strings too.
TEST_F(BundleFiles, a_bundle_without_an_executable_says_why) {
  make({{"Empty.clap/Contents/MacOS", kDirectory},
        {"Dir.clap/Contents/Info.plist", kDirectory},
        {"Big.clap/Contents/Info.plist", std::string(kMaxTextFileSize + 1, ' ')},
        {"Latin1.clap/Contents/Info.plist", "caf\xE9"},
        {"Broken.clap/Contents/Info.plist", "bplist00 cut short"},
        {"file.clap", ""}});
  const std::string cannot_find = "can't find the executable in ";
  // Empty.clap has a MacOS folder with nothing in it, so no step gives a reason and the message
  // ends at the bundle path. A plain file and a path that does not exist both get "isn't a
  // bundle".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {path("Empty.clap"), cannot_find + path("Empty.clap")},
      {path("Dir.clap"), cannot_find + path("Dir.clap") + ": " + path("Dir.clap") +
                             "/Contents/Info.plist isn't a regular file"},
      {path("Big.clap"), cannot_find + path("Big.clap") + ": " + path("Big.clap") +
                             "/Contents/Info.plist is larger than 1048576 bytes"},
      {path("Latin1.clap"), cannot_find + path("Latin1.clap") + ": " + path("Latin1.clap") +
                                "/Contents/Info.plist isn't UTF-8 text"},
      {path("file.clap"), path("file.clap") + " isn't a bundle"},
      {path("absent.clap"), path("absent.clap") + " isn't a bundle"},
  };
  for (const auto& [bundle, message] : cases) {
    const auto found = bundle_executable(bundle);
    ASSERT_FALSE(found) << bundle;
    EXPECT_EQ(found.error().chain(), message);
  }
  // A broken binary Info.plist is named with the parser's description.
  const auto broken = bundle_executable(path("Broken.clap"));
  ASSERT_FALSE(broken);
  // The parser's wording is not fixed here, so only the prefix is compared. The size check below
  // shows that some description follows it.
  const std::string named =
      cannot_find + path("Broken.clap") + ": " + path("Broken.clap") + "/Contents/Info.plist: ";
  EXPECT_TRUE(broken.error().chain().starts_with(named)) << broken.error().chain();
  EXPECT_GT(broken.error().chain().size(), named.size());
}

// A file of exactly kMaxTextFileSize bytes reads fine and one byte more is refused; the second
// argument sets a smaller limit. A missing file keeps the OS error code ENOENT beside a "reading
// <path>" message.
TEST_F(BundleFiles, files_are_read_whole_up_to_their_limit) {
  make({{"exact", std::string(kMaxTextFileSize, 'x')},
        {"over", std::string(kMaxTextFileSize + 1, 'x')},
        {"folder", kDirectory}});
  const auto exact = read_file(path("exact"));
  ASSERT_TRUE(exact) << exact.error().chain();
  EXPECT_EQ(exact->size(), kMaxTextFileSize);
  EXPECT_EQ(read_file(path("over")).error().chain(),
            path("over") + " is larger than 1048576 bytes");
  EXPECT_EQ(read_file(path("exact"), 10).error().chain(),
            path("exact") + " is larger than 10 bytes");
  EXPECT_EQ(read_file(path("folder")).error().chain(), path("folder") + " isn't a regular file");
  const auto missing = read_file(path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "reading " + path("missing"));
  EXPECT_EQ(missing.error().os_code(), ENOENT);

  // Files that report no size still read to their end.
  const auto status = read_text_file("/proc/self/status");
  // Files under /proc report a size of zero, so a reader that trusted the size would return
  // nothing. Finding "Name:" shows the read went on to the end of the file.
  ASSERT_TRUE(status) << status.error().chain();
  EXPECT_NE(status->find("Name:"), std::string::npos);
}

// load_bundle finds the executable inside the bundle and opens it. resolve reports a missing
// symbol with the loader's message, while symbol just gives nullptr.
TEST_F(BundleFiles, a_library_resolves_symbols_and_closes_unless_released) {
  make({{"Wrapped.clap/Contents/MacOS/Wrapped", kClapMulti},
        {"Text.clap/Contents/MacOS/Text", "not a shared object"},
        {"folder.so", kDirectory}});
  const std::string executable = path("Wrapped.clap/Contents/MacOS/Wrapped");
  {
    auto library = load_bundle(path("Wrapped.clap"));
    ASSERT_TRUE(library) << library.error().chain();
    EXPECT_EQ(library->file(), executable);
    EXPECT_TRUE(is_loaded(executable));
    const auto entry = library->resolve("clap_entry");
    ASSERT_TRUE(entry) << entry.error().chain();
    EXPECT_NE(*entry, nullptr);
    EXPECT_EQ(library->symbol("clap_entry"), *entry);
    EXPECT_EQ(library->symbol("no_such_symbol"), nullptr);
    const auto missing = library->resolve("no_such_symbol");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("undefined symbol: no_such_symbol"), std::string::npos)
        << missing.error().message();
  }
  // The library object ended with the block above and held the only handle, so the library must be
  // unmapped now.
  EXPECT_FALSE(is_loaded(executable)) << "the last owner closes the library";

  void* kept = nullptr;
  {
    auto library = Library::open(executable);
    ASSERT_TRUE(library);
    // release hands the raw handle to the caller and leaves the object empty, so its destructor
    // closes nothing. The caller must dlclose kept itself, as done below.
    kept = library->release();
    EXPECT_EQ(library->handle(), nullptr);
  }
  EXPECT_TRUE(is_loaded(executable)) << "a released library stays loaded";
  ::dlclose(kept);

  const auto text = load_bundle(path("Text.clap"));
  ASSERT_FALSE(text);
  const std::string text_executable = path("Text.clap/Contents/MacOS/Text");
  // The error names the executable twice: once from the "loading" layer and once at the start of
  // the loader's own message. That message is not compared past this point.
  EXPECT_TRUE(text.error().chain().starts_with("loading " + text_executable + ": " +
                                               text_executable + ": "))
      << text.error().chain();
  // The regular-file check refuses a directory before the dynamic loader sees it.
  EXPECT_EQ(Library::open(path("folder.so")).error().chain(),
            path("folder.so") + " isn't a regular file");
}

// What the helper answers when asked to scan `path`, killed if it takes too long.
test::Output scan_with_guard(const std::string& path) {
  // Runs the host binary as a separate process with "--scan", so a scan that blocks on a fifo or
  // on /dev/zero is killed after 20 seconds instead of stalling the test run.
  return test::run(test::host_binary(), {"--scan", path}, {}, 20s);
}

// Builds the exact stdout of a failed scan: the ORVANE-SCAN tag, then a JSON object with the
// message under "Failed", framed by newlines. The message is pasted without JSON escaping, so it
// must hold no quote or backslash.
std::string failed_line(const std::string& message) {
  return "\nORVANE-SCAN:{\"Failed\":\"" + message + "\"}\n";
}

// A fifo given as the bundle itself, an Info.plist that links to /dev/zero or is a fifo, and an
// executable that is a fifo must each be refused by the regular-file check, with exit code 1.
// Unlike the CLAP cases, Zero.vst's expected message has no "loading" prefix.
TEST_F(BundleFiles, scanning_hostile_files_fails_with_a_message_instead_of_hanging) {
  make({{"fifo.clap", kFifo},
        {"fifo.so", kFifo},
        {"Zero.clap/Contents/Info.plist", kDevZero},
        {"Zero.clap/Contents/MacOS", kDirectory},
        {"Zero.vst/Contents/Info.plist", kDevZero},
        {"Zero.vst/Contents/MacOS", kDirectory},
        {"Pipe.clap/Contents/Info.plist", kFifo},
        {"Pipe.clap/Contents/MacOS", kDirectory},
        {"Only.clap/Contents/MacOS/only", kFifo}});
  // Gives the message for a bundle whose Info.plist exists but is not a regular file. A symlink to
  // /dev/zero counts as not regular, so the link is followed before the check.
  const auto refused_plist = [&](const std::string& bundle) {
    return "can't find the executable in " + path(bundle) + ": " + path(bundle) +
           "/Contents/Info.plist isn't a regular file";
  };
  // In Only.clap the fifo itself is taken as the executable, so the refusal comes at load time and
  // names the fifo's path.
  const std::string only = path("Only.clap/Contents/MacOS/only");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {path("fifo.clap"),
       "loading " + path("fifo.clap") + ": " + path("fifo.clap") + " isn't a regular file"},
      {path("fifo.so"),
       "loading " + path("fifo.so") + ": " + path("fifo.so") + " isn't a regular file"},
      {path("Zero.clap"), "loading " + path("Zero.clap") + ": " + refused_plist("Zero.clap")},
      {path("Zero.vst"), refused_plist("Zero.vst")},
      {path("Pipe.clap"), "loading " + path("Pipe.clap") + ": " + refused_plist("Pipe.clap")},
      {path("Only.clap"), "loading " + only + ": " + only + " isn't a regular file"},
  };
  for (const auto& [scanned, message] : cases) {
    SCOPED_TRACE(scanned);
    const auto output = scan_with_guard(scanned);
    EXPECT_EQ(output.exit_code, 1);
    EXPECT_EQ(output.out, failed_line(message));
  }
}

// Multi.clap passes only if the refused Info.plist is skipped and the search falls back to
// Contents/MacOS/Multi. In Binary.clap the stem's file is not a shared object, so success shows
// that the executable named by the binary Info.plist was loaded instead.
TEST_F(BundleFiles, scans_load_past_a_hostile_info_plist_and_by_a_binary_one) {
  make({{"Multi.clap/Contents/Info.plist", kDevZero},
        {"Multi.clap/Contents/MacOS/Multi", kClapMulti},
        {"Binary.clap/Contents/Info.plist", binary_plist_naming("Engine")},
        {"Binary.clap/Contents/MacOS/Engine", kClapMulti},
        {"Binary.clap/Contents/MacOS/Binary", "not a shared object"}});
  for (const std::string bundle : {"Multi.clap", "Binary.clap"}) {
    SCOPED_TRACE(bundle);
    const auto output = scan_with_guard(path(bundle));
    EXPECT_EQ(output.exit_code, 0) << output.out;
    // Only the prefix is compared; it pins the format and the scanned bundle path.
    EXPECT_TRUE(output.out.starts_with(
        "\nORVANE-SCAN:{\"Found\":[{\"plugin\":{\"format\":\"Clap\",\"path\":\"" + path(bundle) +
        "\""))
        << output.out;
  }
}

// Sends Open requests to a running helper for bundles whose Info.plist links to /dev/zero. The
// answer must be an error object, not a hang.
TEST_F(BundleFiles, opening_a_bundle_whose_info_plist_is_endless_answers_an_error) {
  make({{"Zero.clap/Contents/Info.plist", kDevZero},
        {"Zero.clap/Contents/MacOS", kDirectory},
        {"Zero.vst/Contents/Info.plist", kDevZero},
        {"Zero.vst/Contents/MacOS", kDirectory}});
  test::Hosted hosted;
  ASSERT_TRUE(hosted.helper);
  hosted.initialize();
  // A helper stuck on the file fails the test instead of stalling it.
  const timeval limit{20, 0};
  // SO_RCVTIMEO makes a blocked receive on the control socket stop waiting after 20 seconds.
  ASSERT_EQ(
      ::setsockopt(hosted.helper->control_fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  const std::string refused = "/Contents/Info.plist isn't a regular file";
  struct Case {
    Format format;
    std::string bundle, id, error;
  };
  // As in the scan test, the CLAP error carries a "loading" prefix and the VST2 error does not.
  const std::vector<Case> cases = {
      {Format::Clap, path("Zero.clap"), "org.orvane.test.effect",
       "loading " + path("Zero.clap") + ": can't find the executable in " + path("Zero.clap") +
           ": " + path("Zero.clap") + refused},
      {Format::Vst2, path("Zero.vst"), "5446756C",
       "can't find the executable in " + path("Zero.vst") + ": " + path("Zero.vst") + refused},
  };
  // Each request uses a new instance number, counting up from 1.
  std::uint32_t instance = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundle);
    PluginInfo info;
    info.plugin = PluginRef{c.format, c.bundle, c.id, "Zero", "", false};
    EXPECT_EQ(hosted.ask(instance++, bridge::request::Open{info}),
              "{\"Error\":\"" + c.error + "\"}");
  }
}

}  // namespace
}  // namespace orvane::platform
