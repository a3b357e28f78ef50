/*
 * Reads property lists in XML or binary form into a Value tree, and writes a Value tree back in
 * binary form. read looks only at the leading bytes. The binary magic sends the input to
 * BinaryReader, which starts from the trailer, looks objects up through the offset table and
 * follows references recursively. Anything else goes to XmlReader, a single-cursor parser that
 * descends element by element. Both readers cap container nesting at kMaxDepth and report failures
 * as InvalidData errors. BinaryWriter works in two passes: add flattens the tree into an object
 * list and shares equal scalars, then write emits each object, the offset table and the trailer.
 */
#include "platform/plist.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "wire/text.h"

namespace orvane::platform::plist {

// Returns null both when this value is not a dictionary and when the key is absent, so callers
// can't tell the two cases apart.
const Value* Value::find(std::string_view key) const {
  const Dictionary* dict = dictionary();
  if (dict == nullptr) return nullptr;
  auto it = dict->find(key);
  return it == dict->end() ? nullptr : &it->second;
}

namespace {

// Header of the only binary version read or written; read refuses other headers that start with
// bplist.
constexpr std::string_view kBinaryMagic = "bplist00";

// Two lowercase hex digits, high nibble first; for example, 0x3A gives "3a". Used in error text
// for unknown markers.
std::string hex_byte(std::uint8_t b) {
  constexpr char kDigits[] = "0123456789abcdef";
  return {kDigits[b >> 4], kDigits[b & 0xF]};
}

// Every parse failure goes through here, so all of them carry InvalidData as their kind.
std::unexpected<Error> invalid(std::string message) {
  return fail(std::move(message), ErrorKind::InvalidData);
}

// ---------------------------------------------------------------------------------------
// Shared helpers

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the previous year, so the leap day falls at the end of
  // the shifted year.
  y -= m <= 2;
  // Floor division for negative years, so each 400-year era starts on a multiple of 400.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and
  // 4*146097+135080-719468 gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Date values hold seconds since 2001-01-01 UTC; this converts between that epoch and Unix
// seconds.
constexpr std::int64_t kSecondsFrom1970To2001 = 978307200;

// Encodes one code point as one to four bytes with no range check, so callers pass only checked,
// non-surrogate values up to 0x10FFFF; for example, 0xE9 gives C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// ---------------------------------------------------------------------------------------
// XML reader

bool is_xml_space(char c) {
  // Only these four characters count as XML white space; other control characters are content.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Recursive-descent parser with one cursor, pos_. Each method consumes what it parses and leaves
// pos_ just after it, so calls must follow document order.
class XmlReader {
 public:
  explicit XmlReader(std::string_view text) : text_(text) {}

  // Accepts either a <plist> wrapper holding exactly one value or a bare value as the root
  // element, with comments, processing instructions and a document type allowed around it.
  Result<Value> document() {
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    ORVANE_TRY_VOID(skip_misc());
    if (at_end()) return error("no property list in the document");
    Tag tag = ORVANE_TRY(open_tag());
    Value root;
    if (tag.name == "plist") {
      // <plist/> and <plist></plist> both fail, since the document must hold a value.
      if (tag.empty) return error("the <plist> element is empty");
      ORVANE_TRY_VOID(skip_misc());
      if (looking_at("</")) return error("the <plist> element is empty");
      Tag inner = ORVANE_TRY(open_tag());
      // The root value starts at depth 1, the same as in the binary reader and writer.
      root = ORVANE_TRY(value(inner, 1));
      ORVANE_TRY_VOID(skip_misc());
      ORVANE_TRY_VOID(close_tag("plist"));
    } else {
      root = ORVANE_TRY(value(tag, 1));
    }
    ORVANE_TRY_VOID(skip_misc());
    // Only misc content may follow, so a second top-level value is refused.
    if (!at_end()) return error("unexpected content after the property list");
    return root;
  }

 private:
  // Result of open_tag. name views into the input text and lives only as long as that text.
  struct Tag {
    std::string_view name;
    bool empty = false;  // <name/>
  };

  [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }
  [[nodiscard]] bool looking_at(std::string_view s) const {
    return text_.substr(pos_).starts_with(s);
  }

  std::unexpected<Error> error(std::string_view what) const {
    const std::size_t upto = std::min(pos_, text_.size());
    const auto line = 1 + std::count(text_.begin(), text_.begin() + upto, '\n');
    return invalid(std::string("line ") + std::to_string(line) + ": " + std::string(what));
  }

  void skip_space() {
    while (!at_end() && is_xml_space(text_[pos_])) ++pos_;
  }

  // Skips `from` ... `to` starting at pos_; false when `to` never comes.
  bool skip_past(std::string_view to) {
    // The search starts at pos_, and pos_ stays where it was when `to` is not found.
    const std::size_t end = text_.find(to, pos_);
    if (end == std::string_view::npos) return false;
    pos_ = end + to.size();
    return true;
  }

  // White space, comments, processing instructions and the document type.
  Result<void> skip_misc() {
    for (;;) {
      skip_space();
      if (looking_at("<!--")) {
        if (!skip_past("-->")) return error("unterminated comment");
      } else if (looking_at("<?")) {
        if (!skip_past("?>")) return error("unterminated processing instruction");
      } else if (looking_at("<!DOCTYPE")) {
        // An internal subset in brackets may hold '>' characters.
        int brackets = 0;
        // Adding 9 steps past "<!DOCTYPE". brackets tracks nesting so that a '>' inside [...]
        // doesn't end the declaration.
        for (pos_ += 9;; ++pos_) {
          if (at_end()) return error("unterminated document type");
          const char c = text_[pos_];
          if (c == '[') ++brackets;
          if (c == ']') --brackets;
          if (c == '>' && brackets <= 0) break;
        }
        // Steps past the closing '>'.
        ++pos_;
      } else {
        // Stops at the first thing that is not misc and leaves pos_ on it, or stops at the end of
        // the text.
        return {};
      }
    }
  }

  Result<Tag> open_tag() {
    if (at_end() || text_[pos_] != '<') return error("expected an element");
    ++pos_;
    const std::size_t start = pos_;
    // Name characters are ASCII letters, digits and _-:.; any other character ends the name and
    // begins the attribute scan.
    while (!at_end() &&
           (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_' ||
            text_[pos_] == '-' || text_[pos_] == ':' || text_[pos_] == '.'))
      ++pos_;
    Tag tag{text_.substr(start, pos_ - start)};
    // Catches a '<' followed by a non-name character, such as '</' where an element was expected.
    if (tag.name.empty()) return error("malformed element");
    // Attributes are skipped; quoted values may hold '>' and '/'.
    for (;;) {
      if (at_end()) return error(std::string("unterminated <") + std::string(tag.name) + "> tag");
      const char c = text_[pos_];
      if (c == '"' || c == '\'') {
        const std::size_t close = text_.find(c, pos_ + 1);
        if (close == std::string_view::npos)
          return error(std::string("unterminated attribute in <") + std::string(tag.name) + ">");
        pos_ = close + 1;
      } else if (c == '>') {
        ++pos_;
        return tag;
      } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '>') {
        pos_ += 2;
        tag.empty = true;
        return tag;
      } else {
        // Attribute names, '=' and spaces are stepped over one character at a time, without
        // checks.
        ++pos_;
      }
    }
  }

  // White space is allowed before '>' but not after '</'. The name match is a prefix test, so
  // </dictx> matches "dict" and then fails on the missing '>'.
  Result<void> close_tag(std::string_view name) {
    if (!looking_at("</")) return error(std::string("expected </") + std::string(name) + ">");
    pos_ += 2;
    if (!looking_at(name)) return error(std::string("expected </") + std::string(name) + ">");
    pos_ += name.size();
    skip_space();
    if (at_end() || text_[pos_] != '>')
      return error(std::string("expected </") + std::string(name) + ">");
    ++pos_;
    return {};
  }

  // Character data up to the closing tag of `name`, entities and CDATA decoded.
  Result<std::string> text(const Tag& tag) {
    // Each pass copies everything up to the next '<' or '&' with one append.
    std::string out;
    // An empty element such as <string/> yields an empty string and leaves pos_ unchanged.
    if (tag.empty) return out;
    for (;;) {
      const std::size_t stop = text_.find_first_of("<&", pos_);
      if (stop == std::string_view::npos)
        return error(std::string("unterminated <") + std::string(tag.name) + "> element");
      out.append(text_.substr(pos_, stop - pos_));
      pos_ = stop;
      if (text_[pos_] == '&') {
        ORVANE_TRY_VOID(entity(out));
      } else if (looking_at("<![CDATA[")) {
        pos_ += 9;
        const std::size_t end = text_.find("]]>", pos_);
        if (end == std::string_view::npos) return error("unterminated CDATA section");
        out.append(text_.substr(pos_, end - pos_));
        pos_ = end + 3;
      } else if (looking_at("<!--")) {
        if (!skip_past("-->")) return error("unterminated comment");
      } else if (looking_at("</")) {
        // Any '</' ends the text, and close_tag then requires it to name this element.
        ORVANE_TRY_VOID(close_tag(tag.name));
        // UTF-8 is checked once, on the decoded text, after entities and CDATA have been joined.
        if (!is_valid_utf8(out))
          return error(std::string("invalid UTF-8 in <") + std::string(tag.name) + ">");
        return out;
      } else {
        // Nested elements inside text content are refused.
        return error(std::string("unexpected element inside <") + std::string(tag.name) + ">");
      }
    }
  }

  Result<void> entity(std::string& out) {
    const std::size_t semi = text_.find(';', pos_);
    // pos_ is on the '&', so the name plus '&' and ';' must fit in 13 characters; "&amp;" gives
    // the name "amp".
    if (semi == std::string_view::npos || semi - pos_ > 12) return error("malformed entity");
    const std::string_view name = text_.substr(pos_ + 1, semi - pos_ - 1);
    pos_ = semi + 1;
    if (name == "lt") {
      out.push_back('<');
    } else if (name == "gt") {
      out.push_back('>');
    } else if (name == "amp") {
      out.push_back('&');
    } else if (name == "quot") {
      out.push_back('"');
    } else if (name == "apos") {
      out.push_back('\'');
    } else if (name.starts_with('#') && name.size() > 1) {
      // Numeric references take decimal digits, or hex digits after 'x' or 'X'; "&#233;" gives
      // code 233 and two UTF-8 bytes.
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      std::uint32_t code = 0;
      auto [end, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
      // Rejects an empty digit run, trailing characters, overflow, zero, values above 0x10FFFF and
      // surrogates, so append_utf8 only receives encodable code points.
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
          code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return error("invalid character reference");
      append_utf8(out, code);
    } else {
      return error(std::string("unknown entity &") + std::string(name) + ";");
    }
    return {};
  }

  // Dispatches on the element name. pos_ is just past the opening tag here, and each branch
  // consumes input through the matching close tag.
  Result<Value> value(const Tag& tag, int depth) {
    const std::string_view name = tag.name;
    if (name == "dict") return dictionary(tag, depth);
    if (name == "array") return array(tag, depth);
    if (name == "string") return Value(ORVANE_TRY(text(tag)));
    if (name == "true" || name == "false") {
      // Besides <true/>, the form <true></true> with only white space inside is also accepted.
      if (!tag.empty) {
        skip_space();
        ORVANE_TRY_VOID(close_tag(name));
      }
      return Value(name == "true");
    }
    // Scalar elements read their text first and then parse it, so the close tag is already
    // consumed when parsing fails.
    if (name == "integer") return integer(ORVANE_TRY(text(tag)));
    if (name == "real") return real(ORVANE_TRY(text(tag)));
    if (name == "date") return date(ORVANE_TRY(text(tag)));
    if (name == "data") return data(ORVANE_TRY(text(tag)));
    if (name == "key") return error("a <key> outside a dictionary");
    return error(std::string("unknown element <") + std::string(name) + ">");
  }

  Result<Value> array(const Tag& tag, int depth) {
    // Checked before any child is read, so recursion stops once containers nest deeper than
    // kMaxDepth.
    if (depth > kMaxDepth) return error("nesting too deep");
    Array items;
    if (tag.empty) return Value(std::move(items));
    for (;;) {
      ORVANE_TRY_VOID(skip_misc());
      if (looking_at("</")) {
        ORVANE_TRY_VOID(close_tag("array"));
        return Value(std::move(items));
      }
      if (at_end()) return error("unterminated <array>");
      Tag inner = ORVANE_TRY(open_tag());
      // Each child is parsed one level deeper, and an error anywhere aborts the whole array.
      items.push_back(ORVANE_TRY(value(inner, depth + 1)));
    }
  }

  Result<Value> dictionary(const Tag& tag, int depth) {
    if (depth > kMaxDepth) return error("nesting too deep");
    Dictionary items;
    if (tag.empty) return Value(std::move(items));
    for (;;) {
      ORVANE_TRY_VOID(skip_misc());
      if (looking_at("</")) {
        ORVANE_TRY_VOID(close_tag("dict"));
        return Value(std::move(items));
      }
      if (at_end()) return error("unterminated <dict>");
      Tag key_tag = ORVANE_TRY(open_tag());
      // Entries must be a <key> followed by a value element; comments may appear between them.
      if (key_tag.name != "key") return error("expected a <key> in <dict>");
      std::string key = ORVANE_TRY(text(key_tag));
      ORVANE_TRY_VOID(skip_misc());
      if (at_end() || looking_at("</"))
        return error(std::string("the key ") + quoted(key) + " has no value");
      Tag inner = ORVANE_TRY(open_tag());
      // A repeated key keeps the last value.
      items.insert_or_assign(std::move(key), ORVANE_TRY(value(inner, depth + 1)));
    }
  }

  // Takes an optional sign, then decimal digits or 0x-prefixed hex, after trimming; for example,
  // "-0x10" gives -16.
  Result<Value> integer(std::string_view raw) {
    std::string_view s = trim_white_space(raw);
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
      negative = s[0] == '-';
      s.remove_prefix(1);
    }
    int base = 10;
    if (s.starts_with("0x") || s.starts_with("0X")) {
      base = 16;
      s.remove_prefix(2);
    }
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
    // from_chars for an unsigned type takes no sign, so input such as "--1" or "+-1" fails here.
    if (s.empty() || end != s.data() + s.size() || ec == std::errc::invalid_argument)
      return error(std::string("invalid integer ") + quoted(raw));
    if (ec == std::errc::result_out_of_range)
      return error(std::string("integer ") + quoted(raw) + " out of range");
    if (!negative) return Value(Integer::from_unsigned(magnitude));
    // A negative magnitude may reach 2^63, so -9223372036854775808 is the lowest value accepted.
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1)
      return error(std::string("integer ") + quoted(raw) + " out of range");
    // Negating in unsigned arithmetic avoids signed overflow: 2^63 wraps to INT64_MIN.
    return Value(Integer{static_cast<std::int64_t>(0 - magnitude)});
  }

