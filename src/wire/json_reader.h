#pragma once
// A pull reader for JSON message bodies. It walks one buffer without copying it:
// unescaped strings come back as views into that buffer, so a long hex string is
// decoded straight from the frame. Nesting is counted, never recursed: objects and
// arrays may be nested 127 deep, the 128th level is an error. Every error message ends
// with " at line <l> column <c>", the position of the byte where reading stopped.
//
// Structures are read from an object (fields by name in any order, unknown keys
// skipped with their values, a repeated or missing field an error) or from an array of
// the field values in declaration order (`read_struct`). Enumerations are externally
// tagged: "Name", {"Name":null} or {"Name":<data>} (`begin_enum`).
//
// Not thread-safe; one reader per body. Any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "wire/error.h"

namespace orvane::json {

/// The kind of the next value, seen from its first byte.
enum class Token : std::uint8_t { Null, Bool, Number, String, Array, Object };

class Reader {
 public:
  /// Objects and arrays may be nested this deep; one level more is an error.
  static constexpr int kMaxDepth = 127;

  explicit Reader(std::string_view text) : text_(text) {}

  /// Skips white space and tells what the next value is. Fails at the end of the
  /// input ("EOF while parsing a value") or on a byte no value starts with.
  [[nodiscard]] Result<Token> peek();

  /// Reads `null`.
  [[nodiscard]] Result<void> null(std::string_view expected);
  [[nodiscard]] Result<bool> boolean(std::string_view expected = "a boolean");
  /// An integer from 0 to 4294967295.
  [[nodiscard]] Result<std::uint32_t> u32(std::string_view expected = "u32");
  /// Any JSON number, integers included.
  [[nodiscard]] Result<double> f64(std::string_view expected = "f64");
  /// A string with its escapes decoded; it must be valid UTF-8.
  [[nodiscard]] Result<std::string> string(std::string_view expected = "a string");
  /// A string without escape sequences, as a view into the input. A string that
  /// holds an escape is refused as an invalid type. Its bytes are not checked for
  /// UTF-8 (callers check what they accept, e.g. hex digits).
  [[nodiscard]] Result<std::string_view> plain_string(std::string_view expected);

  /// Enters an array; `next_element` then tells whether another element follows and
  /// leaves the array after its last element.
  [[nodiscard]] Result<void> begin_array(std::string_view expected);
  [[nodiscard]] Result<bool> next_element();
  /// Enters an object; `next_key` then reads the next key and its ":" (the value is
  /// the caller's to read or skip), or leaves the object and gives nothing. The key
  /// view stays valid until the next call to `next_key`.
  [[nodiscard]] Result<void> begin_object(std::string_view expected);
  [[nodiscard]] Result<std::optional<std::string_view>> next_key();
  /// Leaves an object whose every key the caller has read: only "}" may follow.
  [[nodiscard]] Result<void> end_single_key_object();

  /// Reads and drops one value of any kind (nesting still counted).
  [[nodiscard]] Result<void> skip_value();

  /// The value must have been the whole input: only white space may follow.
  [[nodiscard]] Result<void> finish();

  /// An error with this message at the current position.
  [[nodiscard]] Error error(std::string_view message) const;
  /// An error about the byte at the cursor, positioned just past it.
  [[nodiscard]] Error peek_error(std::string_view message) const;
  /// "invalid type: <the value at the cursor>, expected <expected>", reading scalars
  /// to describe them.
  [[nodiscard]] Error invalid_type(std::string_view expected);

  /// The input not read yet.
  [[nodiscard]] std::size_t position() const { return pos_; }

 private:
  struct NumberText {
    std::string_view text;
    bool integer = true;
    bool negative = false;
  };

