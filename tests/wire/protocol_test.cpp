/*
 * Checks the JSON wire protocol of wire/protocol.h and the hex helpers of wire/hex.h. Commands,
 * responses, hellos and notices are encoded with to_json and decoded with decode_message. Most
 * tests decode a text and encode it again, so a whole message is compared as one string. Decoding
 * accepts several spellings, such as arrays for structs, null-valued objects for unit variants,
 * unknown fields and either hex case, while encoding writes one canonical form. Failed decodes
 * must give an InvalidData error naming the position, and non-finite numbers must travel as null.
 */
#include "wire/protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "wire/hex.h"

namespace orvane::bridge {
namespace {

// A quiet NaN, used where a plug-in reports a number that JSON cannot hold.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A full plug-in description for Open requests; its fields are in the encoder's order, because
// round-trip texts are compared byte for byte.
constexpr std::string_view kSine =
    R"({"plugin":{"format":"Clap","path":"orvane-mock","id":"orvane.mock.sine","name":"Mock Sine","vendor":"Orvane","windows":false},"instrument":true,"midi_input":true,"version":"1.0","category":"Instrument|Synth"})";
// One parameter as the encoder writes it inside Opened and Params responses; an unset optional
// such as steps is written null.
constexpr std::string_view kGainParam =
    R"({"id":0,"name":"Gain","module":"","default":0.5,"steps":null,"automatable":true,"hidden":false,"bypass":false})";

// Encodes a message and records a test failure with the error chain if encoding fails. In that
// case it returns an empty string, so the caller's comparison still runs and fails visibly.
template <class Message>
std::string json_of(const Message& message) {
  const auto text = to_json(message);
  EXPECT_TRUE(text) << text.error().chain();
  return text ? *text : std::string();
}

// Decodes `text` as `Message` and encodes it again.
template <class Message>
std::string reencoded(std::string_view text) {
  const auto message = decode_message<Message>(text);
  // A decode failure becomes text prefixed with "error: ", so one EXPECT_EQ can compare expected
  // failures and successes alike.
  if (!message) return "error: " + message.error().chain();
  return json_of(*message);
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  const std::vector<std::uint8_t> bytes{0x00, 0xAB, 0xFF};
  EXPECT_EQ(hex_encode(bytes), "00abff");
  // Either case of hex digit decodes, while hex_encode writes only lower case.
  EXPECT_EQ(*hex_decode("00ABff"), bytes);
  EXPECT_EQ(*hex_decode("00abff"), bytes);
  // An empty text and an empty byte vector map to each other.
  EXPECT_TRUE(hex_decode("")->empty());
  EXPECT_EQ(hex_encode({}), "");
  // An odd length is refused before any digit is checked, and a space counts as a bad digit.
  EXPECT_EQ(hex_decode("abc").error().chain(), "odd hex length");
  EXPECT_EQ(hex_decode("zz").error().chain(), "bad hex digit");
  EXPECT_EQ(hex_decode("0g").error().chain(), "bad hex digit");
  EXPECT_EQ(hex_decode("00 1").error().chain(), "bad hex digit");
  // All 256 byte values must survive encoding followed by decoding.
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(*hex_decode(hex_encode(all)), all);
}

TEST(Protocol, EveryRequestFormRoundTripsExactly) {
  // One example of each request form in canonical spelling: unit variants are bare strings, and
  // the others are objects with their fields in declaration order.
  const std::string examples[] = {
      R"({"instance":0,"request":{"Initialize":{"dispatch":"/dev/shm/orvane-dispatch"}}})",
      R"({"instance":1,"request":{"Open":{"info":)" + std::string(kSine) + "}}}",
      R"({"instance":3,"request":"Params"})",
      R"({"instance":2,"request":{"Value":{"id":7}}})",
      R"({"instance":2,"request":{"SetValue":{"id":7,"value":0.25}}})",
      R"({"instance":2,"request":{"FormatValue":{"id":7,"value":0.25}}})",
      R"({"instance":2,"request":{"ParseValue":{"id":7,"text":"-6 dB \"x\""}}})",
      R"({"instance":2,"request":"Latency"})",
      R"({"instance":2,"request":"SaveState"})",
      R"({"instance":2,"request":{"LoadState":{"state":"00abff"}}})",
      R"({"instance":2,"request":{"LoadState":{"state":""}}})",
      R"({"instance":2,"request":"OpenEditor"})",
      R"({"instance":2,"request":"CloseEditor"})",
      R"({"instance":2,"request":"Idle"})",
      R"({"instance":4096,"request":{"Processor":{"setup":{"sample_rate":48000.0,"max_frames":512},"shm":"/orvane-4096","max_events":512}}})",
      R"({"instance":2,"request":"Close"})",
      R"({"instance":0,"request":"Shutdown"})",
  };
  // Each canonical text must come back unchanged. The Request case shows that a request also
  // decodes on its own, without the Command wrapper.
  for (const std::string& text : examples) EXPECT_EQ(reencoded<Command>(text), text);
  EXPECT_EQ(reencoded<Request>(R"({"SetValue":{"id":7,"value":0.25}})"),
            R"({"SetValue":{"id":7,"value":0.25}})");
}

