/*
 * Turns the command-line arguments into a mode, and runs the scan mode. `parse_arguments` picks
 * scan whenever `--scan` has a value. Otherwise it needs a valid `--port`, and it takes the token
 * from `--token` or else from the environment. `run_scan` wraps the scan's outcome, found or
 * failed, in one marked JSON line together with an exit code.
 */
#include "host/cli.h"

#include <algorithm>
#include <cstdlib>

#include "formats/open.h"
#include "wire/descriptor_json.h"
#include "wire/text.h"

namespace orvane::host {
namespace {

// The argument after the first occurrence of `option`, if there is one.
std::optional<std::string> option_value(const std::vector<std::string>& args,
                                        std::string_view option) {
  const auto it = std::find(args.begin(), args.end(), option);
  // An option given as the last argument, with nothing after it, counts as absent, so a trailing
  // `--port` gives a usage error.
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  return *(it + 1);
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // The check runs after every digit, so a long run of digits stops before the 32-bit value can
    // overflow; e.g. "65536" fails at its last digit.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::string> token_from_environment() {
  const char* value = std::getenv(kTokenVariable);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

Mode parse_arguments(const std::vector<std::string>& args, std::optional<std::string> env_token) {
  // Scan wins over host: with both `--scan x` and `--port` given, the port is never parsed.
  if (auto path = option_value(args, "--scan")) return ScanMode{std::move(*path)};
  const auto port_text = option_value(args, "--port");
  if (!port_text) return UsageError{};
  const auto port = parse_port(*port_text);
  if (!port) return UsageError{};
  auto token = option_value(args, "--token");
  // An explicit `--token` overrides the environment; with neither, the host runs with an empty
  // token.
  if (!token) token = std::move(env_token);
  return HostMode{*port, token.value_or("")};
}

ScanResult run_scan(std::string_view path) {
  ScanOutput output;
  int exit_code = 0;
  if (auto found = scan(path)) {
    output.result = std::move(*found);
  } else {
    output.result = found.error().chain();
    // A failed scan still prints a line, carrying the error chain, but exits with 1.
    exit_code = 1;
  }
  // Only a descriptor with a non-UTF-8 path fails to encode; the line then holds no JSON.
  const auto json = to_json(output);
  // The leading newline puts the marker at the start of a line whatever was printed before it.
  return ScanResult{"\nORVANE-SCAN:" + json.value_or("") + "\n", exit_code};
}

}  // namespace orvane::host
