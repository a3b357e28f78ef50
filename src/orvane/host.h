#pragma once
// A host of plug-in instances spread over several helper processes (sandboxes). Where
// an instance runs follows a placement policy: all in one helper, one helper per
// vendor, per plug-in, or per instance, with overrides per plug-in. When a helper
// crashes or hangs, the host names the instance that most likely caused it, counts
// it in the crash record (a small file that outlives the application), places that
// plug-in alone from then on (quarantine), and restarts the other instances of the
// helper with nothing lost that went through the host.
//
//   auto host = app::Host::create({.helper = path, .placement = app::Placement::PerPlugin});
//   auto id = host->open(info);
//   host->prepare(*id, 48000, 64);
//   auto block = host->process(*id, input, 5ms);   // audio thread
//   host->idle();                                   // main thread, every few ms
//
// Threads: everything but `process` belongs to one thread (the application's main
// thread); `process` of an instance belongs to one audio thread at a time, and
// different instances may process on different threads at once.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvane/session.h"

namespace orvane::app {

/// How instances share helper processes.
enum class Placement : std::uint8_t {
  Shared,       // every instance in one helper
  PerVendor,    // one helper per vendor
  PerPlugin,    // one helper per plug-in; its instances share it
  PerInstance,  // every instance alone
};

/// The name of a plug-in in the crash record and in placement overrides:
/// "<format>:<id>:<path>".
[[nodiscard]] std::string plugin_key(const PluginInfo& info);

/// Crashes and hangs counted for one plug-in.
struct CrashCounts {
  std::uint32_t crashes = 0;
  std::uint32_t hangs = 0;
  bool operator==(const CrashCounts&) const = default;
};

/// The crash record: a small JSON file of crash and hang counts per plug-in key. A
/// plug-in with an entry is quarantined. A missing or unreadable file is an empty
/// record. Main thread.
class CrashRecord {
 public:
  /// $XDG_STATE_HOME/orvane/plugin-crashes.json, or ~/.local/state/... without it.
  [[nodiscard]] static std::string default_path();
  [[nodiscard]] static CrashRecord load(std::string path);

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const std::map<std::string, CrashCounts>& entries() const { return entries_; }
  [[nodiscard]] bool quarantined(const std::string& key) const { return entries_.contains(key); }
  /// Counts one crash or hang and writes the file (through a temporary file and a
  /// rename, so a crash of the application never leaves half a record).
  [[nodiscard]] Result<void> add(const std::string& key, bool hang);
  /// Forgets a plug-in (ends its quarantine) and writes the file.
  [[nodiscard]] Result<void> clear(const std::string& key);

