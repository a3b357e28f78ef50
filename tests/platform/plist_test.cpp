/*
 * Tests the property-list reader and the binary writer. read takes text or raw bytes, accepts both
 * the XML and the binary form, and returns either a document with its root Value and detected
 * format or an error whose chain message says what went wrong and, for XML, on which line.
 * write_binary turns a Value tree into bytes, and read must turn those bytes back into an equal
 * tree. Hand-built binary lists made by the bplist helper check that broken or hostile input
 * produces a specific error message. An optional round trip through Python's plistlib cross-checks
 * both directions.
 */
#include "platform/plist.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace orvane::platform::plist {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A failed read is recorded together with its error chain, but an empty Value is still returned so
// the test can go on comparing.
Value read_ok(std::string_view text) {
  auto document = read(text);
  EXPECT_TRUE(document) << document.error().chain();
  return document ? document->root : Value();
}

// A successful read returns a marker that contains none of the expected messages, so the caller's
// substring check fails; every error must also be of kind InvalidData.
std::string read_error(std::string_view bytes) {
  auto document = read(bytes);
  if (document) return "(no error)";
  EXPECT_EQ(document.error().kind(), ErrorKind::InvalidData);
  return document.error().chain();
}

// Copies the bytes into a std::string so they can be passed to read as text.
std::string as_text(const Bytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

// A tree with every kind of node and the awkward cases of the binary form: long
// strings and data (extended lengths), non-ASCII and astral text (UTF-16), integers at
// every width and beyond the signed range, repeated values (shared objects) and more
// than 256 objects (two-byte references).
Value sample_tree() {
  Array many;
  // Values 0 to 299000 in steps of 1000, so they need integers of several widths.
  for (int i = 0; i < 300; ++i) many.emplace_back(std::int64_t{i} * 1000);
  Dictionary nested{{"empty array", Array{}}, {"empty dict", Dictionary{}}, {"", "empty key"}};
  return Dictionary{
      {"ascii", "Gain"},
      {"long ascii", std::string(40, 'x')},
      {"unicode", "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E"},
      {"integers",
       Array{0, 255, 256, 65535, 65536, std::int64_t{4294967295}, std::int64_t{4294967296}, -1,
             std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
             Integer::from_unsigned(std::numeric_limits<std::uint64_t>::max())}},
      {"reals", Array{0.5, -1e300, 1.0 / 3.0}},
      {"flags", Array{true, false, true}},
      {"data", Data{Bytes(100, 0xAB)}},
      {"small data", Data{Bytes{1, 2, 3}}},
      {"date", Date{86400.0 * 365}},
      {"repeated", Array{"Gain", "Gain", 255, 255}},
      {"many", std::move(many)},
      {"nested", std::move(nested)},
  };
}

TEST(PlistXml, ReadsEveryKindOfValue) {
  const Value root = read_ok(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Example//DTD PLIST 1.0//EN" "http://example.com/PropertyList-1.0.dtd">
<plist version="1.0">
<!-- a comment -->
<dict>
  <key>CFBundleExecutable</key><string>Gain</string>
  <key>escaped</key><string>a &lt;b&gt; &amp; &quot;c&quot; &apos;d&apos; &#233; &#x20AC;</string>
  <key>cdata</key><string><![CDATA[<raw> & text]]></string>
  <key>empty</key><string/>
  <key>type</key><integer>1635083896</integer>
  <key>hex</key><integer> 0x1F </integer>
  <key>negative</key><integer>-9223372036854775808</integer>
  <key>big</key><integer>18446744073709551615</integer>
  <key>gain</key><real>-0.5e1</real>
  <key>infinite</key><real>+inf</real>
  <key>on</key><true/>
  <key>off</key><false> </false>
  <key>blob</key><data>
    AAEC
    /w==
  </data>
  <key>when</key><date>2001-01-01T00:01:02Z</date>
  <key>year</key><date>2002Z</date>
  <key>AudioComponents</key>
  <array><dict><key>type</key><string>aufx</string></dict><array/></array>
  <key>repeated</key><string>first</string>
  <key>repeated</key><string>last</string>
</dict>
</plist>
)");
  // The date values count seconds from the start of 2001: 00:01:02 gives 62, and the year alone
  // gives 365 × 86400. The hex integer is read after trimming spaces (0x1F is 31), and -0.5e1
  // gives -5.0.
  const Value expected = Dictionary{
      {"CFBundleExecutable", "Gain"},
      {"escaped", "a <b> & \"c\" 'd' \xC3\xA9 \xE2\x82\xAC"},
      {"cdata", "<raw> & text"},
      {"empty", ""},
      {"type", std::int64_t{1635083896}},
      {"hex", 31},
      {"negative", std::numeric_limits<std::int64_t>::min()},
      {"big", Integer::from_unsigned(std::numeric_limits<std::uint64_t>::max())},
      {"gain", -5.0},
      {"infinite", std::numeric_limits<double>::infinity()},
      {"on", true},
      {"off", false},
      {"blob", Data{Bytes{0, 1, 2, 0xFF}}},
      {"when", Date{62}},
      {"year", Date{365 * 86400}},
      {"AudioComponents", Array{Dictionary{{"type", "aufx"}}, Array{}}},
      {"repeated", "last"},
  };
  // The duplicated key keeps its last value, "last".
  EXPECT_EQ(root, expected);
  // The maximum unsigned value does not fit an int64, so as_int64 yields an empty result.
  EXPECT_FALSE(root.find("big")->integer()->as_int64());
  // The most negative int64 does fit, so it converts back exactly.
  EXPECT_EQ(root.find("negative")->integer()->as_int64(), std::numeric_limits<std::int64_t>::min());
  // A document may hold a bare value without the <plist> element.
  EXPECT_EQ(read_ok("\xEF\xBB\xBF<string>x</string>"), Value("x"));
}

// Each message only has to occur somewhere in the error chain, so it may be part of a longer text
// such as a line prefix.
TEST(PlistXml, MalformedDocumentsAreErrorsThatSayWhatAndWhere) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "empty input"},
      {"   ", "no property list"},
      {"hello", "line 1: expected an element"},
      {"<plist>\n<dict>\n<key>a</key>\n</dict></plist>", "line 4: the key \"a\" has no value"},
      {"<plist><dict><string>a</string></dict></plist>", "expected a <key>"},
      {"<plist><dict>", "unterminated <dict>"},
      {"<plist><array><string>a</array></plist>", "expected </string>"},
      {"<plist><string>a<b/></string></plist>", "unexpected element inside <string>"},
      {"<plist><integer>12a</integer></plist>", "invalid integer \"12a\""},
      {"<plist><integer>18446744073709551616</integer></plist>", "out of range"},
      {"<plist><integer>-9223372036854775809</integer></plist>", "out of range"},
      {"<plist><integer></integer></plist>", "invalid integer"},
      {"<plist><real>1.5x</real></plist>", "invalid real"},
      {"<plist><date>2001-13-01T00:00:00Z</date></plist>", "invalid date"},
      {"<plist><date>2001-01-01</date></plist>", "invalid date"},
      {"<plist><data>AA!A</data></plist>", "invalid base64"},
      {"<plist><string>&bogus;</string></plist>", "unknown entity"},
      {"<plist><string>&#xD800;</string></plist>", "invalid character reference"},
      {"<plist><string>\xC3</string></plist>", "invalid UTF-8"},
      {"<plist><nothing/></plist>", "unknown element <nothing>"},
      {"<plist><key>k</key></plist>", "outside a dictionary"},
      {"<plist><true/><true/></plist>", "expected </plist>"},
      {"<plist/>", "empty"},
      {"<plist><true/></plist><true/>", "unexpected content after"},
      {"<!-- never closed", "unterminated comment"},
      {"<plist version=\"1.0", "unterminated attribute"},
      {"bplist01", "unsupported binary property list version"},
  };
  // read_error is called a second time only to print the actual message when the check fails.
  for (const auto& c : cases) {
    EXPECT_NE(read_error(c.text).find(c.message), std::string::npos)
        << c.text << " gave: " << read_error(c.text);
  }
}

