#pragma once
// The tool's plug-in validator: every plug-in of the given files runs through groups of
// tests (open, parameters, state, process, realtime, editor, crash), each group in a
// helper of its own, so a crash or a hang fails the group it happened in and the next
// group starts afresh.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::tool {

struct ValidateOptions {
  std::vector<std::string> paths;  // files, bundles or folders; none: every plug-in folder
  unsigned level = 5;              // 1..10: how many tests and how long they run
  bool json = false;
  unsigned jobs = 1;  // plug-ins validated at once
  /// Chooses every random value and signal; absent picks one (printed in the summary).
  std::optional<std::uint64_t> random_start;
  double timeout_s = 10.0;  // the longest one call into the plug-in may take
};

/// Ordered by weight: a plug-in's verdict is the heaviest of its groups'.
enum class Verdict : std::uint8_t { Skip, Pass, Warn, Fail };

/// "skip", "pass", "warn" or "fail".
[[nodiscard]] std::string_view verdict_name(Verdict verdict);

struct GroupResult {
  std::string group;
  Verdict verdict = Verdict::Pass;
  std::string detail;
};

struct PluginReport {
  std::string path;
  std::string format;
  std::string id;
  std::string name;
  Verdict verdict = Verdict::Pass;
  std::vector<GroupResult> tests;
};

/// Runs the validator with the helper executable `helper` and prints its report.
/// Returns the exit status: 0 when nothing failed, 1 when something did. A Failure
/// (see common.h) is thrown for a path that does not exist. Main thread.
[[nodiscard]] int run_validate(const std::string& helper, const ValidateOptions& options);

}  // namespace orvane::tool
