/*
 * Builds a per-user Audio Unit installation under a fresh temporary directory. The constructor
 * points HOME at that directory, writes four component bundles and rescans the registry. The
 * destructor restores or unsets HOME, deletes the tree and rescans again, so later code sees no
 * test units. Each bundle's Info.plist is built as a plist value from AuEntry records, then
 * written either in binary form by the platform writer or as XML by a local serializer. Its
 * executable is a symlink to the shared test units library. Bundles added after construction are
 * read only after rescan.
 */
#include "support/au_components.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/audio_components.h"
#include "wire/text.h"
#include "platform/plist.h"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

// Packs the first four characters big-endian into a four-character code, padding short text with
// spaces: "ab" gives 0x61622020. Characters past the fourth are dropped.
std::int64_t code_number(const std::string& text) {
  std::int64_t code = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    code = (code << 8) | (i < text.size() ? static_cast<unsigned char>(text[i]) : ' ');
  }
  return code;
}

platform::plist::Value entry_value(const AuEntry& entry) {
  platform::plist::Dictionary d;
  // An empty code is omitted from the entry; numeric_codes chooses between integer and string
  // form.
  const auto code = [&](const char* key, const std::string& text) {
    if (text.empty()) return;
    d[key] = entry.numeric_codes ? platform::plist::Value(code_number(text))
                                 : platform::plist::Value(text);
  };
  code("type", entry.type);
  code("subtype", entry.subtype);
  code("manufacturer", entry.manufacturer);
  if (!entry.name.empty()) d["name"] = entry.name;
  if (entry.version != 0) d["version"] = entry.version;
  if (!entry.factory.empty()) d["factoryFunction"] = entry.factory;
  if (entry.flags != 0) d["componentFlags"] = entry.flags;
  return d;
}

// Handles strings, integers, arrays, dictionaries and booleans; any other kind yields empty text.
// Keys and strings are escaped, and entries come out in the Dictionary's own iteration order.
std::string xml_of(const platform::plist::Value& value) {
  if (const auto* s = value.string()) return "<string>" + xml_escaped(*s) + "</string>";
  if (const auto* i = value.integer()) return "<integer>" + std::to_string(i->value) + "</integer>";
  if (const auto* a = value.array()) {
    std::string out = "<array>";
    for (const auto& item : *a) out += xml_of(item);
    return out + "</array>";
  }
  if (const auto* d = value.dictionary()) {
    std::string out = "<dict>";
    for (const auto& [key, item] : *d) out += "<key>" + xml_escaped(key) + "</key>" + xml_of(item);
    return out + "</dict>";
  }
  if (const auto* b = value.boolean()) return *b ? "<true/>" : "<false/>";
  return {};
}

void write_file(const fs::path& path, const std::string& bytes) {
  // Creating the parent directories lets a bundle's Contents folder be written without making it
  // first; the temporary stream is closed at the end of the statement.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

std::string AuComponents::executable() {
  return std::string(ORVANE_TEST_PLUGIN_DIR) + "/au/OrvaneTestUnits.so";
}

AuComponents::AuComponents() {
  // mkdtemp overwrites the trailing XXXXXX in place, so the pattern must be a writable array.
  char pattern[] = "/tmp/orvane-au-home-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (made == nullptr) throw std::runtime_error("cannot make a temporary home");
  home_ = made;
  folder_ = home_ + "/Library/Audio/Plug-Ins/Components";
  fs::create_directories(folder_);
  // Records whether HOME existed at all, so the destructor can unset it instead of setting it
  // empty.
  if (const char* home = std::getenv("HOME")) {
    had_home_ = true;
    previous_home_ = home;
  }
  ::setenv("HOME", home_.c_str(), 1);

  // HOME already names the temporary home here, so the rescan below reads these bundles.
  add_bundle("TestEffect", {{"aufx", "Tfx1", "Orvn", "Orvane: Test Effect", 0x00010203,
                             "OrvaneTestEffectFactory"}});
  add_bundle("TestInstrument", {{"aumu", "Tin1", "Orvn", "Orvane: Test Instrument", 0x00020000,
                                 "OrvaneTestInstrumentFactory", 4}});
  // The only bundle written as a binary plist, with componentFlags 8.
  add_bundle(
      "TestAsync",
      {{"aufx", "Tasy", "Orvn", "Orvane: Test Async", 0x00010000, "OrvaneTestEffectFactory", 8}},
      /*binary=*/true);
  add_bundle("TestFailing", {{"aufx", "Tbad", "Orvn", "Orvane: Test Failing", 0x00010000,
                              "OrvaneTestFailingFactory"}});
  // Needed because add_bundle writes files without rescanning.
  rescan();
}

AuComponents::~AuComponents() {
  if (had_home_) {
    ::setenv("HOME", previous_home_.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(home_, ignored);
  // Runs after HOME is restored and the folder removed, so the registry drops the test units.
  rescan();
}

std::string AuComponents::add_bundle(const std::string& name, const std::vector<AuEntry>& entries,
                                     bool binary, bool with_executable) {
  // A name that already has an extension is used as it stands: "X.bundle" stays as given,
  // "TestEffect" becomes "TestEffect.component".
  const std::string file = fs::path(name).has_extension() ? name : name + ".component";
  const fs::path bundle = fs::path(folder_) / file;
  // The stem names both the executable and the identifier: "TestEffect.component" gives
  // "TestEffect".
  const std::string stem = fs::path(file).stem();
  platform::plist::Array list;
  for (const auto& entry : entries) list.push_back(entry_value(entry));
  platform::plist::Dictionary root;
  root["CFBundleExecutable"] = stem;
  root["CFBundleIdentifier"] = "org.orvane.test." + stem;
  root["AudioComponents"] = std::move(list);
  const platform::plist::Value value(std::move(root));
  if (binary) {
    auto bytes = platform::plist::write_binary(value);
    write_file(bundle / "Contents/Info.plist", std::string(bytes->begin(), bytes->end()));
  } else {
    // The XML form is the header, the plist root, then xml_of of the whole value.
    write_file(bundle / "Contents/Info.plist",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" +
                   xml_of(value) + "</plist>\n");
  }
  if (with_executable) {
    fs::create_directories(bundle / "Contents/MacOS");
    // The link is named after CFBundleExecutable, so the bundle resolves to the built test units.
    fs::create_symlink(executable(), bundle / "Contents/MacOS" / stem);
  }
  return bundle.string();
}

std::string AuComponents::add_bundle_with_plist(const std::string& name, const std::string& text) {
  // Always appends ".component", writes no executable, and does not check the text.
  const fs::path bundle = fs::path(folder_) / (name + ".component");
  write_file(bundle / "Contents/Info.plist", text);
  return bundle.string();
}

void AuComponents::rescan() {
  platform::au::rescan_components();
}

}  // namespace orvane::test
