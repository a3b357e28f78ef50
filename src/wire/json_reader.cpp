/*
 * Parses one JSON text with a pull reader: the caller peeks at the kind of the next value, then
 * calls the matching typed read, and in arrays and objects alternates `next_element` or `next_key`
 * with reading each value. `pos_` is the only cursor. `depth_` and the per-level `first_` flags
 * track open containers so commas and closing brackets are checked at each level. Every failure is
 * an `InvalidData` error whose text ends with the line and column where it happened. The enum and
 * struct helpers at the end are built on the same calls: a variant is a bare string or an object
 * with one key.
 */
#include "wire/json_reader.h"

#include <array>
#include <cassert>
#include <charconv>
#include <cstring>
#include <limits>

#include "wire/json_writer.h"
#include "wire/text.h"

namespace orvane::json {
namespace {

// Bytes that end the fast scan through a string: the closing quote, an escape, and
// the control characters a JSON string may not hold.
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> table{};
  // Bytes 0x00 to 0x1F must be escaped inside a JSON string, so meeting one raw ends the scan and
  // becomes an error in `scan_string`.
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

// The first byte at or after `i` that ends the fast scan through a string. Eight
// bytes at a time: long strings (hex states) are scanned at memory speed.
std::size_t find_string_stop(const unsigned char* bytes, std::size_t i, std::size_t size) {
  // Each byte of `kOnes` holds 0x01 and each byte of `kHighs` holds only its high bit, so one
  // 64-bit operation tests all eight bytes at once.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  while (i + 8 <= size) {
    std::uint64_t x;
    std::memcpy(&x, bytes + i, 8);
    // High bit set in each byte that is below 0x20, a quote or a backslash (bytes
    // of 0x80 and above are masked out first: they never stop the scan).
    const std::uint64_t ascii = ~x & kHighs;
    // Subtracting 0x20 from every byte borrows into the high bit of bytes below 0x20. Borrows can
    // also spill into neighbouring bytes, so a set bit means only "look closer" and never decides
    // on its own.
    const std::uint64_t control = (x - kOnes * 0x20) & ascii;
    const std::uint64_t q = x ^ (kOnes * '"');
    // XOR turns every byte equal to the quote into zero, and `(q - 1) & ~q & 0x80` sets the high
    // bit of a zero byte. The backslash test below works the same way.
    const std::uint64_t quote = (q - kOnes) & ~q & kHighs;
    const std::uint64_t b = x ^ (kOnes * '\\');
    const std::uint64_t backslash = (b - kOnes) & ~b & kHighs;
    // The break leaves `i` at the start of this 8-byte block, and the byte loop below finds the
    // exact stop inside it or walks on past a spurious hit.
    if ((control | quote | backslash) != 0) break;
    i += 8;
  }
  while (i < size && !kStringStop[bytes[i]]) ++i;
  return i;
}

constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes a code point as UTF-8 in one to four bytes. For example 0xE9 becomes 0xC3 (0xC0 | 3)
// then 0xA9 (0x80 | 0x29). `scan_string` never passes a surrogate here: it rejects a lone low one
// and always combines a high one with its low pair.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Values quoted in messages are cut short: a message never grows with the input.
constexpr std::size_t kMaxQuoted = 256;

// Keeps at most 256 bytes and appends "...". `text[end]` is the first byte dropped; while it is a
// UTF-8 continuation byte the cut moves back, so no multi-byte character is split. For example, a
// two-byte character starting at byte 255 is dropped whole.
std::string clipped(std::string_view text) {
  if (text.size() <= kMaxQuoted) return std::string(text);
  std::size_t end = kMaxQuoted;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

// Decimal exponent of the leading significant digit of a number that overflowed or
// underflowed a double; positive means overflow.
long magnitude(std::string_view text) {
  std::size_t i = text.starts_with('-') ? 1 : 0;
  long lead = 0;
  bool found = false;
  long int_digits = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    if (!found && text[i] != '0') {
      found = true;
      lead = 0;
    }
    if (found) ++int_digits;
  }
  if (found) lead = int_digits - 1;
  if (i < text.size() && text[i] == '.') {
    ++i;
    for (long k = 1; i < text.size() && is_digit(text[i]); ++i, ++k) {
      if (!found && text[i] != '0') {
        found = true;
        lead = -k;
      }
    }
  }
  long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    for (; i < text.size() && is_digit(text[i]); ++i) {
      // Stops growing the exponent past a billion so the multiplication cannot overflow `long`.
      // Further digits are still consumed, and the sign is applied afterwards.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return found ? lead + exponent : -1;
}

}  // namespace

void Reader::skip_whitespace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// Counts lines by scanning from the start up to `pos`, so the cost is paid only when an error is
// built. The column is `pos` minus the start of its line.
Error Reader::error_at(std::size_t pos, std::string_view message) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < pos; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error(std::string(message) + " at line " + std::to_string(line) + " column " +
                   std::to_string(pos - line_start),
               ErrorKind::InvalidData);
}

