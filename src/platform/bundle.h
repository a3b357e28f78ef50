#pragma once
// Files and bundle folders as the plug-in loaders see them.

#include <optional>
#include <string>

namespace orvane::platform {

/// True when `path` exists and is a directory (links followed).
[[nodiscard]] bool is_directory(const std::string& path);
/// True when `path` exists and is a regular file (links followed).
[[nodiscard]] bool is_regular_file(const std::string& path);
/// A whole file as text, when it can be read and is valid UTF-8.
[[nodiscard]] std::optional<std::string> read_text_file(const std::string& path);

/// The `CFBundleExecutable` value of a bundle's `Contents/Info.plist` (XML form,
/// searched as text, its entities decoded), when the file and the key are there.
[[nodiscard]] std::optional<std::string> bundle_executable_name(const std::string& bundle);

}  // namespace orvane::platform