 private:
  [[nodiscard]] Result<void> save() const;
  std::string path_;
  std::map<std::string, CrashCounts> entries_;
};

/// The host's name for an instance; never reused within a host. 0 is none.
using InstanceId = std::uint32_t;

/// Where an instance stands.
enum class InstanceStatus : std::uint8_t {
  Alive,    // open in a running helper
  Crashed,  // its helper crashed and it was named the cause, or could not be restarted
  Hung,     // its helper was killed because this instance hung
  Closed,   // closed, or never opened successfully
};

/// What became of one block.
enum class BlockHealth : std::uint8_t {
  Done,         // processed; `output` is valid
  Late,         // not back within the caller's time-out; the instance is not hung (yet)
  Hung,         // not back within the hang time-out: its helper is being killed
  Crashed,      // its helper died
  Unavailable,  // the instance is not alive (crashed, hung, closed, restarting)
};

struct BlockResult {
  BlockHealth health = BlockHealth::Unavailable;
  ProcessOutput output;  // when `health` is Done
};

/// What happened to one helper, reported after it was handled.
struct CrashReport {
  std::vector<InstanceId> instances;  // every instance the helper ran
  InstanceId culprit = 0;             // the most likely cause; 0 when none can be named
  bool hang = false;                  // the helper was killed as hung
  int exit_status = -1;
  /// The other instances were restarted; an error tells why not.
  std::optional<Error> restart_error;
};

struct HostOptions {
  /// The helper executable (orvane-plugin-host).
  std::string helper;
  WaitMode mode = WaitMode::Native;
  /// Extra environment entries "NAME=value" for every helper.
  std::vector<std::string> environment;
  Placement placement = Placement::Shared;
  /// Placement by `plugin_key`, over `placement`.
  std::map<std::string, Placement> overrides;
  /// The crash record's file; empty: `CrashRecord::default_path()`.
  std::string crash_record;
  /// A block not completed this long after it was handed over hangs its helper.
  std::chrono::milliseconds hang_timeout{2'000};
  /// A block that takes longer than this counts as late; 0: the block's own duration
  /// (frames at the prepared sample rate).
  std::chrono::microseconds late_after{0};
  /// Control request time-outs (see `SessionOptions`); a request that times out hangs
  /// its helper.
  std::chrono::milliseconds request_timeout{5'000};
  std::chrono::milliseconds load_timeout{30'000};
  /// When set, `idle` saves the state of instances that reported a dirty state at most
  /// this often, so changes made in an editor survive a crash.
  std::chrono::milliseconds snapshot_interval{0};
  /// Restart the other instances of a helper that crashed or hung at once (in `idle`).
  bool restart_survivors = true;
  /// Called in `idle` after a helper that crashed or hung was handled.
  std::function<void(const CrashReport&)> on_crash;
};

/// One instance of a project to load.
struct LoadItem {
  PluginInfo info;
  std::optional<std::vector<std::uint8_t>> state;
  /// Prepares the processor when set.
  std::optional<Setup> setup;
  std::uint32_t max_events = 512;
};

class Host {
 public:
  /// Reads the crash record; starts no helper yet. Main thread.
  [[nodiscard]] static Result<Host> create(HostOptions options);
  Host(Host&&) noexcept;
  Host& operator=(Host&&) noexcept;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  /// Ends every helper.
  ~Host();

  /// Opens a plug-in in the helper its placement chooses (starting it if needed).
  [[nodiscard]] Result<InstanceId> open(const PluginInfo& info);
  /// Opens many instances with their states, the helpers in parallel. Each item gets
  /// its own result: a plug-in that fails or crashes while loading fails alone (its
  /// helper is restarted for the others).
  [[nodiscard]] std::vector<Result<InstanceId>> load(std::span<const LoadItem> items);
  /// Closes an instance; its helper ends with its last instance.
  [[nodiscard]] Result<void> close(InstanceId id);

  [[nodiscard]] InstanceStatus status(InstanceId id) const;
  /// Blocks that came back late or not within their time-out. Any thread.
  [[nodiscard]] std::uint64_t late_blocks(InstanceId id) const;
  /// The helper process that runs an instance (-1 when none).
  [[nodiscard]] pid_t helper_pid(InstanceId id) const;
  /// How many helpers run now.
  [[nodiscard]] std::size_t helper_count() const;
  [[nodiscard]] const CrashRecord& crash_record() const;
  /// Ends a plug-in's quarantine and forgets its crashes.
  [[nodiscard]] Result<void> clear_quarantine(const std::string& key);

  [[nodiscard]] Result<double> value(InstanceId id, std::uint32_t param);
  [[nodiscard]] Result<void> set_value(InstanceId id, std::uint32_t param, double value);
  [[nodiscard]] Result<std::vector<std::uint8_t>> save_state(InstanceId id);
  [[nodiscard]] Result<void> load_state(InstanceId id, std::span<const std::uint8_t> state);
  [[nodiscard]] Result<void> prepare(InstanceId id, double sample_rate, std::uint32_t max_frames,
                                     std::uint32_t max_events = 512);
  /// The instance itself, for everything else (editors, texts, notices): valid until
  /// the next call that may restart or close it. Null unless alive.
  [[nodiscard]] Instance* instance(InstanceId id);

  /// Runs one block, waiting at most `timeout` (and never past the hang time-out).
  /// Audio thread; no allocation, no lock.
  [[nodiscard]] BlockResult process(InstanceId id, const ProcessInput& input,
                                    std::chrono::microseconds timeout);

  /// Handles helpers that crashed or hung (attribution, record, quarantine, restarts),
  /// kills helpers whose blocks hang, lets every instance idle and takes snapshots.
  /// Call it every few milliseconds from the main thread.
  [[nodiscard]] Result<void> idle();
  /// Brings an instance back: a crashed or hung one in a helper of its own when its
  /// plug-in is quarantined, a live one by reopening it in place. Restores its last
  /// state, the values set and editor changes since, then its processor.
  [[nodiscard]] Result<void> restart(InstanceId id);

 private:
  struct Entry;
  struct Group;
  struct State;
  explicit Host(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace orvane::app
