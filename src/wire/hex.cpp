#include "wire/hex.h"

#include <array>

#include "wire/huge_pages.h"

namespace orvane::bridge {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Digit value of every byte, or -1.
constexpr std::array<std::int8_t, 256> kValue = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<std::int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<std::int8_t>(c - 'A' + 10);
  return table;
}();

}  // namespace

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  // Grown once, by what is needed plus room for the few bytes that close a message:
  // a state of hundreds of megabytes must not be copied into a doubled buffer.
  constexpr std::size_t kClosingRoom = 64;
  const std::size_t start = out.size();
  const std::size_t size = start + 2 * bytes.size();
  out.reserve(size + kClosingRoom);
  platform::advise_huge_pages(out.data() + start, size - start);
  out.resize_and_overwrite(size, [&](char* data, std::size_t) {
    char* p = data + start;
    for (const std::uint8_t b : bytes) {
      *p++ = kDigits[b >> 4];
      *p++ = kDigits[b & 15];
    }
    return size;
  });
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_hex(out, bytes);
  return out;
}

Result<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("odd hex length", ErrorKind::InvalidData);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  platform::advise_huge_pages(bytes.data(), bytes.capacity());
  bytes.resize(text.size() / 2);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int hi = kValue[in[2 * i]];
    const int lo = kValue[in[2 * i + 1]];
    if ((hi | lo) < 0) return fail("bad hex digit", ErrorKind::InvalidData);
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return bytes;
}

}  // namespace orvane::bridge
