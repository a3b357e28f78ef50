// Reading a bundle's moduleinfo.json as plug-ins really ship it.

#include <gtest/gtest.h>

#include "formats/vst3/moduleinfo.h"

namespace orvane::vst3 {
namespace {

// Each case pairs raw text with its cleaned form. A comma is dropped only when white space and
// then a closing bracket follow it, so "1," and "1,  " stay whole. Comments are cut out, but the
// newline that ends a line comment stays. An unterminated block comment runs to the end of the
// text. Text inside a string, even an unterminated one, is copied unchanged.
TEST(Vst3ModuleInfo, cleaning_drops_comments_and_trailing_commas_but_never_touches_strings) {
  struct Case {
    std::string_view text;
    std::string_view cleaned;
  };
  const Case cases[] = {
      {R"([1, 2 , ])", R"([1, 2  ])"},
      {"{\"a\": 1,\n\t}", "{\"a\": 1\n\t}"},
      {"[1,\xE2\x80\x83]", "[1\xE2\x80\x83]"},  // an em space is white space too
      {R"(["a,]", "b//c", "d/*e*/", "\",]"])", R"(["a,]", "b//c", "d/*e*/", "\",]"])"},
      {"1, // note, ]\n2", "1, \n2"},
      {"1 // to the end", "1 "},
      {"1 /* block, ] */ 2", "1  2"},
      {"1 /**/ 2", "1  2"},
      {"1 /*/ 2 */ 3", "1  3"},
      {"1 /* unterminated", "1 "},
      {"1,", "1,"},
      {"1,  ", "1,  "},
      {"a / b /", "a / b /"},
      {"\"unterminated \\", "\"unterminated \\"},
  };
  // The input is streamed with a failure so the case that broke can be seen.
  for (const Case& c : cases) EXPECT_EQ(clean_module_info(c.text), c.cleaned) << c.text;
}

// The fixture mixes comments, trailing commas, a controller class and a CID padded with spaces.
// Sub categories appear once as a '|' list and once as an array holding a number.
constexpr std::string_view kModuleInfo = R"({
  // Written by hand, the way plug-ins ship it.
  "Name": "Demo",
  "Version": "1.2.3",
  "Factory Info": { "Vendor": "Maker", "URL": "", "E-Mail": "", /* flags */ "Flags": {}, },
  "Classes": [
    { "CID": "0123456789ABCDEF0123456789ABCDEF", "Category": "Audio Module Class",
      "Name": "Reverb", "Sub Categories": "Fx|Reverb", },
    { "CID": "00000000000000000000000000000001", "Category": "Component Controller Class",
      "Name": "Reverb Controller" },
    { "CID": " fedcba9876543210fedcba9876543210 ", "Category": "Audio Module Class",
      "Name": "Synth", "Vendor": "", "Version": "9",
      "Sub Categories": ["Instrument", 7, "Synth"] },
  ],
})";

TEST(Vst3ModuleInfo, reads_the_audio_classes_with_module_fallbacks) {
  const auto classes = read_module_info(kModuleInfo);
  ASSERT_TRUE(classes) << classes.error().chain();
  // Only the two audio classes come back; the controller class is dropped. Reverb has no vendor or
  // version of its own, so it takes "Maker" and "1.2.3" from the module. Synth's empty vendor is
  // kept as written, the 7 in its sub categories is skipped, and its CID keeps its spaces.
  const std::vector<ModuleClass> expected = {
      {"0123456789ABCDEF0123456789ABCDEF", "Reverb", "Maker", "1.2.3", {"Fx", "Reverb"}},
      {" fedcba9876543210fedcba9876543210 ", "Synth", "", "9", {"Instrument", "Synth"}},
  };
  EXPECT_EQ(*classes, expected);
}

TEST(Vst3ModuleInfo, refuses_what_it_cannot_use) {
  struct Case {
    std::string_view text;
    std::string_view message;  // the start of the error
  };
  // These fail with a named message: Classes missing or not an array, a CID of 31 or 33 digits or
  // with a non-hex digit, and a missing CID, which shows as empty. Trailing text, a bad escape, an
  // invalid byte and deep nesting only need to fail, so their expected prefix is empty.
  const Case cases[] = {
      {R"({"Classes": {}})", "moduleinfo.json has no classes"},
      {R"({})", "moduleinfo.json has no classes"},
      {R"({"Classes": [{"Category": "Audio Module Class", "CID": "0123456789ABCDEF0123456789ABCDE"}]})",
       "bad class id \"0123456789ABCDEF0123456789ABCDE\" in moduleinfo.json"},
      {R"({"Classes": [{"Category": "Audio Module Class", "CID": "0123456789ABCDEF0123456789ABCDEF0"}]})",
       "bad class id"},
      {R"({"Classes": [{"Category": "Audio Module Class", "CID": "0123456789ABCDEF0123456789ABCDEG"}]})",
       "bad class id"},
      {R"({"Classes": [{"Category": "Audio Module Class"}]})", "bad class id \"\""},
      {R"({"Classes": []} x)", ""},
      {R"({"Classes": ["\x"]})", ""},
      {"{\"Classes\": [\"\xFF\"]}", ""},
      {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
       "[["
       "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[",
       ""},
  };
  for (const Case& c : cases) {
    const auto classes = read_module_info(c.text);
    ASSERT_FALSE(classes) << c.text;
    EXPECT_TRUE(classes.error().message().starts_with(c.message)) << classes.error().chain();
  }
  // A class of another category is skipped before its CID is read, so the numeric CID doesn't fail
  // it; the result is a success with no classes.
  const auto none = read_module_info(R"({"Classes": [{"Category": "Other", "CID": 5}]})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace orvane::vst3
