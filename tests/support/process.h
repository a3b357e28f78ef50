#pragma once
// Runs a program to completion and captures what it printed.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::test {

struct Output {
  std::string out;
  std::string err;
  int exit_code = -1;  // exit status, or 128 + signal
};

/// Runs `program` with `args`. `env` entries are set (a value of nullopt unsets the
/// variable) on top of the current environment. A program still running after
/// `timeout` is killed (exit code 128 + SIGKILL), so a hang fails a test instead of
/// stalling it.
Output run(const std::string& program, const std::vector<std::string>& args,
           const std::map<std::string, std::optional<std::string>>& env = {},
           std::chrono::milliseconds timeout = std::chrono::minutes(1));

/// The JSON a scan printed after its marker line, or empty when the output has none.
inline std::string scan_json(const std::string& out) {
  constexpr std::string_view kPrefix = "\nORVANE-SCAN:";
  const std::size_t at = out.rfind(kPrefix);
  if (at == std::string::npos) return {};
  std::string json = out.substr(at + kPrefix.size());
  while (!json.empty() && json.back() == '\n') json.pop_back();
  return json;
}

/// The helper executable built with the tests.
inline const char* host_binary() {
  return ORVANE_HOST_BINARY;
}

}  // namespace orvane::test
