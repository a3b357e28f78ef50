/*
 * Unit tests for the text helpers in wire/text.h, covering path comparison, extension lookup,
 * UTF-8 checks, fixed-buffer C strings, clamping, rounding and escaping, each checked against
 * expected outputs for edge inputs.
 */
#include "wire/text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orvane {
namespace {

// Repeated and trailing slashes are ignored, but a leading "./" or "/" counts as a different path.
TEST(Text, PathComparisonIsComponentWise) {
  EXPECT_TRUE(path_equals("orvane-mock", "orvane-mock"));
  EXPECT_TRUE(path_equals("orvane-mock//", "orvane-mock"));
  EXPECT_FALSE(path_equals("./orvane-mock", "orvane-mock"));
  EXPECT_FALSE(path_equals("/orvane-mock", "orvane-mock"));
  EXPECT_FALSE(path_equals("dir/orvane-mock", "orvane-mock"));
  EXPECT_TRUE(path_equals("/a//b/", "/a/b"));
}

TEST(Text, ExtensionOfTheLastComponent) {
  struct Case {
    const char* path;
    const char* extension;
  };
  // Only the last component is examined; a leading or trailing dot gives no extension, and case is
  // preserved.
  for (const Case& c :
       {Case{"a/b.CLAP", "CLAP"}, Case{"x.vst3/", "vst3"}, Case{".vst3", ""}, Case{"name.", ""},
        Case{"..", ""}, Case{"a.b.c", "c"}, Case{"dir.x/name", ""}, Case{"", ""}, Case{"/", ""}}) {
    EXPECT_EQ(path_extension(c.path), c.extension) << c.path;
  }
}

TEST(Text, Utf8ValidationAndLossyConversion) {
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));      // truncated
  EXPECT_EQ(lossy_utf8("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  const char fixed[4] = {'a', 'b', 'c', 'd'};  // no terminator inside the buffer
  EXPECT_EQ(read_c_string(fixed, sizeof fixed), "abcd");
  char out[4];
  // The four-byte buffer keeps three characters plus the terminator, so "hello" becomes "hel".
  write_c_string(out, sizeof out, "hello");
  EXPECT_STREQ(out, "hel");
}

TEST(Text, NumbersAndQuoting) {
  EXPECT_EQ(clamp01(1.7), 1.0);
  EXPECT_EQ(clamp01(-0.2), 0.0);
  // NaN is clamped to zero rather than propagated.
  EXPECT_EQ(clamp01(std::nan("")), 0.0);
  // Halves round away from zero, and out-of-range values saturate at INT64_MAX.
  EXPECT_EQ(round_nearest(2.5), 3);
  EXPECT_EQ(round_nearest(-2.5), -3);
  EXPECT_EQ(round_nearest(1e300), INT64_MAX);
  EXPECT_EQ(quoted("a\"b\\\n"), "\"a\\\"b\\\\\\n\"");
  // Only the apostrophe is left unescaped.
  EXPECT_EQ(xml_escaped("<a href=\"x\">&'</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;'&lt;/a&gt;");
}

}  // namespace
}  // namespace orvane
