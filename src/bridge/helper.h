#pragma once
// Hosting mode: the link to Orvane and the main loop.

#include <cstdint>
#include <string>

namespace orvane::bridge {

/// Connects to Orvane on 127.0.0.1:`port` and serves it until the link ends.
/// Returns the process's exit code; prints the fatal start-up line on failure.
/// Main thread.
[[nodiscard]] int run_hosting(std::uint16_t port, const std::string& token);

}  // namespace orvane::bridge