Error Reader::error(std::string_view message) const {
  return error_at(pos_, message);
}

// Reports one past `pos_`, so the column names the offending byte counted from 1. At the end of
// the text it is clamped to the size.
Error Reader::peek_error(std::string_view message) const {
  return error_at(std::min(pos_ + 1, text_.size()), message);
}

// Classifies by the first byte only and consumes nothing but whitespace. For example "nope" is
// reported as `Null` here and rejected later by `literal`.
Result<Token> Reader::peek() {
  skip_whitespace();
  if (pos_ >= text_.size()) return fail(error("EOF while parsing a value"));
  switch (text_[pos_]) {
    case 'n':
      return Token::Null;
    case 't':
    case 'f':
      return Token::Bool;
    case '"':
      return Token::String;
    case '[':
      return Token::Array;
    case '{':
      return Token::Object;
    default:
      if (text_[pos_] == '-' || is_digit(text_[pos_])) return Token::Number;
      return fail(peek_error("expected value"));
  }
}

// Matches byte by byte, so an error points at the first byte that differs, or reports EOF if the
// text stops short.
Result<void> Reader::literal(std::string_view word) {
  for (const char c : word) {
    if (pos_ >= text_.size()) return fail(error("EOF while parsing a value"));
    if (text_[pos_] != c) return fail(peek_error("expected ident"));
    ++pos_;
  }
  return {};
}

// Precondition: `peek` returned `Number`, so `text_[pos_]` exists and is '-' or a digit. It
// follows the JSON grammar: "01" is rejected after the leading zero, and "1." or "1e" fail in
// `need_digit`. `integer` stays true only without a fraction and an exponent, so "-0.5e+3" is a
// float.
Result<Reader::NumberText> Reader::scan_number() {
  NumberText number;
  const std::size_t start = pos_;
  const auto need_digit = [&]() -> Result<void> {
    if (pos_ >= text_.size()) return fail(error("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) return fail(peek_error("invalid number"));
    return {};
  };
  if (text_[pos_] == '-') {
    number.negative = true;
    ++pos_;
  }
  ORVANE_TRY_VOID(need_digit());
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < text_.size() && is_digit(text_[pos_])) return fail(peek_error("invalid number"));
  } else {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    number.integer = false;
    ++pos_;
    ORVANE_TRY_VOID(need_digit());
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    number.integer = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    ORVANE_TRY_VOID(need_digit());
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  number.text = text_.substr(start, pos_ - start);
  return number;
}

// The text has already been checked by `scan_number`, so only range remains to decide. An overflow
// is an error, while an underflow becomes a zero with the number's sign, e.g. "-1e-400" gives
// -0.0.
Result<double> Reader::number_value(const NumberText& number) {
  double value = 0.0;
  const char* first = number.text.data();
  const char* last = first + number.text.size();
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec == std::errc::result_out_of_range) {
    if (magnitude(number.text) > 0) return fail(error("number out of range"));
    return number.negative ? -0.0 : 0.0;
  }
  if (ec != std::errc() || end != last) return fail(error("invalid number"));
  return value;
}

