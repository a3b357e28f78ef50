#pragma once
// Small text, path and number helpers. Each exists once here and is called everywhere.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wire/error.h"

namespace orvane {

/// True when `bytes` is well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

/// `bytes` as UTF-8 with every ill-formed sequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);
/// Appends the UTF-8 bytes of one code point. Any thread.
void append_utf8(std::string& out, char32_t c);

/// Reads a NUL-terminated string from a fixed-size buffer without reading past
/// `capacity` bytes, as lossy UTF-8.
[[nodiscard]] std::string read_c_string(const char* buffer, std::size_t capacity);

/// Copies `text` into a fixed-size C buffer, truncated and always NUL-terminated.
void write_c_string(char* buffer, std::size_t capacity, std::string_view text);

/// The message for a text that cannot become a C string because of a NUL at `position`.
[[nodiscard]] std::string nul_byte_message(std::size_t position);

/// Fails with the NUL-byte message when `text` holds a NUL: a path or name with one
/// would be cut short by every C interface, naming some other file or plug-in.
[[nodiscard]] Result<void> refuse_nul(std::string_view text);

/// `text` as a C string, or the NUL-byte error.
[[nodiscard]] Result<std::string> to_c_string(std::string_view text);

/// Compares two paths component by component: repeated and trailing "/" do not
/// matter, "." and ".." are ordinary components, and a leading "/" makes a path
/// differ from a relative one.
[[nodiscard]] bool path_equals(std::string_view a, std::string_view b);

/// The extension of a path's last component (trailing "/" ignored): the text after
/// its last ".", or empty when the name has no ".", its only "." is its first
/// character, or the name is "..". Not lower-cased.
[[nodiscard]] std::string_view path_extension(std::string_view path);

/// The last component of a path with trailing "/" ignored.
[[nodiscard]] std::string_view path_file_name(std::string_view path);

/// The last component's name up to, not including, its last "."; the whole name when
/// it has no "." or its only "." is the first character; absent for "", "/" and "..".
[[nodiscard]] std::optional<std::string_view> path_file_stem(std::string_view path);

/// Length in bytes of the Unicode White_Space character starting at `text[i]`, or 0
/// (also past the end, or at an ill-formed sequence).
[[nodiscard]] std::size_t white_space_at(std::string_view text, std::size_t i);

/// `text` (UTF-8) without leading and trailing Unicode White_Space characters.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

/// ASCII letters lower-cased, every other byte unchanged.
[[nodiscard]] std::string ascii_lower(std::string_view text);

/// `text` as lossy UTF-8 with every character in Unicode lower case (the simple,
/// one-to-one mappings). Any thread.
[[nodiscard]] std::string unicode_lower(std::string_view text);

/// An unsigned 32-bit hexadecimal number (either case) spelled by all of `text`; a
/// leading "+" is accepted, as an unsigned parse does.
[[nodiscard]] std::optional<std::uint32_t> parse_hex_u32(std::string_view text);

/// `value` clamped to 0..1; NaN becomes 0.
[[nodiscard]] double clamp01(double value);

/// Nearest integer, halves away from zero, saturated to the int64 range; NaN gives 0.
[[nodiscard]] std::int64_t round_nearest(double value);

/// `text` as a JSON-style string literal in double quotes with backslash escapes,
/// for messages that quote a value.
[[nodiscard]] std::string quoted(std::string_view text);

/// `text` as XML character data or an attribute value: &, <, > and " escaped.
[[nodiscard]] std::string xml_escaped(std::string_view text);

}  // namespace orvane
