#pragma once
// Hosting mode: the two connections to Orvane, the reader thread and the main loop.

#include <cstdint>
#include <string>

#include "wire/protocol.h"
#include "wire/error.h"

namespace orvane::bridge {

/// Opens one connection to Orvane on 127.0.0.1:`port` and sends its hello. Returns the
/// connected socket. Main thread.
[[nodiscard]] Result<int> connect(std::uint16_t port, const std::string& token, Channel channel);

/// Runs hosting mode on two open connections: starts the reader thread and the main
/// loop, which ends the process. Returns only when the reader cannot be started.
/// Main thread.
[[nodiscard]] Error serve(int control, int audio);

/// Connects both channels and serves Orvane until the link ends. Returns the exit
/// code of a failed start-up after printing the fatal line. Main thread.
[[nodiscard]] int run_hosting(std::uint16_t port, const std::string& token);

}  // namespace orvane::bridge