TEST(Protocol, RequestsDecodeFromEveryAcceptedForm) {
  const struct {
    const char* body;
    const char* canonical;
  } cases[] = {
      {R"([0,"Shutdown"])", R"({"instance":0,"request":"Shutdown"})"},
      {R"({"instance":3,"request":{"Params":null}})", R"({"instance":3,"request":"Params"})"},
      {R"({"request":{"Idle":null},"instance":9,"priority":[1,{"x":2}]})",
       R"({"instance":9,"request":"Idle"})"},
      {R"([5,{"SetValue":[7,0.25]}])",
       R"({"instance":5,"request":{"SetValue":{"id":7,"value":0.25}}})"},
      {R"([5,{"FormatValue":{"value":1,"id":7,"unit":"dB"}}])",
       R"({"instance":5,"request":{"FormatValue":{"id":7,"value":1.0}}})"},
      {R"([5,{"LoadState":{"state":"00ABff"}}])",
       R"({"instance":5,"request":{"LoadState":{"state":"00abff"}}})"},
      {R"([5,{"Processor":[[44100,64],"/r",0]}])",
       R"({"instance":5,"request":{"Processor":{"setup":{"sample_rate":44100.0,"max_frames":64},"shm":"/r","max_events":0}}})"},
      {" \t\r\n[5,\"Close\"]\n", R"({"instance":5,"request":"Close"})"},
      {R"([5,{"ParseValue":[1,"\u00e9\n"]}])",
       R"({"instance":5,"request":{"ParseValue":{"id":1,"text":"é\n"}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(reencoded<Command>(c.body), c.canonical) << c.body;
}

TEST(Protocol, MalformedCommandsFailToDecode) {
  const struct {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"instance":3,"request":"Value"})",
       "invalid type: unit variant, expected struct variant at line 1 column 31"},
      {R"({"instance":3,"request":"Reboot"})",
       "unknown variant `Reboot`, expected one of `Initialize`, `Open`, `Params`, `Value`, "
       "`SetValue`, `FormatValue`, `ParseValue`, `Latency`, `SaveState`, `LoadState`, "
       "`OpenEditor`, `CloseEditor`, `Idle`, `Processor`, `Close`, `Shutdown` at line 1 column 32"},
      {R"({"instance":3,"request":{"SetValue":{"id":7}}})",
       "missing field `value` at line 1 column 44"},
      {R"({"instance":3,"request":{"Value":{"id":7,"id":8}}})",
       "duplicate field `id` at line 1 column 46"},
      {R"({"instance":3,"request":{"Idle":5}})",
       "invalid type: integer `5`, expected unit variant at line 1 column 33"},
      {R"({"instance":3,"request":{"Idle":null,"Close":null}})",
       "expected `}` at line 1 column 37"},
      {R"({"instance":3,"request":{"SetValue":[7]}})",
       "invalid length 1, expected struct variant Request::SetValue with 2 elements at line 1 "
       "column 39"},
      {R"({"instance":3})", "missing field `request` at line 1 column 14"},
      {R"([3])", "invalid length 1, expected struct Command with 2 elements at line 1 column 3"},
      {R"([3,"Idle",1])", "trailing characters at line 1 column 11"},
      {R"({"instance":-3,"request":"Idle"})",
       "invalid value: integer `-3`, expected u32 at line 1 column 14"},
      {R"({"instance":3,"request":{"Value":{"id":2.5}}})",
       "invalid type: floating point `2.5`, expected u32 at line 1 column 42"},
      {R"({"instance":3,"request":{"LoadState":{"state":"abc"}}})",
       "odd hex length at line 1 column 51"},
      {R"({"instance":3,"request":{"LoadState":{"state":"zz"}}})",
       "bad hex digit at line 1 column 50"},
      {R"({"instance":3,"request":{"LoadState":{"state":"\u0030\u0030"}}})",
       "invalid type: string \"00\", expected a hex string at line 1 column 60"},
      {R"({"instance":3,"request":{"LoadState":{"state":[0]}}})",
       "invalid type: sequence, expected a hex string at line 1 column 47"},
      {R"("Ok")", "invalid type: string \"Ok\", expected struct Command at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"([1,"Idle"]x)", "trailing characters at line 1 column 11"},
  };
  for (const auto& c : cases) {
    const auto command = decode_message<Command>(c.body);
    // ASSERT ends the case before error() is read on a decode that wrongly succeeded.
    ASSERT_FALSE(command) << c.body;
    EXPECT_EQ(command.error().chain(), c.message) << c.body;
    // Every decode failure has kind InvalidData, including the hex errors raised inside a field.
    EXPECT_EQ(command.error().kind(), ErrorKind::InvalidData);
  }
}

