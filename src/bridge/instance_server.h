#pragma once
// One `Server` per open plug-in instance, and the table that routes requests to them.
// Everything here runs on the main thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "bridge/audio_pool.h"
#include "bridge/native_window.h"
#include "wire/protocol.h"
#include "wire/plugin.h"

namespace orvane::bridge {

/// Valid instance slot numbers.
inline constexpr std::uint32_t kFirstInstance = 1;
inline constexpr std::uint32_t kLastInstance = 4096;

/// Serves one instance slot: owns its plug-in, editor windows, pending notices and
/// what the parameter sweep last reported. Main thread.
class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Answers one request addressed to this server.
  [[nodiscard]] Result<Response> try_handle(const Request& request, std::uint32_t instance,
                                            Pool& pool);

  /// Lets the plug-in do its periodic work and collects its notices.
  void idle();
  /// Closes the editor of a plug-in whose window the user closed.
  void handle_closed_windows();
  /// Pumps this instance's editor windows.
  void pump_windows() { windows_.pump(); }
  [[nodiscard]] bool has_open_windows() const { return windows_.any_open(); }
  /// Time from the last idle to `now`.
  [[nodiscard]] std::chrono::nanoseconds since_idle(std::chrono::steady_clock::time_point now) const {
    return now - last_idle_;
  }
  /// Closes the editor if one is open; used before the server is destroyed.
  void close_editor_if_open();

 private:
  using Clock = std::chrono::steady_clock;

  Result<response::Opened> open(const PluginInfo& info);
  Result<response::Idle> idle_request();
  /// The plug-in, or "no plug-in is open".
  Result<Plugin*> plugin();
  Result<void> set_value(std::uint32_t id, double value);
  Result<void> load_state(std::span<const std::uint8_t> state);
  Result<void> open_editor();
  Result<void> close_editor();
  Result<void> install_processor(const request::Processor& request, std::uint32_t instance,
                                 Pool& pool);
  void refresh_param_ids();

  std::optional<std::size_t> sweep_;
  std::vector<Notice> notices_;
  std::vector<std::uint32_t> param_ids_;
  Clock::time_point last_idle_;
  Clock::time_point last_sweep_;
  std::unordered_map<std::uint32_t, std::uint64_t> last_values_;  // exact bit patterns
  bool processor_taken_ = false;
  // Members are destroyed in reverse order: the plug-in goes before its windows.
  NativeWindows windows_;
  std::unique_ptr<Plugin> plugin_;
};

/// The open instances by slot number. Main thread.
class InstanceTable {
 public:
  /// Routes a request other than `Initialize` and the helper-wide `Shutdown`.
  [[nodiscard]] Result<Response> handle(const Command& command, Pool* pool);

  /// One pass of the main loop over every server: pump windows, react to user-closed
  /// windows, idle the ones due. True when any server has an open editor window.
  bool turn();

 private:
  Result<void> close(std::uint32_t instance, Pool& pool);

  std::unordered_map<std::uint32_t, std::unique_ptr<Server>> servers_;
};

}  // namespace orvane::bridge
