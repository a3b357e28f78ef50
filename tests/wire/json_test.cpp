/*
 * Tests the JSON writer and reader directly. The writer tests pin exact text: shortest round-trip
 * floats with .0 on whole numbers and an exponent outside a fixed range, null for non-finite
 * values, and minimal string escapes. The reader tests cover escapes, plain strings that view the
 * input, integer ranges, syntax errors with line and column, nesting depth, and the helpers
 * read_struct, begin_enum and unit_variant that turn objects, arrays and enum forms into C++
 * values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "wire/json_reader.h"
#include "wire/json_writer.h"

namespace orvane::json {
namespace {

std::string f64_text(double value) {
  std::string out;
  append_f64(out, value);
  return out;
}

// Plain decimals are used from 1e-5 up to below 1e16, with exponent form outside that range, and
// whole numbers keep .0. For example, 1e15 prints as 1000000000000000.0 while 1e16 prints as 1e16.
TEST(JsonWriter, FloatsUseTheShortestRoundTripFormWithTheUsualLayout) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {0.5, "0.5"},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {-3.75, "-3.75"},
      {48000.0, "48000.0"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e21, "1e21"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-300, "-2.5e-300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f64_text(c.value), c.text) << c.text;
    // NaN and the infinities are written as null and cannot read back as numbers, so only finite
    // cases take the round trip.
    if (std::isfinite(c.value)) {
      const std::string text = f64_text(c.value);
      Reader in(text);
      const auto back = in.f64();
      ASSERT_TRUE(back) << back.error().chain();
      // Comparing bit patterns tells -0.0 apart from 0.0, which == would treat as equal.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(c.value))
          << c.text;
    }
  }
}

TEST(JsonWriter, StringsUseTheWireEscapesAndPassUtf8Through) {
  std::string out;
  append_string(out, std::string("q\"b\\s\b\f\n\r\t\x01\x1f\x7f/\0z", 16) + "é€😀");
  EXPECT_EQ(out, "\"q\\\"b\\\\s\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\\u0000zé€😀\"");
}

// The writer inserts commas and colons from the call sequence alone. Callers only mark keys,
// values and nesting.
TEST(JsonWriter, WritesCompactlyInOrder) {
  std::string text;
  Writer out(text);
  out.begin_object();
  out.key("a");
  out.begin_array();
  out.u64(1);
  out.null();
  out.boolean(false);
  out.begin_object();
  out.end_object();
  out.end_array();
  out.key("b");
  out.string("x");
  out.end_object();
  EXPECT_EQ(text, R"({"a":[1,null,false,{}],"b":"x"})");
}

TEST(JsonReader, DecodesStringEscapes) {
  Reader in(R"( "a\"\\\/\b\f\n\r\t\u0041\u00e9\u20ac\ud83d\ude00z" )");
  const auto text = in.string();
  ASSERT_TRUE(text) << text.error().chain();
  EXPECT_EQ(*text, "a\"\\/\b\f\n\r\tAé€😀z");
  // finish succeeds because only white space follows the string.
  EXPECT_TRUE(in.finish());
}

// plain_string returns a view into the input, and the pointer check proves no copy was made. It
// refuses any string with an escape, since a view cannot hold the decoded text.
TEST(JsonReader, PlainStringsAreViewsOfTheInputAndEscapesAreRefused) {
  const std::string body = R"(["00ab", "0\u0030"])";
  Reader in(body);
  ASSERT_TRUE(in.begin_array("a list"));
  ASSERT_TRUE(*in.next_element());
  const auto view = in.plain_string("a hex string");
  ASSERT_TRUE(view);
  EXPECT_EQ(*view, "00ab");
  // The offset 2 skips the [ and the opening quote.
  EXPECT_EQ(view->data(), body.data() + 2);
  ASSERT_TRUE(*in.next_element());
  const auto escaped = in.plain_string("a hex string");
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().chain(),
            "invalid type: string \"00\", expected a hex string at line 1 column 18");
}

TEST(JsonReader, LongStringsStopAtTheRightByteAtEveryOffset) {
  // The scan runs eight bytes at a time; a stop byte may sit anywhere in a word, and
  // bytes of 0x80 and above (UTF-8) must never stop it.
  for (std::size_t length = 0; length < 24; ++length) {
    std::string text;
    // Every third character is the two-byte é, so bytes of 0x80 and above fall at varied offsets
    // within each eight-byte word.
    for (std::size_t i = 0; i < length; ++i) text += (i % 3 == 0) ? "\xc3\xa9" : "a";
    const std::string body = "\"" + text + "\"";
    Reader in(body);
    const auto view = in.plain_string("text");
    ASSERT_TRUE(view) << length;
    EXPECT_EQ(*view, text);
    for (const char stop : {'\\', '\x01', '\x1f'}) {
      for (std::size_t at = 0; at < text.size(); ++at) {
        std::string bad = text;
        bad[at] = stop;
        // A backslash is followed by n so that it forms a valid escape, which plain_string must
        // still refuse. The control bytes are invalid in any case.
        const std::string bad_body = "\"" + bad + (stop == '\\' ? "n\"" : "\"");
        Reader again(bad_body);
        EXPECT_FALSE(again.plain_string("text")) << length << " " << at;
      }
    }
  }
}

// Integers outside u32 are value errors. Fractions, exponents and integers too large for 64 bits
// are type errors that show the parsed double, so 2^64 appears as 1.8446744073709552e19.
TEST(JsonReader, NumbersAndTheirRanges) {
  const auto u32 = [](std::string_view text) { return Reader(text).u32(); };
  EXPECT_EQ(*u32("0"), 0u);
  EXPECT_EQ(*u32("4294967295"), 4294967295u);
  // -0 counts as the integer zero and is accepted.
  EXPECT_EQ(*u32("-0"), 0u);
  EXPECT_EQ(u32("4294967296").error().chain(),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  EXPECT_EQ(u32("-1").error().chain(),
            "invalid value: integer `-1`, expected u32 at line 1 column 2");
  EXPECT_EQ(u32("1.0").error().chain(),
            "invalid type: floating point `1.0`, expected u32 at line 1 column 3");
  EXPECT_EQ(u32("1e2").error().chain(),
            "invalid type: floating point `100.0`, expected u32 at line 1 column 3");
  EXPECT_EQ(u32("18446744073709551616").error().chain(),
            "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column "
            "20");
  EXPECT_EQ(u32("\"7\"").error().chain(),
            "invalid type: string \"7\", expected u32 at line 1 column 3");

  const auto f64 = [](std::string_view text) -> Result<double> {
    Reader in(text);
    const double value = ORVANE_TRY(in.f64());
    ORVANE_TRY_VOID(in.finish());
    return value;
  };
  EXPECT_EQ(*f64("7"), 7.0);
  EXPECT_EQ(*f64("-0.25e1"), -2.5);
  EXPECT_EQ(*f64("1E-2"), 0.01);
  // Underflow rounds to 0.0, but overflow to infinity is an error.
  EXPECT_EQ(*f64("1e-400"), 0.0);
  EXPECT_EQ(f64("1e400").error().chain(), "number out of range at line 1 column 5");
  EXPECT_EQ(f64("null").error().chain(), "invalid type: null, expected f64 at line 1 column 4");
  // Each of these breaks the number grammar: leading zeros, a bare sign or point, a missing
  // exponent digit, a plus sign, or hex.
  for (const char* bad : {"01", "1.", "-", ".5", "1e", "1e+", "+1", "0x10", "1.e3"}) {
    EXPECT_FALSE(f64(bad)) << bad;
  }
}

TEST(JsonReader, SyntaxErrorsNameTheProblemAndItsPosition) {
  const struct {
    const char* body;
    const char* message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"\"Ok\"x", "trailing characters at line 1 column 5"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"@", "expected value at line 1 column 1"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
  };
  for (const auto& c : cases) {
    // Skipping does not look at the bytes of a string; reading one does.
    Reader in(c.body);
    Result<void> result = in.skip_value();
    // Skipping accepts the invalid UTF-8 byte, so for that one case the same text is read again
    // with string() to get its error.
    if (std::string_view(c.message).starts_with("invalid unicode")) {
      Reader again(c.body);
      const auto text = again.string();
      result = text ? Result<void>() : fail(text.error());
    }
    // Skipping succeeds on input whose fault follows the value, such as trailing characters, so
    // finish must be checked as well.
    if (result) result = in.finish();
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(result.error().chain(), c.message) << c.body;
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidData);
  }
}

// 127 nested levels pass and 128 fail, with the error at column 128, the 128th [.
TEST(JsonReader, NestingIsLimitedTo127Levels) {
  const auto nested = [](int depth, char open, char close) {
    return std::string(static_cast<std::size_t>(depth), open) +
           std::string(static_cast<std::size_t>(depth), close);
  };
  for (const auto& [open, close] : {std::pair{'[', ']'}, std::pair{'{', '}'}}) {
    std::string ok = nested(127, '[', ']');
    // Object levels need keys, so 126 {"k": wrappers around an innermost {} also make 127 levels.
    if (open == '{') {
      ok.clear();
      for (int i = 0; i < 126; ++i) ok += "{\"k\":";
      ok += "{}" + std::string(126, '}');
    }
    Reader fine(ok);
    EXPECT_TRUE(fine.skip_value() && fine.finish()) << open;
  }
  const std::string too_deep = nested(128, '[', ']');
  Reader deep(too_deep);
  const auto result = deep.skip_value();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "recursion limit exceeded at line 1 column 128");
  // Far deeper input fails the same way without using the stack.
  const std::string far_too_deep(1'000'000, '[');
  Reader deeper(far_too_deep);
  EXPECT_FALSE(deeper.skip_value());
}

// The message names the kind of value at the reader's position, and for scalars it quotes the
// value as found.
TEST(JsonReader, InvalidTypeMessagesDescribeWhatWasFound) {
  const struct {
    const char* body;
    const char* found;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"-5", "integer `-5`"},
      {"2.5", "floating point `2.5`"},
      {"\"a\\nb\"", "string \"a\\nb\""},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    Reader in(c.body);
    const std::string message = in.invalid_type("a widget").message();
    EXPECT_TRUE(
        message.starts_with(std::string("invalid type: ") + c.found + ", expected a widget at"))
        << message;
  }
  // boolean() on an array reports a sequence at column 1, the position of the [.
  Reader in("[1]");
  EXPECT_EQ(in.boolean().error().chain(),
            "invalid type: sequence, expected a boolean at line 1 column 1");
}

constexpr std::string_view kColours[] = {"Red", "Green", "Blue"};
// Three names are listed but read_struct is given 2 below, so left and right are required and
// extra is optional. A short array error still states 3.
constexpr std::string_view kPairFields[] = {"left", "right", "extra"};

struct Pair {
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  bool extra = false;
};

// read_struct calls the lambda with the index of each field it reads: by position for arrays, or
// by matching an object key against kPairFields. Unknown keys are skipped.
Result<Pair> read_pair(std::string_view body) {
  Reader in(body);
  Pair pair;
  ORVANE_TRY_VOID(
      read_struct(in, "struct Pair", kPairFields, 2, [&](std::size_t i) -> Result<void> {
        if (i == 0) pair.left = ORVANE_TRY(in.u32());
        if (i == 1) pair.right = ORVANE_TRY(in.u32());
        if (i == 2) pair.extra = ORVANE_TRY(in.boolean());
        return {};
      }));
  ORVANE_TRY_VOID(in.finish());
  return pair;
}

TEST(JsonReader, StructuresComeFromObjectsOrArrays) {
  for (const char* body :
       {R"({"left":1,"right":2})", R"({"right":2,"x":[{"y":[]}],"left":1})", "[1,2]",
        " [ 1 , 2 ] \n", R"({"left":1,"right":2,"extra":true})", "[1,2,true]"}) {
    const auto pair = read_pair(body);
    ASSERT_TRUE(pair) << body << ": " << pair.error().chain();
    EXPECT_EQ(pair->left, 1u);
    EXPECT_EQ(pair->right, 2u);
  }
  // A four-element array reads its three fields, and then finish sees the fourth element as
  // trailing characters.
  const struct {
    const char* body;
    const char* message;
  } errors[] = {
      {R"({"left":1})", "missing field `right` at line 1 column 10"},
      {R"({})", "missing field `left` at line 1 column 2"},
      {R"({"left":1,"left":2,"right":3})", "duplicate field `left` at line 1 column 17"},
      {"[1]", "invalid length 1, expected struct Pair with 3 elements at line 1 column 3"},
      {"[1,2,true,4]", "trailing characters at line 1 column 11"},
      {"\"x\"", "invalid type: string \"x\", expected struct Pair at line 1 column 3"},
  };
  for (const auto& e : errors) {
    const auto pair = read_pair(e.body);
    ASSERT_FALSE(pair) << e.body;
    EXPECT_EQ(pair.error().chain(), e.message);
  }
}

// An enum value is either the bare name or a one-key object holding null. begin_enum returns the
// matched index, 1 for Green, and unit_variant then consumes the null form or nothing.
TEST(JsonReader, EnumerationsAcceptBothDataLessForms) {
  for (const char* body : {"\"Green\"", "{\"Green\":null}", " { \"Green\" : null } "}) {
    Reader in(body);
    const auto tag = begin_enum(in, kColours);
    ASSERT_TRUE(tag) << body;
    EXPECT_EQ(tag->index, 1u);
    EXPECT_TRUE(unit_variant(in, *tag)) << body;
    EXPECT_TRUE(in.finish()) << body;
  }
  const struct {
    const char* body;
    const char* message;
  } errors[] = {
      {"\"green\"",
       "unknown variant `green`, expected one of `Red`, `Green`, `Blue` at line 1 "
       "column 7"},
      {"{\"Pink\":null}",
       "unknown variant `Pink`, expected one of `Red`, `Green`, `Blue` at "
       "line 1 column 8"},
      {"{\"Red\":1}", "invalid type: integer `1`, expected unit variant at line 1 column 8"},
      {"{\"Red\":null,\"Blue\":null}", "expected `}` at line 1 column 12"},
      {"5", "invalid type: integer `5`, expected variant identifier at line 1 column 1"},
  };
  for (const auto& e : errors) {
    Reader in(e.body);
    Result<void> result = fail("unreached");
    // An unknown name or a non-string fails in begin_enum. A non-null payload or a second key
    // fails in unit_variant.
    if (const auto tag = begin_enum(in, kColours)) {
      result = unit_variant(in, *tag);
    } else {
      result = fail(tag.error());
    }
    ASSERT_FALSE(result) << e.body;
    EXPECT_EQ(result.error().chain(), e.message);
  }
}

}  // namespace
}  // namespace orvane::json
