#pragma once
// The command line: choosing the mode and running a scan.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvane::host {

inline constexpr std::string_view kUsage =
    "usage: orvane-plugin-host --port <port> [--token <token>] | --scan <path>\n";
inline constexpr const char* kTokenVariable = "ORVANE_PLUGIN_HOST_TOKEN";

struct ScanMode {
  std::string path;
};
struct HostMode {
  std::uint16_t port = 0;
  std::string token;
};
struct UsageError {};
using Mode = std::variant<ScanMode, HostMode, UsageError>;

/// Chooses the mode from the arguments after the program name. `env_token` is the
/// value of the token variable, or absent when it is unset or not UTF-8.
[[nodiscard]] Mode parse_arguments(const std::vector<std::string>& args,
                                   std::optional<std::string> env_token);

/// An optional "+", then one or more ASCII digits, at most 65535.
[[nodiscard]] std::optional<std::uint16_t> parse_port(std::string_view text);

/// The token variable's value when set and valid UTF-8.
[[nodiscard]] std::optional<std::string> token_from_environment();

/// Runs a scan and returns the scan line's bytes and the exit code.
struct ScanResult {
  std::string line;
  int exit_code = 0;
};
[[nodiscard]] ScanResult run_scan(std::string_view path);

}  // namespace orvane::host