  Result<Value> real(std::string_view raw) {
    std::string_view s = trim_white_space(raw);
    // from_chars takes no leading '+', so one is dropped here; a second sign still fails.
    if (s.starts_with('+')) s.remove_prefix(1);
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Overflow and underflow are still numbers (infinity, zero), as strtod gives.
    if (s.empty() || end != s.data() + s.size() || ec == std::errc::invalid_argument)
      return error(std::string("invalid real ") + quoted(raw));
    // from_chars leaves v unmodified on a range error, so strtod supplies the saturated value with
    // its sign.
    if (ec == std::errc::result_out_of_range) v = std::strtod(std::string(s).c_str(), nullptr);
    return Value(v);
  }

  // YYYY[-MM[-DD[THH[:MM[:SS]]]]]Z, in UTC.
  Result<Value> date(std::string_view raw) {
    const std::string_view s = trim_white_space(raw);
    // Defaults fill the fields that are left out: month and day 1 and time 00:00:00, so "2001Z" is
    // the start of that year.
    int parts[6] = {0, 1, 1, 0, 0, 0};
    constexpr int kWidths[6] = {4, 2, 2, 2, 2, 2};
    constexpr char kSeparators[6] = {0, '-', '-', 'T', ':', ':'};
    std::size_t i = 0;
    int count = 0;
    // Fields are read left to right. A missing separator ends the date early, but a field that
    // starts must have all its digits.
    for (; count < 6; ++count) {
      if (count > 0) {
        if (i >= s.size() || s[i] != kSeparators[count]) break;
        ++i;
      }
      if (i + kWidths[count] > s.size()) return error(std::string("invalid date ") + quoted(raw));
      int v = 0;
      for (int k = 0; k < kWidths[count]; ++k) {
        const char c = s[i + k];
        if (c < '0' || c > '9') return error(std::string("invalid date ") + quoted(raw));
        v = v * 10 + (c - '0');
      }
      parts[count] = v;
      i += kWidths[count];
    }
    // Exactly one 'Z' must follow the last field read. Day up to 31 is allowed in any month, and
    // second 60 is allowed.
    if (count == 0 || i + 1 != s.size() || s[i] != 'Z' || parts[1] < 1 || parts[1] > 12 ||
        parts[2] < 1 || parts[2] > 31 || parts[3] > 23 || parts[4] > 59 || parts[5] > 60)
      return error(std::string("invalid date ") + quoted(raw));
    const std::int64_t days = days_from_civil(parts[0], parts[1], parts[2]);
    const std::int64_t unix_seconds = days * 86400 + parts[3] * 3600 + parts[4] * 60 + parts[5];
    // For example, 2001-01-01T00:00:00Z gives 11323 days, which is 978307200 Unix seconds, so the
    // Date is 0.
    return Value(Date{static_cast<double>(unix_seconds - kSecondsFrom1970To2001)});
  }

