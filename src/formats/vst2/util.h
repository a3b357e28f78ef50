#pragma once
// Small VST2 helpers: reading plug-in strings, the id text of a plug-in and its
// parser, and the version and category texts of a descriptor.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wire/error.h"

namespace orvane::vst2 {

/// Every string asked of a plug-in is fetched into a zero-filled buffer of this size.
inline constexpr std::size_t kStringBufferSize = 256;

/// The bytes up to the first NUL (or all `capacity`), as lossy UTF-8 with leading and
/// trailing white space trimmed. Any thread.
[[nodiscard]] std::string c_string(const char* buffer, std::size_t capacity);

/// A unique id as 8 upper-case hexadecimal digits ("0000ABCD").
[[nodiscard]] std::string id_hex(std::uint32_t id);

/// The id text of a plug-in, or of a shell member ("12345678:0000002A").
[[nodiscard]] std::string id_text(std::uint32_t unique_id);
[[nodiscard]] std::string id_text(std::uint32_t shell_id, std::uint32_t member_id);

/// What an id text names: a plain plug-in or a member of a shell.
struct ParsedId {
  bool shell = false;
  std::int32_t member_id = 0;  // only for a shell member
};

/// Parses an id text; fails with "bad VST2 id <quoted id>".
[[nodiscard]] Result<ParsedId> parse_id(std::string_view id);

/// The descriptor version text for an `effGetVendorVersion` answer.
[[nodiscard]] std::string version_text(std::int32_t version);

/// The descriptor category for an `effGetPlugCategory` answer and the effect flags.
[[nodiscard]] std::string category_text(std::int32_t category, std::int32_t flags);

}  // namespace orvane::vst2
