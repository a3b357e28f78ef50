/*
 * Entry point: records the main thread, chooses the mode from the arguments and the token
 * variable, then either prints a scan line, runs the host on the given port, or prints usage and
 * exits with 2.
 */
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bridge/helper.h"
#include "host/cli.h"
#include "platform/main_thread.h"

int main(int argc, char** argv) {
  // Runs before anything else, so the thread that entered main is the one recorded.
  orvane::platform::record_main_thread();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto mode = orvane::host::parse_arguments(args, orvane::host::token_from_environment());

  if (const auto* scan = std::get_if<orvane::host::ScanMode>(&mode)) {
    const auto result = orvane::host::run_scan(scan->path);
    std::fwrite(result.line.data(), 1, result.line.size(), stdout);
    // Flushed before returning so the scan line is written out in full.
    std::fflush(stdout);
    return result.exit_code;
  }
  if (const auto* host = std::get_if<orvane::host::HostMode>(&mode)) {
    return orvane::bridge::run_hosting(host->port, host->token);
  }
  std::fwrite(orvane::host::kUsage.data(), 1, orvane::host::kUsage.size(), stderr);
  return 2;
}