// 100000 unclosed arrays must stop at the depth limit instead of exhausting the stack.
TEST(PlistXml, DeepNestingIsAnErrorNotACrash) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<array>";
  EXPECT_NE(read_error(deep).find("nesting too deep"), std::string::npos);
  std::string fine;
  // Exactly kMaxDepth nested arrays are still accepted, so the limit allows that depth.
  for (int i = 0; i < kMaxDepth; ++i) fine += "<array>";
  for (int i = 0; i < kMaxDepth; ++i) fine += "</array>";
  EXPECT_TRUE(read(fine));
}

TEST(PlistBinary, WrittenTreesReadBackEqual) {
  const Value tree = sample_tree();
  auto bytes = write_binary(tree);
  ASSERT_TRUE(bytes) << bytes.error().chain();
  ASSERT_GE(bytes->size(), 8u);
  // Every written list starts with the eight-byte header "bplist00".
  EXPECT_EQ(as_text(*bytes).substr(0, 8), "bplist00");
  auto back = read(*bytes);
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(back->format, Format::Binary);
  EXPECT_EQ(back->root, tree);

  // A lone scalar can be the top object, with no container around it.
  for (const Value& scalar : {Value(true), Value("only"), Value(-5), Value(Data{})}) {
    auto one = write_binary(scalar);
    ASSERT_TRUE(one);
    auto again = read(*one);
    ASSERT_TRUE(again) << again.error().chain();
    EXPECT_EQ(again->root, scalar);
  }

  Value deep = Array{};
  // Starting from one array and wrapping it kMaxDepth + 1 times gives kMaxDepth + 2 levels, deeper
  // than the reader accepts, so the writer refuses it.
  for (int i = 0; i < kMaxDepth + 1; ++i) deep = Array{std::move(deep)};
  EXPECT_FALSE(write_binary(deep));
}