  // Decodes base64 by shifting six bits per character into accumulator and emitting a byte
  // whenever eight are ready. "TWE=" gives 'M' and 'a', and the 2 leftover bits are dropped.
  Result<Value> data(std::string_view raw) {
    Data out;
    // Reserves about three bytes for every four characters.
    out.bytes.reserve(raw.size() / 4 * 3 + 3);
    std::uint32_t accumulator = 0;
    int bits = 0;
    bool padding = false;
    for (const char c : raw) {
      int v;
      if (c >= 'A' && c <= 'Z') {
        v = c - 'A';
      } else if (c >= 'a' && c <= 'z') {
        v = c - 'a' + 26;
      } else if (c >= '0' && c <= '9') {
        v = c - '0' + 52;
      } else if (c == '+') {
        v = 62;
      } else if (c == '/') {
        v = 63;
      } else if (c == '=') {
        // After any '=', only white space or more '=' may follow.
        padding = true;
        continue;
      } else if (is_xml_space(c)) {
        continue;
      } else {
        return error("invalid base64 in <data>");
      }
      if (padding) return error("invalid base64 in <data>");
      accumulator = (accumulator << 6) | static_cast<std::uint32_t>(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        // The cast keeps only the newest eight bits; older bits left in accumulator are shifted
        // out on later steps.
        out.bytes.push_back(static_cast<std::uint8_t>(accumulator >> bits));
      }
    }
    return Value(std::move(out));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// ---------------------------------------------------------------------------------------
// Binary reader

std::uint64_t read_be(const std::uint8_t* p, std::size_t size) {
  // Big-endian unsigned read of size bytes, at most 8; for example, bytes 01 02 give 0x0102.
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < size; ++i) v = (v << 8) | p[i];
  return v;
}

// Container objects hold indexes into the offset table rather than byte offsets, so every object
// is reached through object(). The budgets set here are shared across the whole recursive walk.
class BinaryReader {
 public:
  explicit BinaryReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {
    // Objects may be referenced many times (writers share equal strings and numbers),
    // and each reference becomes its own node of the tree. A tree read from a file has
    // at most one node per reference slot, each at least a byte; the budgets allow that
    // and a little sharing of containers, but stop a small input from expanding into an
    // unbounded tree through references to references.
    nodes_left_ = bytes.size() + 4096;
    // For a 1000-byte input this gives 5096 nodes and 64000 bytes plus 16 MiB of payload.
    payload_left_ = 64 * std::uint64_t{bytes.size()} + (std::uint64_t{16} << 20);
  }