  void skip_whitespace();
  [[nodiscard]] Error error_at(std::size_t pos, std::string_view message) const;
  [[nodiscard]] Result<void> literal(std::string_view rest);
  [[nodiscard]] Result<NumberText> scan_number();
  [[nodiscard]] Result<double> number_value(const NumberText& number);
  // Reads a string after its opening quote. Unescaped strings come back as a view
  // of the input; escaped ones are decoded into `scratch`.
  [[nodiscard]] Result<std::string_view> scan_string(std::string& scratch, bool& escaped);
  [[nodiscard]] Result<void> enter();
  [[nodiscard]] std::string describe_number(const NumberText& number);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool first_[kMaxDepth + 1] = {};
  std::string key_;  // the decoded form of an escaped key
};

/// Tag of an externally tagged enumeration value.
struct EnumTag {
  std::size_t index = 0;  // the variant's position in the names list
  bool has_data = false;  // {"Name":...}: the data follows and then `end_enum`
};

/// Reads the variant name of an enumeration whose variants are `names`, from "Name"
/// or from the key of a one-key object. An unknown name fails with
/// "unknown variant `<name>`, expected one of `A`, `B`, ...".
[[nodiscard]] Result<EnumTag> begin_enum(Reader& in, std::span<const std::string_view> names);
/// Ends the one-key object of an enumeration value with data.
[[nodiscard]] Result<void> end_enum(Reader& in);
/// A variant without data: nothing more for "Name", a null for {"Name":null}.
[[nodiscard]] Result<void> unit_variant(Reader& in, const EnumTag& tag);
/// A variant with data must have come as {"Name":...}; `kind` is "struct variant",
/// "newtype variant" or similar, for the message.
[[nodiscard]] Result<void> require_data(Reader& in, const EnumTag& tag, std::string_view kind);

/// Reads a structure from an object or an array. `expected` names it in messages
/// ("struct Setup"); `fields` are its field names in declaration order, of which the
/// first `required` have no default. `read_field(index)` reads the value of field
/// `index` and returns a `Result<void>`.
template <class ReadField>
[[nodiscard]] Result<void> read_struct(Reader& in, std::string_view expected,
                                       std::span<const std::string_view> fields,
                                       std::size_t required, ReadField&& read_field);

// ---------------------------------------------------------------------------
// Implementation of the template.

namespace detail {
[[nodiscard]] Error invalid_length(Reader& in, std::size_t length, std::string_view expected,
                                   std::size_t fields);
[[nodiscard]] Result<void> end_struct_array(Reader& in);
}  // namespace detail

template <class ReadField>
Result<void> read_struct(Reader& in, std::string_view expected,
                         std::span<const std::string_view> fields, std::size_t required,
                         ReadField&& read_field) {
  static constexpr std::size_t kMaxFields = 64;
  const Token token = ORVANE_TRY(in.peek());
  if (token == Token::Array) {
    ORVANE_TRY_VOID(in.begin_array(expected));
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!ORVANE_TRY(in.next_element())) {
        if (i >= required) return {};
        return fail(detail::invalid_length(in, i, expected, fields.size()));
      }
      ORVANE_TRY_VOID(read_field(i));
    }
    return detail::end_struct_array(in);
  }
  if (token != Token::Object) return fail(in.invalid_type(expected));
  ORVANE_TRY_VOID(in.begin_object(expected));
  bool seen[kMaxFields] = {};
  while (true) {
    const std::optional<std::string_view> key = ORVANE_TRY(in.next_key());
    if (!key) break;
    std::size_t index = 0;
    while (index < fields.size() && fields[index] != *key) ++index;
    if (index == fields.size()) {
      ORVANE_TRY_VOID(in.skip_value());
      continue;
    }
    if (seen[index]) {
      return fail(in.error(std::string("duplicate field `") + std::string(fields[index]) + "`"));
    }
    seen[index] = true;
    ORVANE_TRY_VOID(read_field(index));
  }
  for (std::size_t i = 0; i < required; ++i) {
    if (!seen[i])
      return fail(in.error(std::string("missing field `") + std::string(fields[i]) + "`"));
  }
  return {};
}

}  // namespace orvane::json
