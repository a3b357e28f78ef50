/*
 * Checks the JSON form of plug-in descriptors, parameter info and setup. Encoding must give one
 * fixed compact text. Decoding must accept objects with keys in any order, unknown keys, one-key
 * enum objects and positional arrays. Every rejection must carry a message that names the problem
 * with its line and column. The helpers build descriptor texts from pieces, so each error case
 * differs from a valid text in one spot and the columns in the expected messages count bytes of
 * those built texts.
 */
#include "wire/descriptor_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace orvane {
namespace {

// Expected encoding of the second entry of infos(): fields in declaration order, no white space,
// the format as a bare variant name, and windows written even when false.
constexpr std::string_view kSineJson =
    R"({"plugin":{"format":"Clap","path":"orvane-mock","id":"orvane.mock.sine","name":"Mock Sine","vendor":"Orvane","windows":false},"instrument":true,"midi_input":true,"version":"1.0","category":"Instrument|Synth"})";

// A descriptor text with `plugin_fields` inside "plugin" and `info_tail` after it.
std::string info_json(std::string_view plugin_fields, std::string_view info_tail) {
  // The tail must bring its own leading comma. Example: fields "id":"X" and tail ,"a":1 give
  // {"plugin":{"id":"X"},"a":1}.
  return R"({"plugin":{)" + std::string(plugin_fields) + "}" + std::string(info_tail) + "}";
}

// A full reference without windows, so decoding it also checks that a missing windows field reads
// as false.
constexpr std::string_view kRefFields =
    R"("format":"Vst3","path":"/p/a.vst3","id":"X","name":"N","vendor":"V")";
// The four info fields that follow plugin, leading comma included, so the tail can be appended
// right after the plugin object.
constexpr std::string_view kInfoTail =
    R"(,"instrument":false,"midi_input":true,"version":"2","category":"Fx")";

// Keeps the cases short. decode_plugin_info also rejects text after the value, as the last error
// case shows.
Result<PluginInfo> decode(std::string_view text) {
  return decode_plugin_info(text);
}

// Fixed data is checked in both directions: the second descriptor encodes byte for byte to
// kSineJson, each descriptor survives encode then decode unchanged, and decoding kSineJson then
// encoding it gives the same text again.
TEST(DescriptorJson, TheMockDescriptorsRoundTripExactly) {
  const auto mocks = infos();
  // The index 1 below and the loop both rely on there being exactly two entries.
  ASSERT_EQ(mocks.size(), 2u);
  const auto text = encode_plugin_info(mocks[1]);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kSineJson);
  for (const PluginInfo& info : mocks) {
    const auto back = decode(*encode_plugin_info(info));
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(*back, info);
  }
  const auto decoded = decode(kSineJson);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*encode_plugin_info(*decoded), kSineJson);
}

// Covers escaping: quotes and backslashes in the path, multi-byte UTF-8 passed through, control
// bytes in the name, and an empty version.
TEST(DescriptorJson, AnyUtf8DescriptorRoundTrips) {
  PluginInfo info;
  // The explicit length 7 keeps the embedded control bytes in the name. windows is true here so
  // that its encoding can be checked.
  info.plugin = PluginRef{Format::AudioUnit, "/Library/Audio/Plug-Ins/Ünïcode \"q\"\\.component",
                          "aufx:dely:Acme",  std::string("ctl\x01\x1f\n\t", 7),
                          "€ vendor 😀",      true};
  info.instrument = true;
  info.version = "";
  info.category = "Fx|Delay";
  const auto text = encode_plugin_info(info);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("name":"ctl\u0001\u001f\n\t")"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("windows":true)"), std::string::npos);
  const auto back = decode(*text);
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(*back, info);
  // The copy an opened plug-in keeps is its own.
  PluginInfo copy = info;
  // The test requires a change to the copy's path to leave info unequal, so the two must not share
  // the path.
  copy.plugin.path += "x";
  EXPECT_NE(copy, info);
}