TEST(Protocol, HelloIsWrittenAsShown) {
  // Fields are written in the order token, version, channel, and the channel is written as its
  // bare variant name.
  EXPECT_EQ(json_of(Hello{"", 3, Channel::Control}),
            R"({"token":"","version":3,"channel":"Control"})");
  const std::string audio = R"({"token":"s\u0001cret","version":3,"channel":"Audio"})";
  // The literal is split after \x01 because a hex escape takes every hex digit that follows, and
  // the c would otherwise join the escape.
  EXPECT_EQ(json_of(Hello{"s\x01"
                          "cret",
                          kProtocolVersion, Channel::Audio}),
            audio);
  // Decoding the escaped text gives the raw byte back, so encoding it again gives the same text.
  EXPECT_EQ(reencoded<Hello>(audio), audio);
}

TEST(Protocol, EveryResponseIsWrittenByteForByte) {
  // Matches kGainParam: id 0, default 0.5, no steps, automatable but neither hidden nor bypass.
  ParamInfo gain{0, "Gain", "", 0.5, std::nullopt, true, false, false};
  // Ok is written as the bare string "Ok", and every other response as a single-key object. NaN
  // values and a missing Parsed value are written null, state is lower-case hex, and id-value
  // pairs are two-element arrays.
  const struct {
    Response response;
    std::string text;
  } cases[] = {
      {response::Opened{true, {gain}, {{0, 0.5}, {1, 1.0}}, 0},
       R"({"Opened":{"has_editor":true,"params":[)" + std::string(kGainParam) +
           R"(],"values":[[0,0.5],[1,1.0]],"latency":0}})"},
      {response::Params{{gain, gain}},
       R"({"Params":[)" + std::string(kGainParam) + "," + std::string(kGainParam) + "]}"},
      {response::Params{}, R"({"Params":[]})"},
      {response::Value{0.5}, R"({"Value":0.5})"},
      {response::Value{kNaN}, R"({"Value":null})"},
      {response::Text{"-6.0 dB"}, R"({"Text":"-6.0 dB"})"},
      {response::Parsed{0.5}, R"({"Parsed":0.5})"},
      {response::Parsed{std::nullopt}, R"({"Parsed":null})"},
      {response::Latency{64}, R"({"Latency":64})"},
      {response::State{{0x00, 0xAB, 0xFF}}, R"({"State":"00abff"})"},
      {response::State{}, R"({"State":""})"},
      {response::Idle{{WireNotice{WireNotice::StateDirty{}}}, {{3, 0.75}}, false},
       R"({"Idle":{"notices":["StateDirty"],"values":[[3,0.75]],"editor_open":false}})"},
      {response::Idle{}, R"({"Idle":{"notices":[],"values":[],"editor_open":false}})"},
      {response::Idle{
           {WireNotice{WireNotice::ParamChanged{7, 0.25, true}},
            WireNotice{WireNotice::ParamChanged{7, kNaN, std::nullopt}},
            WireNotice{WireNotice::ParamsChanged{}}, WireNotice{WireNotice::LatencyChanged{256}},
            WireNotice{WireNotice::EditorClosed{}}},
           {{1, kNaN}},
           true},
       R"({"Idle":{"notices":[{"ParamChanged":{"id":7,"value":0.25,"gesture":true}},)"
       R"({"ParamChanged":{"id":7,"value":null,"gesture":null}},"ParamsChanged",)"
       R"({"LatencyChanged":256},"EditorClosed"],"values":[[1,null]],"editor_open":true}})"},
      {response::Ok{}, R"("Ok")"},
      {response::Error{"no plug-in is open"}, R"({"Error":"no plug-in is open"})"},
  };
  // Each case is checked in both directions: the response encodes to the text, and the text
  // decodes and encodes back to itself.
  for (const auto& c : cases) {
    EXPECT_EQ(json_of(c.response), c.text);
    // The application side reads them back to the same text.
    EXPECT_EQ(reencoded<Response>(c.text), c.text);
  }
  // "Ok" with its quotes is four bytes, so nothing else is written around it.
  EXPECT_EQ(json_of(Response{response::Ok{}}).size(), 4u);
  // error_response puts the context before the cause, joined by ": ".
  EXPECT_EQ(json_of(error_response(Error("no such file (os error 2)").context("loading state"))),
            R"x({"Error":"loading state: no such file (os error 2)"})x");
}

