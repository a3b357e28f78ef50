/*
 * Converts the bridge's wire messages (hello handshakes, commands, requests, responses and
 * notices) to and from JSON text. Every variant is written in one of two forms: a bare name string
 * when it carries no data, or a one-key object {"Name": data}. The name comes from a table indexed
 * by the variant's index. The readers call json::begin_enum against the same tables to recover
 * that index and then switch on it. The public encode_message overloads drive a Writer over the
 * caller's string, and each decode_message specialization parses a single body through read_body.
 */
#include "wire/protocol.h"

#include <limits>

#include "wire/hex.h"
#include "wire/descriptor_json.h"
#include "wire/json_reader.h"
#include "wire/json_writer.h"

namespace orvane::bridge {
namespace {

using json::Reader;
using json::Writer;

// The order must match the Channel enumerators: encode_message(Hello) indexes this table with
// static_cast<size_t>(channel), and read_channel casts the matched index straight back to Channel.
constexpr std::string_view kChannelNames[] = {"Control", "Audio"};
// The order must match the alternatives of Request. request_name indexes this table with
// request.index(), and read_request switches on hard-coded positions (for example 13 for Processor
// and 15 for Shutdown), so reordering breaks both directions.
constexpr std::string_view kRequestNames[] = {
    "Initialize", "Open",      "Params",    "Value",     "SetValue",   "FormatValue",
    "ParseValue", "Latency",   "SaveState", "LoadState", "OpenEditor", "CloseEditor",
    "Idle",       "Processor", "Close",     "Shutdown"};
// Only the count is checked here, not the order of the names.
static_assert(std::size(kRequestNames) == std::variant_size_v<Request>);
// The order must match Response's alternatives. read_response hard-codes 0 for Opened, 7 for Idle
// and 8 for Ok, and its default branch for index 9 builds Error.
constexpr std::string_view kResponseNames[] = {"Opened",  "Params", "Value", "Text", "Parsed",
                                               "Latency", "State",  "Idle",  "Ok",   "Error"};
// The order must match WireNotice::notice's alternatives, because write_notice indexes by
// notice.index(). read_notice hard-codes 0 for ParamChanged, 1 for ParamsChanged, 2 for
// LatencyChanged and 3 for StateDirty. No static_assert guards the size of this table.
constexpr std::string_view kNoticeNames[] = {"ParamChanged", "ParamsChanged", "LatencyChanged",
                                             "StateDirty", "EditorClosed"};

static_assert(std::size(kResponseNames) == std::variant_size_v<Response>);

// The field positions here are the indices that decode_message<Hello> receives: 0 for token, 1 for
// version, and any other for channel.
constexpr std::string_view kHelloFields[] = {"token", "version", "channel"};
// Position 0 is instance and position 1 is request, matching the branches in
// decode_message<Command>.
constexpr std::string_view kCommandFields[] = {"instance", "request"};

// ---------------------------------------------------------------------------
// Writing.

void write_hex(Writer& out, std::span<const std::uint8_t> bytes) {
  // The hex digits are appended directly to the writer's buffer between the raw-string markers,
  // rather than being built as a separate string and passed to string().
  out.begin_raw_string();
  append_hex(out.out(), bytes);
  out.end_raw_string();
}

// Each pair becomes a two-element array, so {{3, 0.5}} is written as [[3,0.5]], which is the shape
// read_value_pair expects.
void write_values(Writer& out, const std::vector<ParamValue>& values) {
  out.begin_array();
  for (const auto& [id, value] : values) {
    out.begin_array();
    out.u64(id);
    out.f64(value);
    out.end_array();
  }
  out.end_array();
}

// Each element goes through the descriptor_json writer. The matching reader is read_param_info,
// used via read_params.
void write_params(Writer& out, const std::vector<ParamInfo>& params) {
  out.begin_array();
  for (const ParamInfo& param : params) write_json(out, param);
  out.end_array();
}

// {"Name":  ... }: the caller writes the data, then `end_variant`.
void begin_variant(Writer& out, std::string_view name) {
  out.begin_object();
  out.key(name);
}
void end_variant(Writer& out) {
  out.end_object();
}

// ParamChanged is written as {"ParamChanged":{"id":..,"value":..,"gesture":..}} and LatencyChanged
// as {"LatencyChanged":N}. Every other notice is just its name, such as "StateDirty". read_notice
// accepts exactly these shapes.
void write_notice(Writer& out, const WireNotice& notice) {
  const std::string_view name = kNoticeNames[notice.notice.index()];
  std::visit(
      [&]<class T>(const T& n) {
        if constexpr (std::is_same_v<T, WireNotice::ParamChanged>) {
          begin_variant(out, name);
          out.begin_object();
          out.key("id");
          out.u64(n.id);
          out.key("value");
          out.f64(n.value);
          out.key("gesture");
          // A missing gesture is written as an explicit null, which read_notice turns back into an
          // empty optional.
          if (n.gesture) {
            out.boolean(*n.gesture);
          } else {
            out.null();
          }
          out.end_object();
          end_variant(out);
        } else if constexpr (std::is_same_v<T, WireNotice::LatencyChanged>) {
          begin_variant(out, name);
          out.u64(n.samples);
          end_variant(out);
        } else {
          out.string(name);
        }
      },
      notice.notice);
}

// A request with no data, such as Shutdown, is written as "Shutdown". Every other request is
// written as {"Name":{fields}}. The result can fail only through write_json for Open's info, and
// the ORVANE_TRY_VOID there returns that failure.
Result<void> write_request(Writer& out, const Request& request) {
  const std::string_view name = request_name(request);
  return std::visit(
      [&]<class T>(const T& r) -> Result<void> {
        using namespace request;
        // Whether a request type is empty decides its wire form. Adding a member to a request type
        // therefore switches it to the object form, and read_request then needs a matching data
        // case.
        if constexpr (std::is_empty_v<T>) {
          out.string(name);
          return {};
        } else {
          begin_variant(out, name);
          out.begin_object();
          // These key names and their order must agree with the kFields arrays in read_request,
          // since the reader maps keys to field positions.
          if constexpr (std::is_same_v<T, Initialize>) {
            out.key("dispatch");
            out.string(r.dispatch);
          } else if constexpr (std::is_same_v<T, Open>) {
            out.key("info");
            ORVANE_TRY_VOID(write_json(out, r.info));
          } else if constexpr (std::is_same_v<T, Value>) {
            out.key("id");
            out.u64(r.id);
          } else if constexpr (std::is_same_v<T, SetValue> || std::is_same_v<T, FormatValue>) {
            out.key("id");
            out.u64(r.id);
            out.key("value");
            out.f64(r.value);
          } else if constexpr (std::is_same_v<T, ParseValue>) {
            out.key("id");
            out.u64(r.id);
            out.key("text");
            out.string(r.text);
          } else if constexpr (std::is_same_v<T, LoadState>) {
            out.key("state");
            write_hex(out, r.state);
          } else if constexpr (std::is_same_v<T, request::Processor>) {
            out.key("setup");
            write_json(out, r.setup);
            out.key("shm");
            out.string(r.shm);
            out.key("max_events");
            out.u64(r.max_events);
          }
          out.end_object();
          end_variant(out);
          return {};
        }
      },
      request);
}

// Ok is the only response written as a bare string. Opened and Idle become objects of fields, and
// every other response becomes {"Name":value}, such as {"Latency":128}. Nothing here reports
// failure, so the function returns void.
void write_response(Writer& out, const Response& response) {
  const std::string_view name = kResponseNames[response.index()];
  std::visit(
      [&]<class T>(const T& r) {
        using namespace response;
        if constexpr (std::is_same_v<T, Ok>) {
          out.string(name);
          return;
        } else {
          begin_variant(out, name);
          if constexpr (std::is_same_v<T, Opened>) {
            out.begin_object();
            out.key("has_editor");
            out.boolean(r.has_editor);
            out.key("params");
            write_params(out, r.params);
            out.key("values");
            write_values(out, r.values);
            out.key("latency");
            out.u64(r.latency);
            out.end_object();
          } else if constexpr (std::is_same_v<T, Params>) {
            write_params(out, r.params);
          } else if constexpr (std::is_same_v<T, Value>) {
            out.f64(r.value);
          } else if constexpr (std::is_same_v<T, Text>) {
            out.string(r.text);
          } else if constexpr (std::is_same_v<T, Parsed>) {
            // A failed parse is written as null. read_response maps that null back to an empty
            // optional rather than to NaN as it does for Value.
            if (r.value) {
              out.f64(*r.value);
            } else {
              out.null();
            }
          } else if constexpr (std::is_same_v<T, Latency>) {
            out.u64(r.samples);
          } else if constexpr (std::is_same_v<T, State>) {
            write_hex(out, r.state);
          } else if constexpr (std::is_same_v<T, Idle>) {
            out.begin_object();
            out.key("notices");
            out.begin_array();
            // Notices are nested inside the Idle object using the same enum encoding as standalone
            // notices.
            for (const WireNotice& notice : r.notices) write_notice(out, notice);
            out.end_array();
            out.key("values");
            write_values(out, r.values);
            out.key("editor_open");
            out.boolean(r.editor_open);
            out.end_object();
          } else if constexpr (std::is_same_v<T, response::Error>) {
            out.string(r.message);
          }
          end_variant(out);
        }
      },
      response);
}

// ---------------------------------------------------------------------------
// Reading.

// A float that may have been written as null (not finite): null reads as NaN.
Result<double> read_f64_or_null(Reader& in) {
  // The token is peeked first so that a null is consumed as null instead of making f64() reject
  // it.
  if (ORVANE_TRY(in.peek()) == json::Token::Null) {
    ORVANE_TRY_VOID(in.null("f64"));
    return std::numeric_limits<double>::quiet_NaN();
  }
  return in.f64();
}

Result<std::vector<std::uint8_t>> read_hex(Reader& in) {
  // The string "a hex string" describes the expected token for the reader's error message. A
  // decoding failure from hex_decode is reported through in.error as well, so both kinds of
  // failure come out of the same reader.
  const std::string_view text = ORVANE_TRY(in.plain_string("a hex string"));
  auto bytes = hex_decode(text);
  if (!bytes) return fail(in.error(bytes.error().message()));
  return bytes;
}

// begin_array opens the list, and read_element is called once each time next_element reports
// another element. An empty array gives an empty vector, and the first element that fails to read
// aborts the whole list.
template <class T, class ReadElement>
Result<std::vector<T>> read_list(Reader& in, ReadElement&& read_element) {
  std::vector<T> list;
  ORVANE_TRY_VOID(in.begin_array("a sequence"));
  while (ORVANE_TRY(in.next_element())) list.push_back(ORVANE_TRY(read_element()));
  return list;
}

// Exactly two elements are required. [] fails with "invalid length 0", [5] fails with "invalid
// length 1", and [5,0.5,1] fails at the third element with "trailing characters". The id is read
// as u32 even though write_values emits it with u64.
Result<ParamValue> read_value_pair(Reader& in) {
  constexpr std::string_view kPair = "a tuple of size 2";
  ORVANE_TRY_VOID(in.begin_array(kPair));
  ParamValue pair;
  if (!ORVANE_TRY(in.next_element())) {
    return fail(in.error("invalid length 0, expected " + std::string(kPair)));
  }
  pair.first = ORVANE_TRY(in.u32());
  if (!ORVANE_TRY(in.next_element())) {
    return fail(in.error("invalid length 1, expected " + std::string(kPair)));
  }
  pair.second = ORVANE_TRY(read_f64_or_null(in));
  if (ORVANE_TRY(in.next_element())) return fail(in.peek_error("trailing characters"));
  return pair;
}

// This reads the [[id,value],...] arrays written by write_values.
Result<std::vector<ParamValue>> read_values(Reader& in) {
  return read_list<ParamValue>(in, [&] { return read_value_pair(in); });
}

// This reads the ParamInfo arrays written by write_params.
Result<std::vector<ParamInfo>> read_params(Reader& in) {
  return read_list<ParamInfo>(in, [&] { return read_param_info(in); });
}

// The fields of a struct variant, then the end of its enclosing one-key object.
template <class ReadField>
Result<void> read_struct_variant(Reader& in, const json::EnumTag& tag, std::string_view expected,
                                 std::span<const std::string_view> fields, ReadField&& read_field) {
  // require_data rejects the bare-string form of a variant that needs fields. read_struct then
  // calls read_field with the matched key's position in `fields`, and end_enum consumes the close
  // of the outer one-key object.
  ORVANE_TRY_VOID(json::require_data(in, tag, "struct variant"));
  ORVANE_TRY_VOID(json::read_struct(in, expected, fields, fields.size(), read_field));
  return json::end_enum(in);
}

// The value of a newtype variant, then the end of its enclosing one-key object.
template <class ReadValue>
Result<void> read_newtype_variant(Reader& in, const json::EnumTag& tag, ReadValue&& read_value) {
  // read_value must consume exactly the single value stored under the variant's key before
  // end_enum closes the outer object.
  ORVANE_TRY_VOID(json::require_data(in, tag, "newtype variant"));
  ORVANE_TRY_VOID(read_value());
  return json::end_enum(in);
}

// The variants that carry data are handled by the first switch. Every other index falls through to
// unit_variant, which checks that no data came with the tag, and the second switch then builds the
// matching empty type.
Result<Request> read_request(Reader& in) {
  using namespace request;
  const json::EnumTag tag = ORVANE_TRY(json::begin_enum(in, kRequestNames));
  switch (tag.index) {
    case 0: {
      static constexpr std::string_view kFields[] = {"dispatch"};
      Initialize r;
      ORVANE_TRY_VOID(read_struct_variant(in, tag, "struct variant Request::Initialize", kFields,
                                          [&](std::size_t) -> Result<void> {
                                            r.dispatch = ORVANE_TRY(in.string());
                                            return {};
                                          }));
      return r;
    }
    case 1: {
      static constexpr std::string_view kFields[] = {"info"};
      Open r;
      ORVANE_TRY_VOID(read_struct_variant(in, tag, "struct variant Request::Open", kFields,
                                          [&](std::size_t) -> Result<void> {
                                            r.info = ORVANE_TRY(read_plugin_info(in));
                                            return {};
                                          }));
      return r;
    }
    case 3: {
      static constexpr std::string_view kFields[] = {"id"};
      Value r;
      ORVANE_TRY_VOID(read_struct_variant(in, tag, "struct variant Request::Value", kFields,
                                          [&](std::size_t) -> Result<void> {
                                            r.id = ORVANE_TRY(in.u32());
                                            return {};
                                          }));
      return r;
    }
    // SetValue and FormatValue share the same fields, so they are parsed into locals and the tag
    // picks the type afterwards. The expected-type string also depends on the tag, so error
    // messages name the right variant.
    case 4:
    case 5: {
      static constexpr std::string_view kFields[] = {"id", "value"};
      std::uint32_t id = 0;
      double value = 0.0;
      ORVANE_TRY_VOID(read_struct_variant(in, tag,
                                          tag.index == 4 ? "struct variant Request::SetValue"
                                                         : "struct variant Request::FormatValue",
                                          kFields, [&](std::size_t field) -> Result<void> {
                                            if (field == 0) {
                                              id = ORVANE_TRY(in.u32());
                                            } else {
                                              value = ORVANE_TRY(in.f64());
                                            }
                                            return {};
                                          }));
      if (tag.index == 4) return SetValue{id, value};
      return FormatValue{id, value};
    }
    case 6: {
      static constexpr std::string_view kFields[] = {"id", "text"};
      ParseValue r;
      ORVANE_TRY_VOID(read_struct_variant(in, tag, "struct variant Request::ParseValue", kFields,
                                          [&](std::size_t field) -> Result<void> {
                                            if (field == 0) {
                                              r.id = ORVANE_TRY(in.u32());
                                            } else {
                                              r.text = ORVANE_TRY(in.string());
                                            }
                                            return {};
                                          }));
      return r;
    }
    case 9: {
      static constexpr std::string_view kFields[] = {"state"};
      LoadState r;
      ORVANE_TRY_VOID(read_struct_variant(in, tag, "struct variant Request::LoadState", kFields,
                                          [&](std::size_t) -> Result<void> {
                                            r.state = ORVANE_TRY(read_hex(in));
                                            return {};
                                          }));
      return r;
    }
    case 13: {
      static constexpr std::string_view kFields[] = {"setup", "shm", "max_events"};
      request::Processor r;
      ORVANE_TRY_VOID(read_struct_variant(in, tag, "struct variant Request::Processor", kFields,
                                          [&](std::size_t field) -> Result<void> {
                                            if (field == 0) {
                                              r.setup = ORVANE_TRY(read_setup(in));
                                            } else if (field == 1) {
                                              r.shm = ORVANE_TRY(in.string());
                                            } else {
                                              r.max_events = ORVANE_TRY(in.u32());
                                            }
                                            return {};
                                          }));
      return r;
    }
    default:
      break;
  }
  // This is reached only for the indices of empty requests (2, 7, 8, 10, 11, 12, 14, 15).
  ORVANE_TRY_VOID(json::unit_variant(in, tag));
  switch (tag.index) {
    case 2:
      return Params{};
    case 7:
      return Latency{};
    case 8:
      return SaveState{};
    case 10:
      return OpenEditor{};
    case 11:
      return CloseEditor{};
    case 12:
      return Idle{};
    case 14:
      return Close{};
    default:
      // The default branch covers index 15, Shutdown, which is the last name in kRequestNames.
      return Shutdown{};
  }
}

// Index 0 is read as a struct and index 2 as a newtype. The remaining indices must be bare unit
// names, mirroring write_notice.
Result<WireNotice> read_notice(Reader& in) {
  const json::EnumTag tag = ORVANE_TRY(json::begin_enum(in, kNoticeNames));
  switch (tag.index) {
    case 0: {
      static constexpr std::string_view kFields[] = {"id", "value", "gesture"};
      WireNotice::ParamChanged n;
      ORVANE_TRY_VOID(read_struct_variant(in, tag, "struct variant WireNotice::ParamChanged",
                                          kFields, [&](std::size_t field) -> Result<void> {
                                            if (field == 0) {
                                              n.id = ORVANE_TRY(in.u32());
                                            } else if (field == 1) {
                                              n.value = ORVANE_TRY(read_f64_or_null(in));
                                            } else if (ORVANE_TRY(in.peek()) == json::Token::Null) {
                                              ORVANE_TRY_VOID(in.null("a boolean"));
                                              n.gesture.reset();
                                            } else {
                                              n.gesture = ORVANE_TRY(in.boolean());
                                            }
                                            return {};
                                          }));
      return WireNotice{n};
    }
    case 2: {
      WireNotice::LatencyChanged n;
      ORVANE_TRY_VOID(read_newtype_variant(in, tag, [&]() -> Result<void> {
        n.samples = ORVANE_TRY(in.u32());
        return {};
      }));
      return WireNotice{n};
    }
    default:
      break;
  }
  // Only indices 1, 3 and 4 reach this point, and default covers 4, EditorClosed.
  ORVANE_TRY_VOID(json::unit_variant(in, tag));
  switch (tag.index) {
    case 1:
      return WireNotice{WireNotice::ParamsChanged{}};
    case 3:
      return WireNotice{WireNotice::StateDirty{}};
    default:
      return WireNotice{WireNotice::EditorClosed{}};
  }
}

// Opened and Idle are read as structs and Ok as a unit. Every remaining index is a newtype whose
// single value is parsed inside read_newtype_variant.
Result<Response> read_response(Reader& in) {
  using namespace response;
  const json::EnumTag tag = ORVANE_TRY(json::begin_enum(in, kResponseNames));
  switch (tag.index) {
    case 0: {
      static constexpr std::string_view kFields[] = {"has_editor", "params", "values", "latency"};
      Opened r;
      ORVANE_TRY_VOID(read_struct_variant(in, tag, "struct variant Response::Opened", kFields,
                                          [&](std::size_t field) -> Result<void> {
                                            switch (field) {
                                              case 0:
                                                r.has_editor = ORVANE_TRY(in.boolean());
                                                break;
                                              case 1:
                                                r.params = ORVANE_TRY(read_params(in));
                                                break;
                                              case 2:
                                                r.values = ORVANE_TRY(read_values(in));
                                                break;
                                              default:
                                                r.latency = ORVANE_TRY(in.u32());
                                                break;
                                            }
                                            return {};
                                          }));
      return r;
    }
    case 7: {
      static constexpr std::string_view kFields[] = {"notices", "values", "editor_open"};
      Idle r;
      ORVANE_TRY_VOID(read_struct_variant(in, tag, "struct variant Response::Idle", kFields,
                                          [&](std::size_t field) -> Result<void> {
                                            switch (field) {
                                              case 0:
                                                r.notices = ORVANE_TRY(read_list<WireNotice>(
                                                    in, [&] { return read_notice(in); }));
                                                break;
                                              case 1:
                                                r.values = ORVANE_TRY(read_values(in));
                                                break;
                                              default:
                                                r.editor_open = ORVANE_TRY(in.boolean());
                                                break;
                                            }
                                            return {};
                                          }));
      return r;
    }
    case 8: {
      ORVANE_TRY_VOID(json::unit_variant(in, tag));
      return Ok{};
    }
    default:
      break;
  }
  // The response is default-constructed and then always overwritten, because every index that
  // reaches this point hits a case, with default covering 9 for Error.
  Response response;
  ORVANE_TRY_VOID(read_newtype_variant(in, tag, [&]() -> Result<void> {
    switch (tag.index) {
      case 1:
        response = Params{ORVANE_TRY(read_params(in))};
        break;
      case 2:
        // For Value, null is read as NaN through read_f64_or_null, whereas Parsed below keeps null
        // as an empty optional.
        response = Value{ORVANE_TRY(read_f64_or_null(in))};
        break;
      case 3:
        response = Text{ORVANE_TRY(in.string())};
        break;
      case 4:
        if (ORVANE_TRY(in.peek()) == json::Token::Null) {
          ORVANE_TRY_VOID(in.null("f64"));
          response = Parsed{std::nullopt};
        } else {
          response = Parsed{ORVANE_TRY(in.f64())};
        }
        break;
      case 5:
        response = Latency{ORVANE_TRY(in.u32())};
        break;
      case 6:
        response = State{ORVANE_TRY(read_hex(in))};
        break;
      default:
        response = response::Error{ORVANE_TRY(in.string())};
        break;
    }
    return {};
  }));
  return response;
}

// Channels are always unit variants, so {"Audio":x} is rejected by unit_variant. The cast relies
// on kChannelNames following the Channel enumerator order.
Result<Channel> read_channel(Reader& in) {
  const json::EnumTag tag = ORVANE_TRY(json::begin_enum(in, kChannelNames));
  ORVANE_TRY_VOID(json::unit_variant(in, tag));
  return static_cast<Channel>(tag.index);
}

// Reads one whole body with `read`, which takes the reader and returns the message.
template <class Read>
auto read_body(std::string_view body, Read&& read) -> decltype(read(std::declval<Reader&>())) {
  Reader in(body);
  auto message = ORVANE_TRY(read(in));
  ORVANE_TRY_VOID(in.finish());
  return message;
}

}  // namespace

// The returned view refers to the static table, so it stays valid for the life of the program.
std::string_view request_name(const Request& request) {
  return kRequestNames[request.index()];
}

// Only the members of the flat Notice that are relevant to its kind are copied. For example,
// LatencyChanged takes notice.latency and ignores id and value.
WireNotice WireNotice::from_notice(const Notice& notice) {
  switch (notice.kind) {
    case Notice::Kind::ParamChanged:
      return WireNotice{ParamChanged{notice.id, notice.value, notice.gesture}};
    case Notice::Kind::ParamsChanged:
      return WireNotice{ParamsChanged{}};
    case Notice::Kind::LatencyChanged:
      return WireNotice{LatencyChanged{notice.latency}};
    case Notice::Kind::StateDirty:
      return WireNotice{StateDirty{}};
    case Notice::Kind::EditorClosed:
      return WireNotice{EditorClosed{}};
  }
  // This is reached only when kind holds a value outside the enumerators listed above, and it then
  // falls back to ParamsChanged.
  return WireNotice{ParamsChanged{}};
}

// The text from error.chain() becomes the message of an Error response, which write_response sends
// as {"Error":"..."}.
Response error_response(const orvane::Error& error) {
  return response::Error{error.chain()};
}

// This writes {"token":...,"version":N,"channel":"Control"}, with the channel as its bare name.
// The version is written with u64 but read back with u32.
Result<void> encode_message(std::string& out, const Hello& hello) {
  Writer w(out);
  w.begin_object();
  w.key("token");
  w.string(hello.token);
  w.key("version");
  w.u64(hello.version);
  w.key("channel");
  w.string(kChannelNames[static_cast<std::size_t>(hello.channel)]);
  w.end_object();
  return {};
}

// This writes {"instance":N,"request":...} and fails only when write_request fails, which happens
// only for Open.
Result<void> encode_message(std::string& out, const Command& command) {
  Writer w(out);
  w.begin_object();
  w.key("instance");
  w.u64(command.instance);
  w.key("request");
  ORVANE_TRY_VOID(write_request(w, command.request));
  w.end_object();
  return {};
}

// The request is written on its own, without the instance wrapper used by Command.
Result<void> encode_message(std::string& out, const Request& request) {
  Writer w(out);
  return write_request(w, request);
}

// Writing a response cannot fail, so this always returns success.
Result<void> encode_message(std::string& out, const Response& response) {
  Writer w(out);
  write_response(w, response);
  return {};
}

Result<void> encode_message(std::string& out, const WireNotice& notice) {
  Writer w(out);
  write_notice(w, notice);
  return {};
}

// The count of 3 passed to read_struct matches the size of kHelloFields.
template <>
Result<Hello> decode_message<Hello>(std::string_view body) {
  return read_body(body, [](Reader& in) -> Result<Hello> {
    Hello hello;
    ORVANE_TRY_VOID(json::read_struct(in, "struct Hello", kHelloFields, 3,
                                      [&](std::size_t field) -> Result<void> {
                                        switch (field) {
                                          case 0:
                                            hello.token = ORVANE_TRY(in.string());
                                            break;
                                          case 1:
                                            hello.version = ORVANE_TRY(in.u32());
                                            break;
                                          default:
                                            hello.channel = ORVANE_TRY(read_channel(in));
                                            break;
                                        }
                                        return {};
                                      }));
    return hello;
  });
}

// The count of 2 passed to read_struct matches the size of kCommandFields. The instance is read as
// u32 although it is encoded with u64.
template <>
Result<Command> decode_message<Command>(std::string_view body) {
  return read_body(body, [](Reader& in) -> Result<Command> {
    Command command;
    ORVANE_TRY_VOID(json::read_struct(in, "struct Command", kCommandFields, 2,
                                      [&](std::size_t field) -> Result<void> {
                                        if (field == 0) {
                                          command.instance = ORVANE_TRY(in.u32());
                                        } else {
                                          command.request = ORVANE_TRY(read_request(in));
                                        }
                                        return {};
                                      }));
    return command;
  });
}

template <>
Result<Request> decode_message<Request>(std::string_view body) {
  // read_request already has the Reader& signature that read_body expects, so it is passed
  // directly; the same holds for the two readers below.
  return read_body(body, read_request);
}

template <>
Result<Response> decode_message<Response>(std::string_view body) {
  return read_body(body, read_response);
}

template <>
Result<WireNotice> decode_message<WireNotice>(std::string_view body) {
  return read_body(body, read_notice);
}

}  // namespace orvane::bridge