// Integers that fit in 64 bits (signed if negative, unsigned otherwise) are shown exactly.
// Anything else is formatted as a double, with an underflow shown as a signed zero.
std::string Reader::describe_number(const NumberText& number) {
  const char* first = number.text.data();
  const char* last = first + number.text.size();
  if (number.integer) {
    if (number.negative) {
      std::int64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc()) {
        return "integer `" + std::to_string(v) + "`";
      }
    } else {
      std::uint64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc()) {
        return "integer `" + std::to_string(v) + "`";
      }
    }
  }
  double value = 0.0;
  const auto ec = std::from_chars(first, last, value).ec;
  if (ec == std::errc::result_out_of_range && magnitude(number.text) <= 0) {
    value = number.negative ? -0.0 : 0.0;
  }
  std::string text = "floating point `";
  append_f64(text, value);
  // Output from `append_f64` that ends in "null" is shown as `inf` or `-inf` instead.
  if (text.ends_with("null")) {
    text.resize(text.size() - 4);
    text += number.negative ? "-inf" : "inf";
  }
  return text + "`";
}

Result<void> Reader::null(std::string_view expected) {
  if (ORVANE_TRY(peek()) != Token::Null) return fail(invalid_type(expected));
  return literal("null");
}

// The first byte decides which literal must follow, so "tru" or "fals" fail inside `literal`.
Result<bool> Reader::boolean(std::string_view expected) {
  if (ORVANE_TRY(peek()) != Token::Bool) return fail(invalid_type(expected));
  const bool value = text_[pos_] == 't';
  ORVANE_TRY_VOID(literal(value ? "true" : "false"));
  return value;
}

// A negative integer is accepted only when it is zero ("-0"). Other negatives, and values above
// 4294967295, fail as "invalid value". An integer longer than 64 bits falls through to the float
// path below.
Result<std::uint32_t> Reader::u32(std::string_view expected) {
  if (ORVANE_TRY(peek()) != Token::Number) return fail(invalid_type(expected));
  const NumberText number = ORVANE_TRY(scan_number());
  if (number.integer) {
    const char* first = number.text.data();
    const char* last = first + number.text.size();
    if (number.negative) {
      std::int64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc()) {
        if (v == 0) return 0u;
        return fail(error("invalid value: integer `" + std::to_string(v) + "`, expected " +
                          std::string(expected)));
      }
    } else {
      std::uint64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc()) {
        if (v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v);
        return fail(error("invalid value: integer `" + std::to_string(v) + "`, expected " +
                          std::string(expected)));
      }
    }
  }
  // A fraction, an exponent or an integer beyond 64 bits reads as a float.
  ORVANE_TRY(number_value(number));
  return fail(
      error("invalid type: " + describe_number(number) + ", expected " + std::string(expected)));
}

// Integers are accepted too and read as doubles.
Result<double> Reader::f64(std::string_view expected) {
  if (ORVANE_TRY(peek()) != Token::Number) return fail(invalid_type(expected));
  const NumberText number = ORVANE_TRY(scan_number());
  return number_value(number);
}

