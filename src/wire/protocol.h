#pragma once
// The messages of the link to Orvane and their JSON forms: the hello that opens each
// connection, the `Command` carrying a `Request`, the `Response` to it and the
// `WireNotice`s inside idle responses. Enumerations are tagged externally ("Ok",
// {"Latency":128}, {"Value":{"id":3}}); byte strings travel as hex text.
//
// The helper writes `Hello` and `Response` and reads `Command`; the other directions
// exist for the application side of the link and for tests. Any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "wire/descriptor.h"
#include "wire/error.h"
#include "wire/plugin.h"

namespace orvane::bridge {

/// The protocol version every hello announces.
inline constexpr std::uint32_t kProtocolVersion = 3;

enum class Channel : std::uint8_t { Control = 0, Audio = 1 };

/// The first frame on each connection.
struct Hello {
  std::string token;
  std::uint32_t version = kProtocolVersion;
  Channel channel = Channel::Control;

  bool operator==(const Hello&) const = default;
};

/// A parameter id with its value, as lists of changed or current values carry them.
using ParamValue = std::pair<std::uint32_t, double>;

namespace request {
struct Initialize {
  std::string dispatch;  // the dispatch mapping's path
  bool operator==(const Initialize&) const = default;
};
struct Open {
  PluginInfo info;
  bool operator==(const Open&) const = default;
};
struct Params {
  bool operator==(const Params&) const = default;
};
struct Value {
  std::uint32_t id = 0;
  bool operator==(const Value&) const = default;
};
struct SetValue {
  std::uint32_t id = 0;
  double value = 0.0;
  bool operator==(const SetValue&) const = default;
};
struct FormatValue {
  std::uint32_t id = 0;
  double value = 0.0;
  bool operator==(const FormatValue&) const = default;
};
struct ParseValue {
  std::uint32_t id = 0;
  std::string text;
  bool operator==(const ParseValue&) const = default;
};
struct Latency {
  bool operator==(const Latency&) const = default;
};
struct SaveState {
  bool operator==(const SaveState&) const = default;
};
struct LoadState {
  std::vector<std::uint8_t> state;
  bool operator==(const LoadState&) const = default;
};
struct OpenEditor {
  bool operator==(const OpenEditor&) const = default;
};
struct CloseEditor {
  bool operator==(const CloseEditor&) const = default;
};
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Processor {
  Setup setup;
  std::string shm;  // the instance's audio region
  std::uint32_t max_events = 0;
  bool operator==(const Processor& other) const {
    return setup.sample_rate == other.setup.sample_rate &&
           setup.max_frames == other.setup.max_frames && shm == other.shm &&
           max_events == other.max_events;
  }
};
struct Close {
  bool operator==(const Close&) const = default;
};
struct Shutdown {
  bool operator==(const Shutdown&) const = default;
};
}  // namespace request

/// What Orvane asks; the alternatives stand in declaration order (the index is the
/// variant's number).
using Request =
    std::variant<request::Initialize, request::Open, request::Params, request::Value,
                 request::SetValue, request::FormatValue, request::ParseValue, request::Latency,
                 request::SaveState, request::LoadState, request::OpenEditor, request::CloseEditor,
                 request::Idle, request::Processor, request::Close, request::Shutdown>;

/// The name of a request's variant ("SetValue").
[[nodiscard]] std::string_view request_name(const Request& request);

/// One request for one instance slot (0 for helper-wide requests).
struct Command {
  std::uint32_t instance = 0;
  Request request;

  bool operator==(const Command&) const = default;
};

/// A plug-in notice as it travels inside an idle response.
struct WireNotice {
  struct ParamChanged {
    std::uint32_t id = 0;
    double value = 0.0;
    std::optional<bool> gesture;  // absent for a plain change; true begins, false ends
    bool operator==(const ParamChanged&) const = default;
  };
  struct ParamsChanged {
    bool operator==(const ParamsChanged&) const = default;
  };
  struct LatencyChanged {
    std::uint32_t samples = 0;
    bool operator==(const LatencyChanged&) const = default;
  };
  struct StateDirty {
    bool operator==(const StateDirty&) const = default;
  };
  struct EditorClosed {
    bool operator==(const EditorClosed&) const = default;
  };

  std::variant<ParamChanged, ParamsChanged, LatencyChanged, StateDirty, EditorClosed> notice;

  /// The wire form of `notice`: the variant of the same name with the same data.
  [[nodiscard]] static WireNotice from_notice(const Notice& notice);

  bool operator==(const WireNotice&) const = default;
};

namespace response {
struct Opened {
  bool has_editor = false;
  std::vector<ParamInfo> params;
  std::vector<ParamValue> values;
  std::uint32_t latency = 0;
};
struct Params {
  std::vector<ParamInfo> params;
};
struct Value {
  double value = 0.0;
};
struct Text {
  std::string text;
};
struct Parsed {
  std::optional<double> value;
};
struct Latency {
  std::uint32_t samples = 0;
};
struct State {
  std::vector<std::uint8_t> state;
};
struct Idle {
  std::vector<WireNotice> notices;
  std::vector<ParamValue> values;
  bool editor_open = false;
};
struct Ok {};
struct Error {
  std::string message;  // the failure's whole message chain
};
}  // namespace response

/// The helper's answer to one command, alternatives in declaration order.
using Response = std::variant<response::Opened, response::Params, response::Value, response::Text,
                              response::Parsed, response::Latency, response::State, response::Idle,
                              response::Ok, response::Error>;

/// An `Error` response carrying `error`'s message chain.
[[nodiscard]] Response error_response(const orvane::Error& error);

// ---------------------------------------------------------------------------
// JSON bodies. Encoders append compact JSON to `out`; only a `Command` carrying a
// descriptor with a non-UTF-8 path fails to encode. Decoders read one whole body
// (white space around allowed) and fail with the reader's message and position.

[[nodiscard]] Result<void> encode_message(std::string& out, const Hello& hello);
[[nodiscard]] Result<void> encode_message(std::string& out, const Command& command);
[[nodiscard]] Result<void> encode_message(std::string& out, const Request& request);
[[nodiscard]] Result<void> encode_message(std::string& out, const Response& response);
[[nodiscard]] Result<void> encode_message(std::string& out, const WireNotice& notice);

template <class Message>
[[nodiscard]] Result<Message> decode_message(std::string_view body);
template <>
[[nodiscard]] Result<Hello> decode_message<Hello>(std::string_view body);
template <>
[[nodiscard]] Result<Command> decode_message<Command>(std::string_view body);
template <>
[[nodiscard]] Result<Request> decode_message<Request>(std::string_view body);
template <>
[[nodiscard]] Result<Response> decode_message<Response>(std::string_view body);
template <>
[[nodiscard]] Result<WireNotice> decode_message<WireNotice>(std::string_view body);

/// The JSON body of `message` on its own.
template <class Message>
[[nodiscard]] Result<std::string> to_json(const Message& message) {
  std::string out;
  ORVANE_TRY_VOID(encode_message(out, message));
  return out;
}

}  // namespace orvane::bridge