  Result<Value> document() {
    constexpr std::size_t kTrailer = 32;
    // Needs the magic, at least one object byte, at least one table byte and the trailer: 8 + 32 +
    // 2 = 42 bytes.
    if (bytes_.size() < kBinaryMagic.size() + kTrailer + 2)
      return invalid("binary property list: too short");
    const std::uint8_t* trailer = bytes_.data() + bytes_.size() - kTrailer;
    // Trailer layout: six unused bytes, the offset size, the reference size, then three 8-byte
    // big-endian fields for the object count, the top object and the table offset.
    offset_size_ = trailer[6];
    ref_size_ = trailer[7];
    const std::uint64_t count = read_be(trailer + 8, 8);
    const std::uint64_t top = read_be(trailer + 16, 8);
    const std::uint64_t table = read_be(trailer + 24, 8);
    if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8)
      return invalid("binary property list: invalid trailer");
    const std::uint64_t table_end = bytes_.size() - kTrailer;
    // count is limited to the number of offsets that fit between the table and the trailer, so
    // on_path_ stays no larger than the input.
    if (count == 0 || top >= count || table < kBinaryMagic.size() + 1 || table > table_end ||
        count > (table_end - table) / offset_size_)
      return invalid("binary property list: invalid trailer");
    // Objects lie between the magic and the table, and every bounds check uses objects_end_, so no
    // object can read into the table or the trailer.
    objects_end_ = table;
    table_ = table;
    object_count_ = count;
    // One bit per object, bounded by the offset table's size in the input.
    on_path_.assign(count, false);
    return object(top, 1);
  }