// Decoding accepts more forms than encoding writes: windows left out, objects reordered with
// unknown keys, the format as a one-key object, and positional arrays. Each form must equal the
// same descriptor.
TEST(DescriptorJson, DecodingAcceptsEveryInputForm) {
  const auto windows_absent = decode(info_json(kRefFields, kInfoTail));
  ASSERT_TRUE(windows_absent) << windows_absent.error().chain();
  EXPECT_FALSE(windows_absent->plugin.windows);
  EXPECT_EQ(windows_absent->plugin.format, Format::Vst3);
  EXPECT_EQ(windows_absent->plugin.path, "/p/a.vst3");

  const std::string audio_unit =
      R"({"format":"AudioUnit","path":"p","id":"i","name":"n","vendor":"v","windows":true})";
  const auto with_windows = decode(R"({"plugin":)" + audio_unit + std::string(kInfoTail) + "}");
  ASSERT_TRUE(with_windows) << with_windows.error().chain();
  // AudioUnit is checked by its value 3, which pins the order Clap, Vst3, Vst2, AudioUnit, Lv2
  // that the unknown-variant message also lists.
  EXPECT_EQ(static_cast<int>(with_windows->plugin.format), 3);
  EXPECT_TRUE(with_windows->plugin.windows);
  // A true windows flag must be written back out.
  EXPECT_NE(encode_plugin_info(*with_windows)->find(R"("windows":true)"), std::string::npos);

  // Keys in any order, unknown keys with any value skipped in both objects, the
  // one-key object form of the format, white space around.
  const std::string shuffled =
      R"( {"category":"Fx","extra":[{"a":[1,{"b":null}]}],"version":"2","midi_input":true,)"
      R"("plugin":{"vendor":"V","name":"N","x":{"y":[]},"id":"X","path":"/p/a.vst3",)"
      R"("format":{"Vst3":null}},"instrument":false} )";
  // The unknown keys carry nested arrays and objects. They are skipped whole, and the result must
  // match the plain text decoded above.
  const auto reordered = decode(shuffled);
  ASSERT_TRUE(reordered) << reordered.error().chain();
  EXPECT_EQ(*reordered, *windows_absent);

  // Arrays in declaration order, the reference with or without its sixth element.
  for (const char* array : {R"([["Vst3","/p/a.vst3","X","N","V"],false,true,"2","Fx"])",
                            R"([["Vst3","/p/a.vst3","X","N","V",false],false,true,"2","Fx"])"}) {
    // Arrays are read by position. A five-element reference leaves windows false, so both forms
    // match windows_absent.
    const auto from_array = decode(array);
    ASSERT_TRUE(from_array) << array << ": " << from_array.error().chain();
    EXPECT_EQ(*from_array, *windows_absent);
  }
}

TEST(DescriptorJson, DecodingErrorsSayWhatIsWrong) {
  const std::string ref_ok(kRefFields);
  // Each body differs from a valid descriptor in one place, and the whole chain must match. The
  // column is the 1-based byte of the last character read. For example, "clap" ends at 26:
  // {"plugin":{ is 11 bytes, "format": adds 9, and "clap" adds 6. A missing field is reported at
  // the closing brace, 117 for the body without version. The length cases show that a four-element
  // reference fails, while the message states the full count of 6.
  const struct {
    std::string body;
    std::string message;
  } cases[] = {
      {info_json(R"("format":"clap","path":"p","id":"i","name":"n","vendor":"v")", kInfoTail),
       "unknown variant `clap`, expected one of `Clap`, `Vst3`, `Vst2`, `AudioUnit`, `Lv2` at line 1 "
       "column 26"},
      {info_json(ref_ok, R"(,"instrument":false,"midi_input":true,"version":"2")"),
       "missing field `category` at line 1 column 131"},
      {info_json(ref_ok, R"(,"instrument":false,"midi_input":true)"),
       "missing field `version` at line 1 column 117"},
      {info_json(R"("format":"Vst3","path":"p","id":"i","id":"j","name":"n","vendor":"v")",
                 kInfoTail),
       "duplicate field `id` at line 1 column 52"},
      {info_json(R"("format":"Vst3","path":5,"id":"i","name":"n","vendor":"v")", kInfoTail),
       "invalid type: integer `5`, expected path string at line 1 column 35"},
      {info_json(R"("format":"Vst3","path":"p","id":null,"name":"n","vendor":"v")", kInfoTail),
       "invalid type: null, expected a string at line 1 column 47"},
      {info_json(ref_ok, R"(,"instrument":"yes","midi_input":true,"version":"2","category":"")"),
       "invalid type: string \"yes\", expected a boolean at line 1 column 98"},
      {info_json(R"("format":7,"path":"p","id":"i","name":"n","vendor":"v")", kInfoTail),
       "invalid type: integer `7`, expected variant identifier at line 1 column 21"},
      {R"({"plugin":"p","instrument":false,"midi_input":true,"version":"2","category":""})",
       "invalid type: string \"p\", expected struct PluginRef at line 1 column 13"},
      {"true", "invalid type: boolean `true`, expected struct PluginInfo at line 1 column 4"},
      {R"([["Vst3","p","i","n"],false,true,"2","Fx"])",
       "invalid length 4, expected struct PluginRef with 6 elements at line 1 column 21"},
      {R"([["Vst3","p","i","n","v"],false,true,"2"])",
       "invalid length 4, expected struct PluginInfo with 5 elements at line 1 column 41"},
      {std::string(kSineJson) + " x", "trailing characters at line 1 column 210"},
  };
  for (const auto& c : cases) {
    const auto result = decode(c.body);
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(result.error().chain(), c.message) << c.body;
  }
}