// Precondition: `pos_` is just past the opening quote. Without escapes the result is a view into
// `text_` and `escaped` stays false. Otherwise the decoded text is built in `scratch`, and the
// view points there, valid only while `scratch` is unchanged. Raw bytes are not checked for UTF-8
// here; callers do that.
Result<std::string_view> Reader::scan_string(std::string& scratch, bool& escaped) {
  escaped = false;
  const std::size_t start = pos_;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t size = text_.size();
  std::size_t i = pos_;
  i = find_string_stop(bytes, i, size);
  if (i < size && bytes[i] == '"') {
    pos_ = i + 1;
    return text_.substr(start, i - start);
  }
  escaped = true;
  // Copies the plain run before the first stop. Each pass of the loop then appends the next run
  // and handles one escape.
  scratch.assign(text_.substr(start, i - start));
  while (true) {
    std::size_t run = i;
    i = find_string_stop(bytes, i, size);
    scratch.append(text_.substr(run, i - run));
    // `pos_` is updated before every possible failure, so errors report where scanning actually
    // stopped.
    pos_ = i;
    if (i >= size) return fail(error("EOF while parsing a string"));
    const char c = text_[i];
    if (c == '"') {
      pos_ = i + 1;
      return std::string_view(scratch);
    }
    if (c != '\\') {
      return fail(peek_error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    ++i;
    pos_ = i;
    if (i >= size) return fail(error("EOF while parsing a string"));
    const char e = text_[i++];
    pos_ = i;
    switch (e) {
      case '"':
        scratch += '"';
        break;
      case '\\':
        scratch += '\\';
        break;
      case '/':
        scratch += '/';
        break;
      case 'b':
        scratch += '\b';
        break;
      case 'f':
        scratch += '\f';
        break;
      case 'n':
        scratch += '\n';
        break;
      case 'r':
        scratch += '\r';
        break;
      case 't':
        scratch += '\t';
        break;
      case 'u': {
        const auto read_hex4 = [&]() -> Result<std::uint32_t> {
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            if (i >= size) {
              pos_ = i;
              return fail(error("EOF while parsing a string"));
            }
            const int d = hex_value(text_[i]);
            if (d < 0) {
              pos_ = i;
              return fail(peek_error("invalid escape"));
            }
            v = v * 16 + static_cast<std::uint32_t>(d);
            ++i;
          }
          pos_ = i;
          return v;
        };
        std::uint32_t cp = ORVANE_TRY(read_hex4());
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return fail(error("lone leading surrogate in hex escape"));
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i + 1 >= size || text_[i] != '\\' || text_[i + 1] != 'u') {
            if (i >= size || (i + 1 >= size && text_[i] == '\\')) {
              pos_ = size;
              return fail(error("EOF while parsing a string"));
            }
            return fail(error("unexpected end of hex escape"));
          }
          i += 2;
          const std::uint32_t low = ORVANE_TRY(read_hex4());
          if (low < 0xDC00 || low > 0xDFFF) {
            return fail(error("lone leading surrogate in hex escape"));
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(scratch, cp);
        break;
      }
      default:
        return fail(error("invalid escape"));
    }
  }
}

// Returns an owned copy. UTF-8 is checked on the final text, which covers raw bytes copied in as
// well as decoded escapes.
Result<std::string> Reader::string(std::string_view expected) {
  if (ORVANE_TRY(peek()) != Token::String) return fail(invalid_type(expected));
  ++pos_;
  std::string scratch;
  bool escaped = false;
  const std::string_view text = ORVANE_TRY(scan_string(scratch, escaped));
  if (!is_valid_utf8(text)) return fail(error("invalid unicode code point"));
  if (escaped) return scratch;
  return std::string(text);
}

// Returns a view straight into `text_` with no allocation, so it can hold only strings without
// escapes. A string that has any is reported as a type mismatch, quoting its decoded text cut to
// 256 bytes.
Result<std::string_view> Reader::plain_string(std::string_view expected) {
  if (ORVANE_TRY(peek()) != Token::String) return fail(invalid_type(expected));
  ++pos_;
  std::string scratch;
  bool escaped = false;
  const std::string_view text = ORVANE_TRY(scan_string(scratch, escaped));
  if (escaped) {
    return fail(error("invalid type: string " + quoted(clipped(lossy_utf8(text))) + ", expected " +
                      std::string(expected)));
  }
  return text;
}

// The depth bound keeps deeply nested input from exhausting `first_` and the `in_array` stack in
// `skip_value`. Setting `first_` means the first member at this level needs no comma. It also
// consumes the opening bracket.
Result<void> Reader::enter() {
  if (depth_ >= kMaxDepth) return fail(peek_error("recursion limit exceeded"));
  ++depth_;
  first_[depth_] = true;
  ++pos_;
  return {};
}

Result<void> Reader::begin_array(std::string_view expected) {
  if (ORVANE_TRY(peek()) != Token::Array) return fail(invalid_type(expected));
  return enter();
}

Result<void> Reader::begin_object(std::string_view expected) {
  if (ORVANE_TRY(peek()) != Token::Object) return fail(invalid_type(expected));
  return enter();
}

// Returns true when a value follows, which the caller must then read before calling again. On ']'
// it closes the level and returns false. A comma is required between elements, and "[1,]" is a
// trailing-comma error.
Result<bool> Reader::next_element() {
  assert(depth_ > 0 && "next_element outside an array");
  skip_whitespace();
  if (pos_ >= text_.size()) return fail(error("EOF while parsing a list"));
  const char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (first_[depth_]) {
    first_[depth_] = false;
    return true;
  }
  if (c != ',') return fail(peek_error("expected `,` or `]`"));
  ++pos_;
  skip_whitespace();
  if (pos_ >= text_.size()) return fail(error("EOF while parsing a value"));
  if (text_[pos_] == ']') return fail(peek_error("trailing comma"));
  return true;
}

// Returns the next key with the reader placed after its colon, or nothing after consuming '}'. An
// escaped key lives in `key_`, so the view is valid only until the next call.
Result<std::optional<std::string_view>> Reader::next_key() {
  assert(depth_ > 0 && "next_key outside an object");
  skip_whitespace();
  if (pos_ >= text_.size()) return fail(error("EOF while parsing an object"));
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    --depth_;
    return std::nullopt;
  }
  if (first_[depth_]) {
    first_[depth_] = false;
  } else {
    if (c != ',') return fail(peek_error("expected `,` or `}`"));
    ++pos_;
    skip_whitespace();
    if (pos_ >= text_.size()) return fail(error("EOF while parsing a value"));
    c = text_[pos_];
    if (c == '}') return fail(peek_error("trailing comma"));
  }
  if (c != '"') return fail(peek_error("key must be a string"));
  ++pos_;
  bool escaped = false;
  const std::string_view key = ORVANE_TRY(scan_string(key_, escaped));
  if (!is_valid_utf8(key)) return fail(error("invalid unicode code point"));
  skip_whitespace();
  if (pos_ >= text_.size()) return fail(error("EOF while parsing an object"));
  if (text_[pos_] != ':') return fail(peek_error("expected `:`"));
  ++pos_;
  return key;
}

