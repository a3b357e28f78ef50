/*
 * Converts class ids between 32-digit hex text and 16 bytes, swaps the byte order of an id's first
 * eight bytes, and converts the interface's fixed-size 8- and 16-bit text fields to and from
 * UTF-8.
 */
#include "formats/vst3/util.h"

#include "wire/text.h"

namespace orvane::vst3 {
namespace {

// Returns -1 for anything that is not a hex digit, which makes `hex_to_cid` reject the whole text.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Uid> hex_to_cid(std::string_view text) {
  const std::string_view digits = trim_white_space(text);
  if (digits.size() != 32) return std::nullopt;
  Uid cid{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int high = hex_digit(digits[2 * i]);
    const int low = hex_digit(digits[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The first digit is the high nibble: "A7" gives 10 << 4 | 7 = 0xA7.
    cid.bytes[i] = static_cast<char>(high << 4 | low);
  }
  return cid;
}

std::string cid_to_hex(const char* bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(32);
  for (int i = 0; i < 16; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

Uid other_byte_order(const Uid& cid) {
  // Only bytes 0..7 are reordered; bytes 8..15 keep the values copied from `cid`.
  static constexpr int kOrder[8] = {3, 2, 1, 0, 5, 4, 7, 6};
  Uid swapped = cid;
  for (int i = 0; i < 8; ++i) swapped.bytes[i] = cid.bytes[kOrder[i]];
  return swapped;
}

std::string from_c8(const char* chars, std::size_t capacity) {
  return read_c_string(chars, capacity);
}

std::string from_c16(const char16_t* units, std::size_t capacity) {
  std::string out;
  if (units == nullptr) return out;
  std::size_t length = 0;
  while (length < capacity && units[length] != 0) ++length;
  for (std::size_t i = 0; i < length; ++i) {
    const char16_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      append_utf8(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

std::u16string to_c16(std::string_view text) {
  // The decoding loop below trusts each lead byte's length and reads its continuation bytes
  // without checks, so it relies on `valid` already being well-formed UTF-8.
  const std::string valid = lossy_utf8(text);
  std::u16string out;
  out.reserve(valid.size() + 1);
  for (std::size_t i = 0; i < valid.size();) {
    const auto lead = static_cast<unsigned char>(valid[i]);
    char32_t c;
    std::size_t n;
    if (lead < 0x80) {
      c = lead, n = 1;
    } else if (lead < 0xE0) {
      c = lead & 0x1F, n = 2;
    } else if (lead < 0xF0) {
      c = lead & 0x0F, n = 3;
    } else {
      c = lead & 0x07, n = 4;
    }
    for (std::size_t k = 1; k < n; ++k)
      c = c << 6 | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    i += n;
    if (c >= 0x10000) {
      // Splits into a surrogate pair: 0x1F600 gives D83D DE00.
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  out += u'\0';
  return out;
}

}  // namespace orvane::vst3