 private:
  std::unexpected<Error> error(std::string_view what, std::uint64_t ref) const {
    return invalid(std::string("binary property list: object ") + std::to_string(ref) + ": " +
                   std::string(what));
  }

  // Charges decoded bytes against payload_left_, so strings and data reached through many shared
  // references can't grow without bound.
  Result<void> spend(std::uint64_t payload, std::uint64_t ref) {
    if (payload > payload_left_) return error("shared objects expand beyond the input's size", ref);
    payload_left_ -= payload;
    return {};
  }

  // Reads a length: the marker's low nibble, or an integer object after it.
  Result<std::uint64_t> length(std::uint8_t low, std::uint64_t& pos, std::uint64_t ref) {
    // A low nibble of 0xF means an integer object of 1, 2, 4 or 8 bytes follows. For example, 0x5F
    // then 0x10 0x14 is a 20-byte ASCII string.
    if (low != 0xF) return low;
    if (pos >= objects_end_) return error("length past the end", ref);
    const std::uint8_t marker = bytes_[pos];
    if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3) return error("invalid length", ref);
    const std::size_t size = std::size_t{1} << (marker & 0x0F);
    // Written as a subtraction so it can't overflow; pos < objects_end_ was checked above.
    if (objects_end_ - pos - 1 < size) return error("length past the end", ref);
    const std::uint64_t v = read_be(bytes_.data() + pos + 1, size);
    // Moves pos past the length integer, so the caller reads the payload right after it.
    pos += 1 + size;
    return v;
  }

  // Checks that `count` items of `size` bytes at `pos` lie inside the object area.
  bool fits(std::uint64_t pos, std::uint64_t count, std::uint64_t size) const {
    // Divides instead of multiplying so that a huge count can't overflow; size must be nonzero.
    return pos <= objects_end_ && count <= (objects_end_ - pos) / size;
  }