TEST(Protocol, ResponsesReadTheirAlternativeForms) {
  // Trailing whitespace is accepted but any other trailing character is not. Ok may also be
  // written {"Ok":null}, and Idle as an array of its three fields.
  EXPECT_EQ(reencoded<Response>("\"Ok\"\n"), R"("Ok")");
  EXPECT_EQ(reencoded<Response>(R"({"Ok":null})"), R"("Ok")");
  EXPECT_EQ(reencoded<Response>("\"Ok\"x"), "error: trailing characters at line 1 column 5");
  EXPECT_EQ(reencoded<Response>(R"({"Idle":[["StateDirty"],[[3,0.75]],false]})"),
            R"({"Idle":{"notices":["StateDirty"],"values":[[3,0.75]],"editor_open":false}})");
  // Value carries data, so a bare "Value" is refused. A value pair also needs both of its
  // elements.
  EXPECT_EQ(reencoded<Response>(R"("Value")"),
            "error: invalid type: unit variant, expected newtype variant at line 1 column 7");
  EXPECT_EQ(reencoded<Response>(R"({"Idle":{"notices":[],"values":[[3]],"editor_open":false}})"),
            "error: invalid length 1, expected a tuple of size 2 at line 1 column 35");
}

// A plug-in may report NaN or an infinity anywhere it gives a number. JSON cannot hold
// them, so the helper writes null, and the application reads null back as NaN: the
// link never carries text that does not parse.
TEST(Protocol, NonFiniteNumbersOfAPluginTravelAsNullAndReadBackAsNaN) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // NaN and both infinities are each tried in every response that carries a plug-in number.
  for (const double bad : {kNaN, kInf, -kInf}) {
    SCOPED_TRACE(bad);
    const ParamInfo param{3, "Odd", "", bad, std::nullopt, true, false, false};
    const Response responses[] = {
        response::Opened{false, {param}, {{3, bad}}, 0},
        response::Params{{param}},
        response::Value{bad},
        response::Idle{{WireNotice{WireNotice::ParamChanged{3, bad, true}}}, {{3, bad}}, false},
        response::Parsed{bad},
    };
    for (const Response& response : responses) {
      const std::string text = json_of(response);
      // None of these spellings may appear, so the encoder must have written null.
      for (const char* literal : {"nan", "inf", "NaN", "Infinity"}) {
        EXPECT_EQ(text.find(literal), std::string::npos) << text;
      }
      const auto back = decode_message<Response>(text);
      ASSERT_TRUE(back) << text << ": " << back.error().chain();
      // The generic lambda checks whichever alternative decoded. Any alternative not listed falls
      // through to ADD_FAILURE.
      std::visit(
          [&]<class T>(const T& r) {
            if constexpr (std::is_same_v<T, response::Opened>) {
              EXPECT_TRUE(std::isnan(r.params.at(0).default_value));
              EXPECT_TRUE(std::isnan(r.values.at(0).second));
            } else if constexpr (std::is_same_v<T, response::Params>) {
              EXPECT_TRUE(std::isnan(r.params.at(0).default_value));
            } else if constexpr (std::is_same_v<T, response::Value>) {
              EXPECT_TRUE(std::isnan(r.value));
            } else if constexpr (std::is_same_v<T, response::Idle>) {
              const auto& changed = std::get<WireNotice::ParamChanged>(r.notices.at(0).notice);
              EXPECT_TRUE(std::isnan(changed.value));
              EXPECT_TRUE(std::isnan(r.values.at(0).second));
            } else if constexpr (std::is_same_v<T, response::Parsed>) {
              EXPECT_EQ(r.value, std::nullopt);  // no finite value: the text did not parse
            } else {
              ADD_FAILURE() << text;
            }
          },
          *back);
    }
  }
}

