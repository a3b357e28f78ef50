#pragma once
// The C++ side of the Python package, free of Python: a host that places plug-ins into
// helper sessions, and the plug-ins loaded through it. Failures are thrown as
// `Failure`s whose kind picks the Python exception (module.cpp translates them).
//
// Threads: every call but `Plugin::process` runs with the interpreter lock held, so the
// control side is serialized; `process` runs without it, on any thread, one call per
// plug-in at a time (its own lock), plug-ins of one or several helpers in parallel.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/descriptor.h"
#include "lib/plugin.h"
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

class Group;
class HostState;

/// One loaded plug-in.
class Plugin {
 public:
  Plugin(std::shared_ptr<HostState> host, std::shared_ptr<Group> group, PluginInfo info);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  [[nodiscard]] const PluginInfo& info() const { return info_; }
  [[nodiscard]] bool alive() const;
  /// The process id of the helper the plug-in runs in.
  [[nodiscard]] int helper_pid() const;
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
  /// lock: checks that the plug-in is alive and prepared for the call's rate and block
  /// size (reopening it with its state for another setup); returns the helper's
  /// generation for `process_failed`.
  [[nodiscard]] std::uint64_t begin_process(const ProcessCall& call);
  /// Without the interpreter lock: runs every block, copying each input block into
  /// the shared region and each output block out of it.
  [[nodiscard]] Result<void> run_process(const ProcessCall& call);
  /// With the interpreter lock: the exception a failed run deserves.
  [[noreturn]] void process_failed(const Error& error, std::uint64_t generation);
  [[nodiscard]] std::mutex& processing() { return processing_; }
  /// Opens the plug-in again after a crash or a hang, with its last values.
  void restart();

 private:
  friend class Group;
  // The instance, reopened first if its helper went down since the last call; a
  // Plugin failure when this plug-in is the one that went down.
  app::Instance& instance();
  void open_instance();
  // Turns a failed call into the exception it deserves, restarting the helper first
  // when it died or hung.
  [[noreturn]] void failed(const Error& error, const std::string& doing, std::uint64_t generation);

  std::shared_ptr<HostState> host_;
  std::shared_ptr<Group> group_;
  PluginInfo info_;
  std::optional<app::Instance> instance_;
  std::string down_;  // why the plug-in is not alive (empty: alive)
  // What a reopened instance is brought back to: the last state saved or loaded, then
  // the values set since, then the processor setup.
  std::optional<std::vector<std::uint8_t>> state_;
  std::vector<std::pair<std::uint32_t, double>> set_since_state_;
  std::optional<Setup> setup_;
  std::mutex processing_;  // one process call at a time
};

/// A set of helpers and the rule that places plug-ins into them.
class Host {
 public:
  enum class Placement { Shared, Vendor, Plugin, Instance };
  /// A Value failure for a placement name other than shared, vendor, plugin, instance.
  [[nodiscard]] static Placement placement_from(const std::string& name);
  Host(Placement placement, double hang_timeout);

  /// Loads the plug-in of `path` picked by `id` or `name` (the first when neither).
  [[nodiscard]] std::shared_ptr<Plugin> load(const std::string& path,
                                             const std::optional<std::string>& id,
                                             const std::optional<std::string>& name);
  [[nodiscard]] Placement placement() const;
  [[nodiscard]] double hang_timeout() const;

 private:
  std::shared_ptr<HostState> state_;
};

}  // namespace orvane::python