  Result<Value> object(std::uint64_t ref, int depth) {
    if (ref >= object_count_) return error("reference past the object table", ref);
    // on_path_ marks the containers now being read on the recursion path, so a container that
    // refers to itself or to an ancestor fails instead of recursing forever.
    if (on_path_[ref]) return error("reference loop", ref);
    // ref < object_count_ keeps this read inside the offset table, which document checked ends
    // before the trailer.
    const std::uint64_t offset = read_be(bytes_.data() + table_ + ref * offset_size_, offset_size_);
    if (offset < kBinaryMagic.size() || offset >= objects_end_)
      return error("offset past the end", ref);
    // Every object visited uses one node, including repeat visits to a shared object.
    if (nodes_left_ == 0) return error("shared objects expand beyond the input's size", ref);
    --nodes_left_;
    std::uint64_t pos = offset + 1;
    // The high nibble of the marker is the type; the low nibble is a size or a length.
    const std::uint8_t marker = bytes_[offset];
    const std::uint8_t low = marker & 0x0F;
    switch (marker >> 4) {
      case 0x0:
        if (marker == 0x08) return Value(false);
        if (marker == 0x09) return Value(true);
        return error(std::string("unsupported object type 0x") + hex_byte(marker), ref);
      case 0x1: {
        // Sizes are 2^low bytes: 1, 2, 4, 8 or 16.
        if (low > 4) return error("invalid integer size", ref);
        const std::size_t size = std::size_t{1} << low;
        if (!fits(pos, size, 1)) return error("integer past the end", ref);
        const std::uint8_t* p = bytes_.data() + pos;
        // Values shorter than 8 bytes are zero-extended, so they are never negative.
        if (size < 8) return Value(Integer{static_cast<std::int64_t>(read_be(p, size))});
        // 8-byte values are two's complement, so eight 0xFF bytes read as -1.
        if (size == 8) return Value(Integer{static_cast<std::int64_t>(read_be(p, 8))});
        // 128-bit, signed: representable when the high half is the sign extension
        // of a 64-bit value, or zero above an unsigned 64-bit one.
        const std::uint64_t high = read_be(p, 8), low64 = read_be(p + 8, 8);
        if (high == 0) return Value(Integer::from_unsigned(low64));
        if (high == ~std::uint64_t{0} && (low64 >> 63) == 1)
          return Value(Integer{static_cast<std::int64_t>(low64)});
        return error("integer out of range", ref);
      }
      case 0x2: {
        // Only 4-byte floats and 8-byte doubles are read; floats are widened to double.
        if (low != 2 && low != 3) return error("invalid real size", ref);
        const std::size_t size = std::size_t{1} << low;
        if (!fits(pos, size, 1)) return error("real past the end", ref);
        const std::uint64_t bits = read_be(bytes_.data() + pos, size);
        if (size == 4)
          return Value(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bits))));
        return Value(std::bit_cast<double>(bits));
      }
      case 0x3:
        // A date is always marker 0x33 followed by an 8-byte double of seconds, kept as read.
        if (marker != 0x33) return error("invalid date", ref);
        if (!fits(pos, 8, 1)) return error("date past the end", ref);
        return Value(Date{std::bit_cast<double>(read_be(bytes_.data() + pos, 8))});
      case 0x4: {
        const std::uint64_t n = ORVANE_TRY(length(low, pos, ref));
        if (!fits(pos, n, 1)) return error("data past the end", ref);
        // Charged after the bounds check, so spend only counts bytes that exist.
        ORVANE_TRY_VOID(spend(n, ref));
        const auto* p = bytes_.data() + pos;
        return Value(Data{std::vector<std::uint8_t>(p, p + n)});
      }
      case 0x5: {
        const std::uint64_t n = ORVANE_TRY(length(low, pos, ref));
        if (!fits(pos, n, 1)) return error("string past the end", ref);
        ORVANE_TRY_VOID(spend(n, ref));
        std::string s(reinterpret_cast<const char*>(bytes_.data() + pos), n);
        // Type 0x5 holds one byte per character and must be ASCII, so its bytes are already valid
        // UTF-8.
        if (std::ranges::any_of(s, [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
          return error("non-ASCII byte in an ASCII string", ref);
        return Value(std::move(s));
      }
      case 0x6: {
        const std::uint64_t n = ORVANE_TRY(length(low, pos, ref));
        // n counts 16-bit units, so the bounds check uses 2 bytes for each.
        if (!fits(pos, n, 2)) return error("string past the end", ref);
        // Charges 3 bytes per unit, the most UTF-8 that one unit can turn into.
        ORVANE_TRY_VOID(spend(n * 3, ref));
        return utf16(bytes_.data() + pos, n, ref);
      }
      case 0xA: {
        if (depth > kMaxDepth) return error("nesting too deep", ref);
        const std::uint64_t n = ORVANE_TRY(length(low, pos, ref));
        if (!fits(pos, n, ref_size_)) return error("array past the end", ref);
        // Set only while the children are read and cleared afterwards, so one array may appear
        // twice side by side but never inside itself.
        on_path_[ref] = true;
        Array items;
        items.reserve(n);
        for (std::uint64_t i = 0; i < n; ++i) {
          // Child references are ref_size_ bytes each and index the offset table, not the byte
          // offsets.
          const std::uint64_t child = read_be(bytes_.data() + pos + i * ref_size_, ref_size_);
          auto item = object(child, depth + 1);
          if (!item) return fail(std::move(item).error());
          items.push_back(std::move(*item));
        }
        on_path_[ref] = false;
        return Value(std::move(items));
      }
      case 0xD: {
        if (depth > kMaxDepth) return error("nesting too deep", ref);
        const std::uint64_t n = ORVANE_TRY(length(low, pos, ref));
        // The first test rejects a count whose 2 * n would overflow before fits divides.
        if (n > (objects_end_ - std::min(pos, objects_end_)) / 2 || !fits(pos, 2 * n, ref_size_))
          return error("dictionary past the end", ref);
        on_path_[ref] = true;
        Dictionary items;
        for (std::uint64_t i = 0; i < n; ++i) {
          // All key references come first, then all value references: key i is in slot i and its
          // value in slot n + i.
          const std::uint64_t key_ref = read_be(bytes_.data() + pos + i * ref_size_, ref_size_);
          const std::uint64_t value_ref =
              read_be(bytes_.data() + pos + (n + i) * ref_size_, ref_size_);
          auto key = object(key_ref, depth + 1);
          if (!key) return fail(std::move(key).error());
          // Keys must decode to strings, in either the ASCII or the UTF-16 form.
          if (key->string() == nullptr) return error("a dictionary key is not a string", ref);
          auto item = object(value_ref, depth + 1);
          if (!item) return fail(std::move(item).error());
          // Moves the string out of the key Value; a repeated key keeps the last value.
          items.insert_or_assign(std::move(*std::get_if<std::string>(&key->storage())),
                                 std::move(*item));
        }
        on_path_[ref] = false;
        return Value(std::move(items));
      }
      default:
        return error(std::string("unsupported object type 0x") + hex_byte(marker), ref);
    }
  }

  // Converts big-endian UTF-16 units to UTF-8 and joins surrogate pairs; for example, D83D DE00
  // gives 0x1F600, written as four bytes.
  Result<Value> utf16(const std::uint8_t* p, std::uint64_t units, std::uint64_t ref) {
    std::string out;
    // A lower bound, since ASCII text takes one byte per unit.
    out.reserve(units);
    for (std::uint64_t i = 0; i < units; ++i) {
      char32_t c = static_cast<char32_t>(read_be(p + 2 * i, 2));
      if (c >= 0xD800 && c <= 0xDBFF) {
        if (i + 1 >= units) return error("unpaired surrogate in a string", ref);
        const auto next = static_cast<char32_t>(read_be(p + 2 * (i + 1), 2));
        if (next < 0xDC00 || next > 0xDFFF) return error("unpaired surrogate in a string", ref);
        c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
        ++i;
      } else if (c >= 0xDC00 && c <= 0xDFFF) {
        return error("unpaired surrogate in a string", ref);
      }
      append_utf8(out, c);
    }
    return Value(std::move(out));
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t offset_size_ = 0, ref_size_ = 0;
  std::uint64_t table_ = 0, objects_end_ = 0, object_count_ = 0;
  std::vector<bool> on_path_;
  std::uint64_t nodes_left_ = 0, payload_left_ = 0;
};

// ---------------------------------------------------------------------------------------
// Binary writer

std::size_t bytes_for(std::uint64_t v) {
  // Returns the smallest of 1, 2, 4 or 8 bytes that holds v; for example, 300 needs 2.
  if (v <= 0xFF) return 1;
  if (v <= 0xFFFF) return 2;
  if (v <= 0xFFFFFFFF) return 4;
  return 8;
}

void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t size) {
  // Writes the low size bytes of v, most significant first.
  for (std::size_t i = size; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Flattens the tree first, so every reference index is known before any byte is written.
class BinaryWriter {
 public:
  Result<std::vector<std::uint8_t>> write(const Value& root) {
    // add fills objects_ in pre-order, so the root is object 0, the top object written as 0 in the
    // trailer.
    ORVANE_TRY(add(root, 1));
    // References are sized to fit the highest index; for example, 300 objects need 2-byte
    // references.
    ref_size_ = bytes_for(objects_.size() - 1);
    out_.assign(kBinaryMagic.begin(), kBinaryMagic.end());
    std::vector<std::uint64_t> offsets;
    offsets.reserve(objects_.size());
    for (const Object& object : objects_) {
      offsets.push_back(out_.size());
      emit(object);
    }
    const std::uint64_t table = out_.size();
    // Every object offset is below table, so sizing from table covers all of them.
    const std::size_t offset_size = bytes_for(table);
    for (const std::uint64_t offset : offsets) put_be(out_, offset, offset_size);
    // Six zero bytes, then the two sizes and the three 8-byte fields, in the order
    // BinaryReader::document reads them.
    out_.insert(out_.end(), 6, 0);
    out_.push_back(static_cast<std::uint8_t>(offset_size));
    out_.push_back(static_cast<std::uint8_t>(ref_size_));
    put_be(out_, objects_.size(), 8);
    put_be(out_, 0, 8);
    put_be(out_, table, 8);
    return std::move(out_);
  }

 private:
  // One entry per object in the output. The pointers refer into the caller's tree, which must
  // outlive write.
  struct Object {
    const Value* value = nullptr;  // null: `key` is a dictionary key string
    const std::string* key = nullptr;
    std::vector<std::uint64_t> children;  // arrays: items; dictionaries: keys then values
  };

  // Scalars written once: the uniquing key is a type tag followed by the content.
  std::uint64_t scalar(std::string unique, const Value* value, const std::string* key) {
    // try_emplace keeps the first index for a repeated key, so equal scalars share one object.
    auto [it, inserted] = unique_.try_emplace(std::move(unique), objects_.size());
    if (inserted) objects_.push_back(Object{value, key, {}});
    return it->second;
  }

  std::uint64_t string_object(const std::string& s, const Value* value) {
    // String values and dictionary keys both use the "s" prefix, so a key and a value with the
    // same text share one object.
    return scalar("s" + s, value, value ? nullptr : &s);
  }

  Result<std::uint64_t> add(const Value& value, int depth) {
    return std::visit(
        [&](const auto& v) -> Result<std::uint64_t> {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, bool>) {
            return scalar(v ? "t" : "f", &value, nullptr);
          } else if constexpr (std::is_same_v<T, Integer>) {
            std::string unique = "i";
            // Keying on the raw bytes plus the unsigned flag keeps a large unsigned value apart
            // from a negative value with the same bits.
            unique.append(reinterpret_cast<const char*>(&v.value), sizeof v.value);
            unique.push_back(v.unsigned_big ? 'u' : 's');
            return scalar(std::move(unique), &value, nullptr);
          } else if constexpr (std::is_same_v<T, double>) {
            std::string unique = "r";
            // Keys on the raw bytes of the double, so 0.0 and -0.0 stay separate and a NaN matches
            // only a NaN with the same bits.
            unique.append(reinterpret_cast<const char*>(&v), sizeof v);
            return scalar(std::move(unique), &value, nullptr);
          } else if constexpr (std::is_same_v<T, Date>) {
            std::string unique = "d";
            unique.append(reinterpret_cast<const char*>(&v.seconds), sizeof v.seconds);
            return scalar(std::move(unique), &value, nullptr);
          } else if constexpr (std::is_same_v<T, std::string>) {
            return string_object(v, &value);
          } else if constexpr (std::is_same_v<T, Data>) {
            // Large blobs are rarely repeated; hashing them would only cost time.
            if (v.bytes.size() > 64) {
              // Written as its own object, with no entry in unique_.
              objects_.push_back(Object{&value, nullptr, {}});
              return objects_.size() - 1;
            }
            std::string unique = "b";
            unique.append(v.bytes.begin(), v.bytes.end());
            return scalar(std::move(unique), &value, nullptr);
          } else {
            // Only containers check depth, the same as in the readers.
            if (depth > kMaxDepth)
              return fail("property list nested too deeply", ErrorKind::InvalidInput);
            const std::uint64_t index = objects_.size();
            // The container takes its index before its children, so a parent always comes before
            // them. children is stored after the recursion because objects_ may reallocate in the
            // meantime.
            objects_.push_back(Object{&value, nullptr, {}});
            std::vector<std::uint64_t> children;
            if constexpr (std::is_same_v<T, Array>) {
              children.reserve(v.size());
              for (const Value& item : v) children.push_back(ORVANE_TRY(add(item, depth + 1)));
            } else {
              children.reserve(2 * v.size());
              // All keys come first, then all values, matching the key and value slot layout the
              // reader expects.
              for (const auto& [k, item] : v) children.push_back(string_object(k, nullptr));
              for (const auto& [k, item] : v) children.push_back(ORVANE_TRY(add(item, depth + 1)));
            }
            objects_[index].children = std::move(children);
            return index;
          }
        },
        value.storage());
  }

  void marker(std::uint8_t type, std::uint64_t length) {
    // Lengths under 15 fit in the low nibble. For example, 300 bytes of data are written as 0x4F,
    // then 0x11, then 01 2C.
    if (length < 15) {
      out_.push_back(static_cast<std::uint8_t>(type | length));
      return;
    }
    out_.push_back(type | 0x0F);
    const std::size_t size = bytes_for(length);
    out_.push_back(static_cast<std::uint8_t>(0x10 | std::countr_zero(size)));
    put_be(out_, length, size);
  }

  void emit_string(const std::string& raw) {
    // Pure ASCII is written one byte per character; anything else is written as UTF-16 units.
    if (std::ranges::all_of(raw, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      marker(0x50, raw.size());
      out_.insert(out_.end(), raw.begin(), raw.end());
      return;
    }
    // The decoder below reads lead and continuation bytes without checks, so it is only given text
    // that is_valid_utf8 accepted or that lossy_utf8 produced.
    const std::string text = is_valid_utf8(raw) ? raw : lossy_utf8(raw);
    std::vector<std::uint16_t> units;
    units.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
      const auto b = static_cast<unsigned char>(text[i]);
      char32_t c;
      int extra;
      if (b < 0x80) {
        c = b, extra = 0;
      } else if (b < 0xE0) {
        c = b & 0x1F, extra = 1;
      } else if (b < 0xF0) {
        c = b & 0x0F, extra = 2;
      } else {
        c = b & 0x07, extra = 3;
      }
      for (int k = 1; k <= extra; ++k)
        c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      i += 1 + extra;
      // Code points above the 16-bit range become a surrogate pair; for example, 0x1F600 gives
      // D83D DE00.
      if (c >= 0x10000) {
        c -= 0x10000;
        units.push_back(static_cast<std::uint16_t>(0xD800 + (c >> 10)));
        units.push_back(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
      } else {
        units.push_back(static_cast<std::uint16_t>(c));
      }
    }
    // The length counts 16-bit units, not bytes or characters.
    marker(0x60, units.size());
    for (const std::uint16_t u : units) put_be(out_, u, 2);
  }

  void emit(const Object& object) {
    // Dictionary keys have no Value, so they are written from the key string.
    if (object.key != nullptr) return emit_string(*object.key);
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, bool>) {
            out_.push_back(v ? 0x09 : 0x08);
          } else if constexpr (std::is_same_v<T, Integer>) {
            // unsigned_big values are written as 16 bytes with a zero high half, which the reader
            // takes back through from_unsigned.
            if (v.unsigned_big) {
              out_.push_back(0x14);
              put_be(out_, 0, 8);
              put_be(out_, static_cast<std::uint64_t>(v.value), 8);
            } else if (v.value < 0 || v.value > 0xFFFFFFFF) {
              out_.push_back(0x13);
              put_be(out_, static_cast<std::uint64_t>(v.value), 8);
            } else {
              // For example, 300 is written as 0x11 followed by 01 2C.
              const std::size_t size = bytes_for(static_cast<std::uint64_t>(v.value));
              out_.push_back(static_cast<std::uint8_t>(0x10 | std::countr_zero(size)));
              put_be(out_, static_cast<std::uint64_t>(v.value), size);
            }
          } else if constexpr (std::is_same_v<T, double>) {
            // Reals are always written as 8-byte doubles.
            out_.push_back(0x23);
            put_be(out_, std::bit_cast<std::uint64_t>(v), 8);
          } else if constexpr (std::is_same_v<T, Date>) {
            out_.push_back(0x33);
            put_be(out_, std::bit_cast<std::uint64_t>(v.seconds), 8);
          } else if constexpr (std::is_same_v<T, std::string>) {
            emit_string(v);
          } else if constexpr (std::is_same_v<T, Data>) {
            marker(0x40, v.bytes.size());
            out_.insert(out_.end(), v.bytes.begin(), v.bytes.end());
          } else {
            marker(std::is_same_v<T, Array> ? 0xA0 : 0xD0, v.size());
            // The child indexes were fixed in add. v.size() counts entries, so a dictionary writes
            // twice as many references as its length.
            for (const std::uint64_t child : object.children) put_be(out_, child, ref_size_);
          }
        },
        object.value->storage());
  }

  std::vector<Object> objects_;
  std::unordered_map<std::string, std::uint64_t> unique_;
  std::vector<std::uint8_t> out_;
  std::size_t ref_size_ = 1;
};

}  // namespace

Result<Document> read(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The binary form is chosen by the 8-byte magic alone; anything else is treated as XML text.
  if (text.starts_with(kBinaryMagic)) {
    return Document{ORVANE_TRY(BinaryReader(bytes).document()), Format::Binary};
  }
  // Other bplist versions fail here instead of being parsed as XML.
  if (text.starts_with("bplist")) return invalid("unsupported binary property list version");
  if (text.empty()) return invalid("empty input is not a property list");
  return Document{ORVANE_TRY(XmlReader(text).document()), Format::Xml};
}

Result<Document> read(std::string_view bytes) {
  // Views the same bytes as unsigned.
  return read(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<std::uint8_t>> write_binary(const Value& root) {
  // Uses a fresh writer on each call, since its object list and sharing table belong to one
  // document.
  return BinaryWriter().write(root);
}

}  // namespace orvane::platform::plist
