/*
 * Text and path helpers for the bridge: UTF-8 validation and repair, bounded C-string copies,
 * slash-separated path comparison and splitting, Unicode white-space trimming and lower-casing,
 * hex parsing, numeric clamping and rounding, and escaping for quoted messages and XML.
 * utf8_sequence_length is the one decoder behind validation, repair and lower-casing. lossy_utf8
 * feeds unicode_lower and read_c_string, so later steps see only well-formed sequences. The only
 * state is the case locale, which is created lazily.
 */
#include "wire/text.h"

#include <locale.h>
#include <wctype.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace orvane {
namespace {

// Length of the well-formed UTF-8 sequence at `s[i]`, or 0 when it is ill-formed.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  // Lead bytes C0 and C1 are left out because they can only start overlong two-byte forms; F5 and
  // up would start values beyond the Unicode range.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    // The narrowed second-byte range rejects overlong three-byte forms (E0), UTF-16 surrogates
    // (ED), overlong four-byte forms (F0) and values above U+10FFFF (F4).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // This is checked before any continuation byte is read, so a sequence cut off at the end counts
  // as ill-formed instead of being read past the view.
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

// Empty components are dropped, so "a//b/" yields "a" and "b"; "." and ".." stay as ordinary
// components.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    out.push_back(path.substr(i, end - i));
    i = end;
  }
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) {
      // Each ill-formed byte is replaced on its own and the scan moves one byte on, so two bad
      // bytes give two replacement sequences and the result is always valid UTF-8.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string read_c_string(const char* buffer, std::size_t capacity) {
  if (buffer == nullptr) return {};
  // The scan never goes past capacity; a buffer with no terminator is taken whole.
  const void* end = std::memchr(buffer, 0, capacity);
  const std::size_t length =
      end ? static_cast<std::size_t>(static_cast<const char*>(end) - buffer) : capacity;
  return lossy_utf8(std::string_view(buffer, length));
}

void write_c_string(char* buffer, std::size_t capacity, std::string_view text) {
  if (buffer == nullptr || capacity == 0) return;
  // At most capacity - 1 bytes are copied so the terminator always fits: capacity 4 and "hello"
  // give "hel".
  const std::size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

std::string nul_byte_message(std::size_t position) {
  return "nul byte found in provided data at position: " + std::to_string(position);
}

Result<void> refuse_nul(std::string_view text) {
  const std::size_t nul = text.find('\0');
  if (nul != std::string_view::npos) return fail(nul_byte_message(nul));
  return {};
}

Result<std::string> to_c_string(std::string_view text) {
  ORVANE_TRY_VOID(refuse_nul(text));
  return std::string(text);
}

bool path_equals(std::string_view a, std::string_view b) {
  const bool a_absolute = !a.empty() && a.front() == '/';
  const bool b_absolute = !b.empty() && b.front() == '/';
  // The leading slash is compared separately because components() drops it: "/a/b" and "a/b"
  // differ, while "a//b/" equals "a/b".
  if (a_absolute != b_absolute) return false;
  return components(a) == components(b);
}

std::string_view path_file_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view path_extension(std::string_view path) {
  const std::string_view name = path_file_name(path);
  if (name.empty() || name == "." || name == ".." || name == "/") return {};
  const std::size_t dot = name.rfind('.');
  // A dot at the start belongs to the name: ".profile" has no extension, "a.tar.gz" gives "gz",
  // and "a." gives an empty one.
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

std::optional<std::string_view> path_file_stem(std::string_view path) {
  const std::string_view name = path_file_name(path);
  if (name.empty() || name == "/" || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  // "." keeps its whole name, because its dot is at position 0; "a.tar.gz" gives "a.tar".
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::size_t white_space_at(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) {
    // Bytes past the end read as 0, which matches no case, so a multi-byte white space cut off at
    // the end is not recognised.
    return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u;
  };
  const unsigned b0 = byte(i);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (b0 == 0xC2 && (byte(i + 1) == 0x85 || byte(i + 1) == 0xA0)) return 2;
  if (b0 == 0xE1 && byte(i + 1) == 0x9A && byte(i + 2) == 0x80) return 3;  // U+1680
  // This prefix covers U+2000 to U+200A, U+2028, U+2029 and U+202F.
  if (b0 == 0xE2 && byte(i + 1) == 0x80) {
    const unsigned b2 = byte(i + 2);
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
  }
  if (b0 == 0xE2 && byte(i + 1) == 0x81 && byte(i + 2) == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && byte(i + 1) == 0x80 && byte(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

namespace {

// Start of the UTF-8 sequence that ends at `end` (exclusive).
std::size_t sequence_start(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  // It steps back over at most three continuation bytes, the most a four-byte sequence has, and
  // stops at position 0.
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  return start;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = white_space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = sequence_start(text, end);
    // The sequence ending at `end` counts only if it is exactly one white space of that length, so
    // trimming from the back never splits a character, and start < begin stops at the trimmed
    // prefix. With "a" followed by C2 A0, end moves from 3 to 1.
    if (start < begin || white_space_at(text, start) != end - start) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

// The C library's Unicode case tables; null where no UTF-8 locale is installed, and
// then only ASCII letters change.
locale_t unicode_locale() {
  // Created once on first use with thread-safe static initialisation, and never freed.
  static const locale_t locale = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (l == locale_t{}) l = newlocale(LC_CTYPE_MASK, "C.utf8", locale_t{});
    return l;
  }();
  return locale;
}


}  // namespace

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string unicode_lower(std::string_view text) {
  // Repairing first means every sequence below is well-formed, so n is never 0 and the loop always
  // advances.
  const std::string valid = lossy_utf8(text);
  const locale_t locale = unicode_locale();
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const std::size_t n = utf8_sequence_length(valid, i);
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(valid[i + k]); };
    char32_t c = n == 1   ? byte(0)
                 : n == 2 ? ((byte(0) & 0x1Fu) << 6) | (byte(1) & 0x3Fu)
                 : n == 3 ? ((byte(0) & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu)
                          : ((byte(0) & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) |
                                ((byte(2) & 0x3Fu) << 6) | (byte(3) & 0x3Fu);
    if (locale != locale_t{}) {
      // With a UTF-8 locale, C3 84 (U+00C4) becomes U+00E4 and is written back as C3 A4; without
      // one, only A to Z change.
      c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale));
    } else if (c >= 'A' && c <= 'Z') {
      c = c - 'A' + 'a';
    }
    append_utf8(out, c);
    i += n;
  }
  return out;
}

std::optional<std::uint32_t> parse_hex_u32(std::string_view text) {
  // One leading '+' is accepted; a "0x" prefix, a '-' or spaces are not.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + static_cast<std::uint64_t>(digit);
    // Accumulating in 64 bits shows overflow after each digit: "100000000" fails at its ninth
    // digit, while leading zeros cost nothing.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

double clamp01(double value) {
  // Written as !(value > 0.0) so NaN, which fails every comparison, maps to 0.
  if (!(value > 0.0)) return 0.0;
  return value > 1.0 ? 1.0 : value;
}

std::int64_t round_nearest(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);
  // 2^63 is the first value outside int64 and converting it would be undefined, so it and
  // everything beyond saturate. std::round sends halves away from zero: 2.5 gives 3, -2.5 gives
  // -3.
  if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::string quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
        if (c == 0) {
          out += "\\0";
        } else if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >> 4) out += kHex[c >> 4];
          out += kHex[c & 15];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string xml_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Only these four characters become entities; every other byte is copied as it is.
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace orvane