// Lays out a binary list from raw objects: header, objects, offset table, trailer.
Bytes bplist(const std::vector<Bytes>& objects, std::uint64_t top = 0, std::uint8_t ref_size = 1,
             std::uint64_t count_override = 0, std::uint64_t table_override = 0) {
  Bytes out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<std::uint64_t> offsets;
  for (const Bytes& o : objects) {
    // Offsets count from the start of the file, header included.
    offsets.push_back(out.size());
    out.insert(out.end(), o.begin(), o.end());
  }
  const std::uint64_t table = out.size();
  // Each offset is written as two big-endian bytes, so the helper only fits lists shorter than
  // 65536 bytes.
  for (const auto offset : offsets) {
    out.push_back(static_cast<std::uint8_t>(offset >> 8));
    out.push_back(static_cast<std::uint8_t>(offset));
  }
  auto put64 = [&](std::uint64_t v) {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  // The 32-byte trailer is six padding bytes, the offset size, the reference size, then three
  // big-endian 64-bit fields: object count, top object index and offset table position.
  out.insert(out.end(), 6, 0);
  out.push_back(2);  // offset size
  out.push_back(ref_size);
  // Zero means no override, so a test cannot force a count or table position of zero.
  put64(count_override ? count_override : objects.size());
  put64(top);
  put64(table_override ? table_override : table);
  return out;
}

TEST(PlistBinary, HostileInputIsAnErrorNeverACrashOrAHugeAllocation) {
  // Each array object refers to the next twice, 60 levels deep: read naively, that is a
  // tree of 2^60 nodes.
  std::vector<Bytes> doubling;
  // Each of the 60 arrays holds two references to the next object, and all of them end at a single
  // one-byte object, 61 objects in all.
  for (std::uint8_t i = 0; i < 60; ++i)
    doubling.push_back(
        Bytes{0xA2, static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i + 1)});
  doubling.push_back(Bytes{0x09});
  std::vector<Bytes> chain;
  // 600 single-element arrays, each pointing to the next with a two-byte reference, because 601
  // objects exceed what one byte can address; the case below passes reference size 2.
  for (int i = 0; i < 600; ++i)
    chain.push_back(
        Bytes{0xA1, static_cast<std::uint8_t>((i + 1) >> 8), static_cast<std::uint8_t>(i + 1)});
  chain.push_back(Bytes{0x08});

  // The trailer cases use the helper's overrides: an object count of 2^60, a table position of
  // 2^40, a top index of 5 when there is only one object, and a reference size of zero.
  const struct {
    const char* name;
    Bytes bytes;
    const char* message;
  } cases[] = {
      {"too short", Bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0'}, "too short"},
      {"array holding itself", bplist({Bytes{0xA1, 0x00}}), "reference loop"},
      {"indirect loop", bplist({Bytes{0xA1, 0x01}, Bytes{0xD1, 0x02, 0x00}, Bytes{0x51, 'k'}}),
       "reference loop"},
      {"reference past the table", bplist({Bytes{0xA1, 0x07}}), "reference past the object table"},
      {"huge array count",
       bplist({Bytes{0xAF, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}),
       "array past the end"},
      {"huge string length", bplist({Bytes{0x5F, 0x12, 0xFF, 0xFF, 0xFF, 0xF0, 'a'}}),
       "string past the end"},
      {"huge data length", bplist({Bytes{0x4F, 0x13, 0x80, 0, 0, 0, 0, 0, 0, 0}}),
       "data past the end"},
      {"huge dictionary count", bplist({Bytes{0xDF, 0x13, 0x40, 0, 0, 0, 0, 0, 0, 0}}),
       "dictionary past the end"},
      {"integer past the end", bplist({Bytes{0x13, 0x01}}), "integer past the end"},
      {"object count beyond the table", bplist({Bytes{0x09}}, 0, 1, 1ull << 60), "invalid trailer"},
      {"table past the end", bplist({Bytes{0x09}}, 0, 1, 0, 1ull << 40), "invalid trailer"},
      {"top object out of range", bplist({Bytes{0x09}}, 5), "invalid trailer"},
      {"reference size zero", bplist({Bytes{0x09}}, 0, 0), "invalid trailer"},
      {"non-string key", bplist({Bytes{0xD1, 0x01, 0x01}, Bytes{0x10, 0x01}}), "not a string"},
      {"unpaired surrogate", bplist({Bytes{0x61, 0xD8, 0x00}}), "unpaired surrogate"},
      {"non-ASCII ASCII string", bplist({Bytes{0x51, 0xE9}}), "non-ASCII"},
      {"128-bit integer beyond 64 bits",
       bplist({Bytes{0x14, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}),
       "integer out of range"},
      {"unknown marker", bplist({Bytes{0x70}}), "unsupported object type 0x70"},
      {"UID", bplist({Bytes{0x80, 0x01}}), "unsupported object type 0x80"},
      {"shared objects doubling", bplist(doubling), "expand beyond"},
      {"600 nested arrays", bplist(chain, 0, 2), "nesting too deep"},
  };
  // Every case must fail with its message; success or any other error fails the test.
  for (const auto& c : cases) {
    EXPECT_NE(read_error(as_text(c.bytes)).find(c.message), std::string::npos)
        << c.name << " gave: " << read_error(as_text(c.bytes));
  }
}

TEST(PlistBinary, ReadsTheFormsOtherWritersUse) {
  // 32-bit reals, a 16-bit offset table, a one-byte count in an extended length and a
  // key shared by two dictionaries.
  const Value root = [] {
    // Objects 1 and 2 are separate dictionaries that both point to key object 3 and value object
    // 4. The four-byte real is expected to read as 1.5, and the 0x5F string takes its length, 15,
    // from the one-byte integer that follows.
    auto document = read(as_text(bplist({
        Bytes{0xA3, 0x01, 0x02, 0x05},
        Bytes{0xD1, 0x03, 0x04},
        Bytes{0xD1, 0x03, 0x04},
        Bytes{0x52, 'i', 'd'},
        Bytes{0x22, 0x3F, 0xC0, 0x00, 0x00},
        Bytes{0x5F, 0x10, 0x0F, 'f', 'i', 'f', 't', 'e', 'e', 'n', ' ', 'l', 'e', 't', 't', 'e',
              'r', 's'},
    })));
    EXPECT_TRUE(document) << document.error().chain();
    return document ? document->root : Value();
  }();
  const Value expected = Array{Dictionary{{"id", 1.5}}, Dictionary{{"id", 1.5}}, "fifteen letters"};
  EXPECT_EQ(root, expected);
}

// Python's plistlib is an independent reader and writer of the binary form.
TEST(PlistBinary, PythonReadsWhatWeWriteAndWeReadWhatPythonWrites) {
  if (std::system("python3 -c 'import plistlib' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3 with plistlib is not available";
  // The process id in the name keeps concurrent runs from sharing a directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("orvane-plist-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto ours = dir / "ours.plist", xml = dir / "xml.plist", theirs = dir / "theirs.plist";
  const Value tree = sample_tree();
  auto bytes = write_binary(tree);
  ASSERT_TRUE(bytes);
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // Python reads it.
  std::ofstream(ours, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()),
             static_cast<std::streamsize>(bytes->size()));
  // Python reads our binary list and writes it back both as XML and in its own binary form.
  const std::string script =
      "import plistlib, sys\n"
      "v = plistlib.load(open(sys.argv[1], 'rb'))\n"
      "plistlib.dump(v, open(sys.argv[2], 'wb'), fmt=plistlib.FMT_XML)\n"
      "plistlib.dump(v, open(sys.argv[3], 'wb'), fmt=plistlib.FMT_BINARY)\n";
  const auto script_path = dir / "convert.py";
  // As above, the script file is flushed and closed before it is run.
  std::ofstream(script_path) << script;
  const std::string command = "python3 " + script_path.string() + " " + ours.string() + " " +
                              xml.string() + " " + theirs.string();
  // A nonzero status means Python failed to read our bytes or to write either file.
  ASSERT_EQ(std::system(command.c_str()), 0);
  // Python's XML output also exercises the XML reader against a writer other than our own.
  for (const auto& path : {xml, theirs}) {
    std::ifstream in(path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    auto back = read(content);
    ASSERT_TRUE(back) << path << ": " << back.error().chain();
    EXPECT_EQ(back->root, tree) << path;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvane::platform::plist