TEST(Protocol, NoticesKeepTheirVariantAndData) {
  // A notice built without a gesture writes gesture as null, and notices without data are bare
  // strings.
  const struct {
    Notice notice;
    const char* text;
  } cases[] = {
      {Notice::param_changed(7, 0.25, true),
       R"({"ParamChanged":{"id":7,"value":0.25,"gesture":true}})"},
      {Notice::param_changed(7, 0.25, false),
       R"({"ParamChanged":{"id":7,"value":0.25,"gesture":false}})"},
      {Notice::param_changed(2, 1.0), R"({"ParamChanged":{"id":2,"value":1.0,"gesture":null}})"},
      {Notice::params_changed(), R"("ParamsChanged")"},
      {Notice::latency_changed(256), R"({"LatencyChanged":256})"},
      {Notice::state_dirty(), R"("StateDirty")"},
      {Notice::editor_closed(), R"("EditorClosed")"},
  };
  for (const auto& c : cases) {
    // from_notice converts the application notice to its wire form.
    const WireNotice notice = WireNotice::from_notice(c.notice);
    // The wire variant index must equal the numeric kind, so both enumerations must list their
    // members in the same order.
    EXPECT_EQ(notice.notice.index(), static_cast<std::size_t>(c.notice.kind));
    EXPECT_EQ(json_of(notice), c.text);
    // Decoding the expected text must give a notice equal to the converted one.
    const auto back = decode_message<WireNotice>(c.text);
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(*back, notice);
  }
}

TEST(Protocol, CommandsWithANonUtf8PathCannotBeEncoded) {
  PluginInfo info = infos()[0];
  // 0xC3 starts a two-byte UTF-8 sequence, but ( is not a continuation byte, so the path is not
  // valid UTF-8.
  info.plugin.path = "/plug-ins/\xc3(.clap";
  // Encoding must fail with an error that names the path problem.
  const auto text = to_json(Command{1, request::Open{info}});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().chain(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace orvane::bridge