// Closes an object after exactly one member. Used by enums, where a second key is an error rather
// than a new member.
Result<void> Reader::end_single_key_object() {
  skip_whitespace();
  if (pos_ >= text_.size()) return fail(error("EOF while parsing an object"));
  if (text_[pos_] != '}') return fail(peek_error("expected `}`"));
  ++pos_;
  --depth_;
  return {};
}

// Starts from whatever depth the reader is at, so it works both at the top level and for a member
// value inside a container. For example, skipping [1,{"a":2}] enters level 1, reads 1, enters
// level 2, reads key "a" and 2, then closes '}' and ']' and returns at the base depth.
Result<void> Reader::skip_value() {
  // Iterative: a container pushes a level, and the loop walks its members until the
  // reader is back at the depth it started from.
  const int base = depth_;
  // Indexed by depth, so its size matches the bound `enter` enforces.
  bool in_array[kMaxDepth + 1];
  std::string scratch;
  while (true) {
    switch (ORVANE_TRY(peek())) {
      case Token::Null:
        ORVANE_TRY_VOID(literal("null"));
        break;
      case Token::Bool:
        ORVANE_TRY_VOID(literal(text_[pos_] == 't' ? "true" : "false"));
        break;
      case Token::Number:
        ORVANE_TRY(scan_number());
        break;
      case Token::String: {
        ++pos_;
        bool escaped = false;
        ORVANE_TRY(scan_string(scratch, escaped));
        break;
      }
      case Token::Array:
        ORVANE_TRY_VOID(enter());
        in_array[depth_] = true;
        break;
      case Token::Object:
        ORVANE_TRY_VOID(enter());
        in_array[depth_] = false;
        break;
    }
    // Find the next value to read, closing every container that ends here.
    while (depth_ > base) {
      const bool more =
          in_array[depth_] ? ORVANE_TRY(next_element()) : ORVANE_TRY(next_key()).has_value();
      if (more) break;
    }
    // A scalar at the base level returns after one pass; a container returns once its closing
    // bracket brings the depth back to the base.
    if (depth_ == base) return {};
  }
}

// Only whitespace may follow the value that was read.
Result<void> Reader::finish() {
  skip_whitespace();
  if (pos_ < text_.size()) return fail(peek_error("trailing characters"));
  return {};
}

