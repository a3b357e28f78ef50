#pragma once
// Runs a program to completion and captures what it printed.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvane::test {

struct Output {
  std::string out;
  std::string err;
  int exit_code = -1;  // exit status, or 128 + signal
};

/// Runs `program` with `args`. `env` entries are set (a value of nullopt unsets the
/// variable) on top of the current environment.
Output run(const std::string& program, const std::vector<std::string>& args,
           const std::map<std::string, std::optional<std::string>>& env = {});

/// The helper executable built with the tests.
inline const char* host_binary() {
  return ORVANE_HOST_BINARY;
}

}  // namespace orvane::test