// A path that is not valid UTF-8 cannot be written as a JSON string, so encoding fails instead of
// producing text.
TEST(DescriptorJson, NonUtf8PathsCannotBeEncoded) {
  PluginInfo info = infos()[0];
  info.plugin.path = "/plug-ins/bad\xff.clap";
  const auto text = encode_plugin_info(info);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().chain(), "path contains invalid UTF-8 characters");
  // The bad entry comes second, so a scan output fails as a whole even after a good entry.
  const auto scan = to_json(ScanOutput{std::vector<PluginInfo>{infos()[1], info}});
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().chain(), "path contains invalid UTF-8 characters");
}

// Writes one ParamInfo through json::Writer into a fresh string, so exact texts can be compared.
std::string param_json(const ParamInfo& param) {
  std::string text;
  json::Writer out(text);
  write_json(out, param);
  return text;
}

TEST(ParamInfoJson, EncodesEveryFieldAndDecodesBack) {
  // Fields are given in the JSON order: id, name, module, default, steps, automatable, hidden,
  // bypass. A nullopt steps is written as null.
  ParamInfo gain{3, "Gain", "Main/Out", 1.0, std::nullopt, true, false, false};
  EXPECT_EQ(param_json(gain),
            R"({"id":3,"name":"Gain","module":"Main/Out","default":1.0,"steps":null,)"
            R"("automatable":true,"hidden":false,"bypass":false})");
  ParamInfo bypass{7, "Bypass", "", 0.5, 1u, false, true, true};
  EXPECT_EQ(param_json(bypass), R"({"id":7,"name":"Bypass","module":"","default":0.5,"steps":1,)"
                                R"("automatable":false,"hidden":true,"bypass":true})");
  // A NaN default has no JSON number form and is written as null, while steps still prints as the
  // number 12.
  ParamInfo nan{1, "N", "", std::numeric_limits<double>::quiet_NaN(), 12u, true, false, false};
  EXPECT_NE(param_json(nan).find(R"("default":null,"steps":12)"), std::string::npos);

  // The round trip compares re-encoded text rather than structs, because a NaN default never
  // compares equal to itself.
  for (const ParamInfo& param : {gain, bypass, nan}) {
    const std::string text = param_json(param);
    json::Reader in(text);
    const auto back = read_param_info(in);
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(param_json(*back), text);
  }
}

// Reads a Setup, then requires the input to end, so trailing text fails just as it does for
// descriptors.
Result<Setup> decode_setup(std::string_view text) {
  json::Reader in(text);
  const Setup setup = ORVANE_TRY(read_setup(in));
  ORVANE_TRY_VOID(in.finish());
  return setup;
}

// Setup encodes as an object, but it decodes from objects in any key order with unknown keys
// skipped, or from a two-element array. The integer 48000 is accepted for the floating sample
// rate.
TEST(SetupJson, DecodesObjectsAndArraysAndNamesWhatIsWrong) {
  std::string text;
  json::Writer out(text);
  write_json(out, orvane::Setup{48000.0, 512});
  EXPECT_EQ(text, R"({"sample_rate":48000.0,"max_frames":512})");
  for (const char* body : {R"({"sample_rate":48000.0,"max_frames":512})",
                           R"({"max_frames":512,"bits":24,"sample_rate":48000})", "[48000,512]"}) {
    const auto setup = decode_setup(body);
    ASSERT_TRUE(setup) << body << ": " << setup.error().chain();
    EXPECT_EQ(setup->sample_rate, 48000.0);
    EXPECT_EQ(setup->max_frames, 512u);
  }
  // A negative max_frames is reported as an invalid value, not an invalid type, because it is an
  // integer that does not fit u32.
  const struct {
    const char* body;
    const char* message;
  } errors[] = {
      {R"({"sample_rate":44100})", "missing field `max_frames` at line 1 column 21"},
      {R"({"max_frames":1,"sample_rate":1,"max_frames":2})",
       "duplicate field `max_frames` at line 1 column 45"},
      {"[44100]", "invalid length 1, expected struct Setup with 2 elements at line 1 column 7"},
      {R"({"sample_rate":44100,"max_frames":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 36"},
  };
  for (const auto& e : errors) {
    const auto setup = decode_setup(e.body);
    ASSERT_FALSE(setup) << e.body;
    EXPECT_EQ(setup.error().chain(), e.message);
  }
}

}  // namespace
}  // namespace orvane