// Consumes a scalar value so the error position falls just after it. Containers are not consumed.
// Errors met while reading the value itself, such as a bad literal or an out-of-range number, are
// returned in place of the type message.
Error Reader::invalid_type(std::string_view expected) {
  const auto token = peek();
  if (!token) return token.error();
  std::string found;
  switch (*token) {
    case Token::Null: {
      if (auto r = literal("null"); !r) return r.error();
      found = "null";
      break;
    }
    case Token::Bool: {
      const bool value = text_[pos_] == 't';
      if (auto r = literal(value ? "true" : "false"); !r) return r.error();
      found = value ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Token::Number: {
      const auto number = scan_number();
      if (!number) return number.error();
      if (!number->integer) {
        if (auto v = number_value(*number); !v) return v.error();
      }
      found = describe_number(*number);
      break;
    }
    case Token::String: {
      ++pos_;
      std::string scratch;
      bool escaped = false;
      const auto text = scan_string(scratch, escaped);
      if (!text) return text.error();
      found = "string " + quoted(clipped(lossy_utf8(*text)));
      break;
    }
    case Token::Array:
    case Token::Object:
      // Containers are not read; the position is their opening bracket.
      return peek_error(std::string("invalid type: ") +
                        (*token == Token::Array ? "sequence" : "map") + ", expected " +
                        std::string(expected));
  }
  return error("invalid type: " + found + ", expected " + std::string(expected));
}

// ---------------------------------------------------------------------------
// Enumerations and structures.

namespace {

// For example three names give "expected one of `a`, `b`, `c`", and two give "expected `a` or
// `b`".
std::string one_of(std::span<const std::string_view> names) {
  const auto tick = [](std::string_view name) { return "`" + std::string(name) + "`"; };
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return "expected " + tick(names[0]);
  if (names.size() == 2) return "expected " + tick(names[0]) + " or " + tick(names[1]);
  std::string text = "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += tick(names[i]);
  }
  return text;
}

// Linear search in which the first equal name wins. The unknown name is quoted cut to 256 bytes.
Result<std::size_t> variant_index(Reader& in, std::string_view name,
                                  std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return fail(in.error("unknown variant `" + clipped(name) + "`, " + one_of(names)));
}

}  // namespace

// The form "Name" gives `has_data` false. The form {"Name": ...} gives true, leaving the reader at
// the value: the caller reads it and then calls `end_enum`. An empty object fails with "expected
// value". The key is used before any other read, while its view is still valid.
Result<EnumTag> begin_enum(Reader& in, std::span<const std::string_view> names) {
  const Token token = ORVANE_TRY(in.peek());
  if (token == Token::String) {
    const std::string name = ORVANE_TRY(in.string("variant identifier"));
    return EnumTag{ORVANE_TRY(variant_index(in, name, names)), false};
  }
  if (token != Token::Object) return fail(in.invalid_type("variant identifier"));
  ORVANE_TRY_VOID(in.begin_object("variant identifier"));
  const std::optional<std::string_view> key = ORVANE_TRY(in.next_key());
  if (!key) return fail(in.error("expected value"));
  return EnumTag{ORVANE_TRY(variant_index(in, *key, names)), true};
}

Result<void> end_enum(Reader& in) {
  return in.end_single_key_object();
}

// In the object form the value must be null, and the object must then close with no second key.
Result<void> unit_variant(Reader& in, const EnumTag& tag) {
  if (!tag.has_data) return {};
  ORVANE_TRY_VOID(in.null("unit variant"));
  return end_enum(in);
}

// A bare-string variant carries no data, so a variant that needs some is rejected in that form.
Result<void> require_data(Reader& in, const EnumTag& tag, std::string_view kind) {
  if (tag.has_data) return {};
  return fail(in.error("invalid type: unit variant, expected " + std::string(kind)));
}

namespace detail {

// For example a length of 1 against 2 fields gives "invalid length 1, expected <expected> with 2
// elements".
Error invalid_length(Reader& in, std::size_t length, std::string_view expected,
                     std::size_t fields) {
  return in.error("invalid length " + std::to_string(length) + ", expected " +
                  std::string(expected) + " with " + std::to_string(fields) +
                  (fields == 1 ? " element" : " elements"));
}

// Call after all fields have been read: the array must close right away, and any extra element is
// "trailing characters".
Result<void> end_struct_array(Reader& in) {
  if (ORVANE_TRY(in.next_element())) return fail(in.peek_error("trailing characters"));
  return {};
}

}  // namespace detail

}  // namespace orvane::json
