#pragma once
// Finding and opening the one plug-in a command runs, and setting it up from the
// command line (a state file, then parameter assignments).

#include <string>
#include <vector>

#include "wire/frame.h"
#include "wire/descriptor.h"
#include "orvane/session.h"

namespace orvane::tool {

/// A plug-in file and which of its plug-ins to take.
struct PluginChoice {
  std::string path;
  std::string id;  // id or name; empty takes the first
};

/// Scans the file with `helper` and picks the plug-in; a Failure says why not.
[[nodiscard]] PluginInfo find_plugin(const std::string& helper, const PluginChoice& choice);

/// A helper with one open instance.
struct Hosted {
  app::Session session;
  app::Instance instance;
};

[[nodiscard]] Hosted host_plugin(const std::string& helper, const PluginInfo& info);

/// The largest state file read: the most a load request carries, each byte travelling
/// as two hexadecimal digits, with room for the request around it.
inline constexpr std::size_t kMaxStateFileSize = (bridge::kMaxFrameLength - 64 * 1024) / 2;

/// Reads a whole state file (empty path: none), before any plug-in starts: a regular
/// file, not empty, at most kMaxStateFileSize bytes.
[[nodiscard]] std::vector<std::uint8_t> read_state_file(const std::string& path);

/// Loads `state` (when not empty), then applies each "id=value" assignment: the id is
/// the parameter's number or name, the value 0..1 or a text the plug-in reads.
void configure(app::Instance& plugin, const std::vector<std::uint8_t>& state,
               const std::vector<std::string>& assignments);

}  // namespace orvane::tool
