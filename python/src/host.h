#pragma once
// The C++ side of the Python package, free of Python: the application library's host
// (placement, crash attribution, quarantine, restarts) and the plug-ins loaded through
// it, with every failure sorted into what Python raises. Failures are thrown as
// `Failure`s whose kind picks the Python exception (module.cpp translates them).
//
// Threads: every call but `Plugin::run_process` runs with the interpreter lock held, so the
// control side is serialized; `run_process` runs without it, on any thread, one call per
// plug-in at a time (its own lock), plug-ins of one or several helpers in parallel.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "wire/descriptor.h"
#include "wire/plugin.h"
#include "orvane/host.h"
#include "orvane/session.h"

namespace orvane::python {

/// A failure and the kind of Python exception it becomes.
class Failure : public std::runtime_error {
 public:
  enum class Kind { Plugin, Crashed, Hung, Value, Key, FileNotFound };
  Failure(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  [[nodiscard]] Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

/// The helper executable the package runs: the one next to the module.
[[nodiscard]] const std::string& helper_path();

/// Every plug-in in the file or bundle at `path` (or the mocks at "orvane-mock").
[[nodiscard]] std::vector<PluginInfo> scan(const std::string& path);

/// One timed MIDI message of a `process` call.
struct MidiEvent {
  std::int64_t frame = 0;  // from the start of the call
  std::uint8_t bytes[3] = {};
};

/// One `process` call: planar float inputs (one or two channels, or none for an
/// instrument) and two planar outputs of `frames` samples each.
struct ProcessCall {
  std::int64_t frames = 0;
  double sample_rate = 48000.0;
  std::uint32_t block = 512;
  const float* left = nullptr;  // null: no input
  const float* right = nullptr;
  std::vector<MidiEvent> midi;  // sorted by frame
  bool reset = true;
  float* out_left = nullptr;
  float* out_right = nullptr;
};

class Core;

/// One loaded plug-in: an instance of its host.
class Plugin {
 public:
  Plugin(std::shared_ptr<Core> core, app::InstanceId id, PluginInfo info);
  /// Closes the instance.
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  [[nodiscard]] const PluginInfo& info() const { return info_; }
  /// Open in a running helper (a crashed or hung plug-in is not, until `restart`).
  [[nodiscard]] bool alive();
  /// The process id of the helper the plug-in runs in (-1 when none).
  [[nodiscard]] int helper_pid();
  /// The parameter list as the plug-in reports it.
  [[nodiscard]] std::vector<ParamInfo> params();
  /// The id of the parameter named `name`, or of `id` itself; a Key failure otherwise.
  [[nodiscard]] std::uint32_t param_id(const std::string& name);
  [[nodiscard]] std::uint32_t param_id(std::int64_t id);
  [[nodiscard]] double value(std::uint32_t id);
  [[nodiscard]] std::string text(std::uint32_t id, double value);
  void set(std::uint32_t id, double value);
  [[nodiscard]] std::vector<std::uint8_t> state();
  void set_state(std::span<const std::uint8_t> state);
  [[nodiscard]] std::uint32_t latency();

  /// A process call in three steps, all under `processing()`. With the interpreter
  /// lock: checks that the plug-in is alive, prepares it for the call's rate and block
  /// size (reopening it with its state for another setup) and resets it when asked.
  void begin_process(const ProcessCall& call);
  /// Without the interpreter lock: runs every block, copying each input block into
  /// the shared region and each output block out of it. Done, or what became of the
  /// block that failed.
  [[nodiscard]] app::BlockHealth run_process(const ProcessCall& call);
  /// With the interpreter lock: the exception a failed run deserves.
  [[noreturn]] void process_failed(app::BlockHealth health);
  [[nodiscard]] std::mutex& processing() { return processing_; }

  /// Opens the plug-in again after a crash or a hang (alone when its crashes put it in
  /// quarantine), with its last state and the values set since.
  void restart();

 private:
  // The live instance; a Plugin failure when the plug-in is not alive.
  app::Instance& instance();
  // Turns a failed call into the exception it deserves once the host has handled a
  // helper that went down. `mark` counts the crash reports seen before the call.
  [[noreturn]] void failed(const Error& error, const std::string& doing, std::size_t mark,
                           bool expect_loss);
  [[noreturn]] void not_alive() const;

  std::shared_ptr<Core> core_;
  app::InstanceId id_;
  PluginInfo info_;
  std::optional<Setup> setup_;
  std::size_t reports_before_process_ = 0;  // crash reports seen when the run began
  std::mutex processing_;  // one process call at a time
};

/// A set of helpers and the rule that places plug-ins into them.
class Host {
 public:
  /// A Value failure for a placement name other than shared, vendor, plugin, instance.
  [[nodiscard]] static app::Placement placement_from(const std::string& name);
  /// `crash_record`: the crash record's path; empty for the user's own.
  Host(app::Placement placement, double hang_timeout, const std::string& crash_record);

  /// Loads the plug-in of `path` picked by `id` or `name` (the first when neither).
  [[nodiscard]] std::shared_ptr<Plugin> load(const std::string& path,
                                             const std::optional<std::string>& id,
                                             const std::optional<std::string>& name);
  [[nodiscard]] double hang_timeout() const;
  /// The crash record: crashes and hangs by plug-in key.
  [[nodiscard]] std::map<std::string, app::CrashCounts> crash_record() const;
  [[nodiscard]] std::string crash_record_path() const;
  /// Ends the quarantine of a plug-in.
  void clear_quarantine(const PluginInfo& info);

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace orvane::python
