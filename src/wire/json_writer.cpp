/*
 * Builds compact JSON text in a caller's string. `Writer` puts in the commas by keeping, for each
 * open nesting level, whether that level already has a value, and `key` sets a flag so that the
 * value after it gets no comma. `append_string` escapes quotes, backslashes and control bytes,
 * after swapping invalid UTF-8 for its lossy form. `append_f64` takes the shortest scientific
 * digits from `to_chars` and lays them out again as plain decimal or as an exponent form.
 */
#include "wire/json_writer.h"

#include <cassert>
#include <charconv>
#include <cmath>

#include "wire/text.h"

namespace orvane::json {

void append_string(std::string& out, std::string_view text) {
  // JSON text is UTF-8: bytes that are not (a file name, a token) are replaced.
  if (!is_valid_utf8(text)) {
    append_string(out, lossy_utf8(text));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Bytes that need no escape are copied in runs, not one by one. When a byte needs an escape, the
  // pending run is flushed and `run` moves past that byte. For example, a"b appends a, then \",
  // and the tail b is appended after the loop.
  std::size_t run = 0;  // start of the pending unescaped run
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(text.substr(run));
  out += '"';
}

void append_f64(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The shortest round-trip digits, then the usual serializer layout: plain decimal
  // while the decimal point sits within 16 places left of the digits' end and 5
  // zeros right of the point ("1000000000000000.0", "0.00001"), scientific outside
  // ("1e16", "1.5e-7"); a whole number keeps ".0" so it reads back as a float.
  char buffer[64];
  // Scientific format with no precision gives the shortest digits that read back to the same
  // double. For example, 1500.0 gives 1.5e+03, which yields digits 15, exponent 3 and point 4.
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  char digits[32];
  std::size_t n = 0;
  for (const char c : text.substr(0, e)) {
    if (c != '.') digits[n++] = c;
  }
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  // std::from_chars does not accept a leading '+' for integers, so it is removed first.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const std::string_view d(digits, n);
  const int length = static_cast<int>(n);
  const int point = exponent + 1;  // digits before the decimal point
  // Every digit lies left of the point. For 1500.0, length is 2 and point is 4, so two zeros are
  // padded and the output is 1500.0.
  if (point >= length && point <= 16) {
    out += d;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += d.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += d.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += d;
  } else {
    out += d.front();
    if (length > 1) {
      out += '.';
      out += d.substr(1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
}

// A value that directly follows a key takes no comma. At depth 0 there is no enclosing container,
// so no comma is written either.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ > 0) {
    if (!first_[depth_]) out_ += ',';
    first_[depth_] = false;
  }
}

void Writer::begin_object() {
  before_value();
  assert(depth_ < kMaxDepth && "JSON nesting too deep");
  out_ += '{';
  // The new level starts empty, so its first child is written without a leading comma.
  first_[++depth_] = true;
}

// The parent level's flag was already cleared when this container was begun, so only the depth
// goes back.
void Writer::end_object() {
  out_ += '}';
  --depth_;
}

void Writer::begin_array() {
  before_value();
  assert(depth_ < kMaxDepth && "JSON nesting too deep");
  out_ += '[';
  first_[++depth_] = true;
}

void Writer::end_array() {
  out_ += ']';
  --depth_;
}

void Writer::key(std::string_view name) {
  before_value();
  append_string(out_, name);
  out_ += ':';
  after_key_ = true;
}

void Writer::string(std::string_view text) {
  before_value();
  append_string(out_, text);
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::u64(std::uint64_t value) {
  before_value();
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, end);
}

void Writer::i64(std::int64_t value) {
  before_value();
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, end);
}

void Writer::f64(double value) {
  before_value();
  append_f64(out_, value);
}

void Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
}

// Nothing is escaped here: whatever the caller appends to `out()` goes out exactly as written
// until `end_raw_string`.
void Writer::begin_raw_string() {
  before_value();
  out_ += '"';
}

void Writer::end_raw_string() {
  out_ += '"';
}

}  // namespace orvane::json
