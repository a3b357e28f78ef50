#pragma once
// The hex form of byte strings inside messages: two digits per byte, most
// significant first; lower-case out, either case in.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire/error.h"

namespace orvane::bridge {

/// Appends the lower-case hex digits of `bytes` to `out`, growing it once. Any thread.
void append_hex(std::string& out, std::span<const std::uint8_t> bytes);

/// `bytes` as lower-case hex text. Any thread.
[[nodiscard]] std::string hex_encode(std::span<const std::uint8_t> bytes);

/// The bytes that `text` spells. Fails with "odd hex length" or, at the first
/// character outside 0-9, a-f, A-F, "bad hex digit". Any thread.
[[nodiscard]] Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace orvane::bridge
