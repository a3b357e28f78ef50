#pragma once
// The typed application interface: a `Session` runs one helper process and an
// `Instance` is one plug-in hosted in it. A host calls methods and gets values back;
// the messages, the dispatch mapping and the block regions stay inside.
//
//   auto session = app::Session::start({.helper = path});
//   auto gain = session->open(plugins[0]);
//   gain->set_value(0, 0.25);
//   gain->prepare(48000, 64);
//   auto out = gain->process({.frames = 64, .left = in_l, .right = in_r});
//
// Threads: everything but `process`/`reset` belongs to one thread (the application's
// main thread); `process` and `reset` of an instance belong to one audio thread at a
// time, and different instances may process on different threads at once.
//
// When the helper dies (a plug-in crashed, it was killed) the session notices at once:
// the `on_exit` callback runs, a `process` waiting for its block fails straight away,
// and every later call fails with "the helper exited with status <n>". `restart` starts
// a new helper and reopens every instance in its slot with its last saved or loaded
// state and its processor, so audio resumes.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wire/descriptor.h"
#include "wire/error.h"
#include "wire/plugin.h"
#include "orvane/audio_transport.h"

namespace orvane::app {

/// The default of `SessionOptions::completion_spin`.
inline constexpr std::chrono::microseconds kDefaultCompletionSpin{50};
/// The default of `SessionOptions::handoff`.
inline constexpr std::chrono::microseconds kDefaultHandoff{5};

/// How a session starts its helper.
struct SessionOptions {
  /// The helper executable (orvane-plugin-host).
  std::string helper;
  /// How the helper's workers sleep and how completed blocks are announced. Native
  /// falls back to Socket where shared-address waits are unavailable.
  WaitMode mode = WaitMode::Native;
  /// Extra environment entries "NAME=value" for the helper.
  std::vector<std::string> environment;
  /// When set, the helper's standard output and error go to this file.
  std::string output_path;
  std::chrono::milliseconds connect_timeout{10'000};
  /// The longest `process` waits for one block before it fails with a time-out. Until
  /// that block completes after all, the instance's `process` and `reset` fail at once
  /// (the region may not be written while the helper still works on it).
  std::chrono::milliseconds block_timeout{2'000};
  /// The longest a control request waits for the helper's answer; `Open`, state loads
  /// and `prepare` wait `load_timeout` (plug-ins load files and build their processors
  /// then). A request that times out leaves the control link out of step: control
  /// requests fail at once from then on (`stalled`) until `restart`; audio goes on.
  std::chrono::milliseconds request_timeout{5'000};
  std::chrono::milliseconds load_timeout{30'000};
  /// How long `process` looks for its block's completion before it sleeps. A block of
  /// a chain comes back within microseconds; catching it awake spares a wake-up on
  /// both sides. 0 sleeps at once. The helper's workers have a spin of their own,
  /// set by the environment variable ORVANE_PLUGIN_HOST_WORKER_SPIN_US.
  std::chrono::microseconds completion_spin{kDefaultCompletionSpin};
  /// How long after a block came back during the completion spin `process` watches
  /// the next block being taken before it wakes a helper worker: the worker that
  /// finished the last block is still looking for the next one, and a wake-up would
  /// only rouse another worker for nothing. Longer than the helper's worker spin it
  /// cannot pay; 0 wakes at once.
  std::chrono::microseconds handoff{kDefaultHandoff};
  /// Called once when the helper ends without being asked to, with its exit status
  /// (128 + the signal that ended it). It runs on the session's watch thread: keep it
  /// short, and call `restart` from the main thread, not from here.
  std::function<void(int status)> on_exit;
};

/// What an idle pass of one instance reported.
struct IdleReport {
  std::vector<Notice> notices;
  std::vector<std::pair<std::uint32_t, double>> values;  // parameters that changed
  bool editor_open = false;
};

/// The inputs of one block. Empty input spans mean "no input" for that bus; spans
/// shorter than `frames` are padded with silence.
struct ProcessInput {
  std::uint32_t frames = 0;
  std::span<const float> left;
  std::span<const float> right;
  std::span<const float> aux_left;  // side-chain
  std::span<const float> aux_right;
  std::span<const EventRecord> events;  // at most the instance's event capacity are sent
  /// The musical position; absent keeps the last one given.
  const BlockTransport* transport = nullptr;
  /// The longest this block is waited for; 0 waits the session's `block_timeout`.
  std::chrono::microseconds timeout{0};
};

/// The results of one block: views into the instance's region, valid until its next
/// `process`, `reset` or `close`.
struct ProcessOutput {
  std::span<const float> left;
  std::span<const float> right;
  std::span<const EventRecord> events;
};

class Session;

/// One plug-in instance in a session's helper. Closes itself when destroyed.
class Instance {
 public:
  Instance(Instance&&) noexcept;
  Instance& operator=(Instance&&) noexcept;
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  ~Instance();

  [[nodiscard]] std::uint32_t slot() const;
  [[nodiscard]] const PluginInfo& info() const;
  [[nodiscard]] bool has_editor() const;
  /// The parameter list as last reported (at open, restart or `refresh_params`).
  [[nodiscard]] const std::vector<ParamInfo>& params() const;
  /// Asks the plug-in for its parameter list again (after a ParamsChanged notice).
  [[nodiscard]] Result<std::vector<ParamInfo>> refresh_params();

  [[nodiscard]] Result<double> value(std::uint32_t id);
  [[nodiscard]] Result<void> set_value(std::uint32_t id, double value);
  /// The plug-in's text for `value` of parameter `id`.
  [[nodiscard]] Result<std::string> format_value(std::uint32_t id, double value);
  /// The value the plug-in reads from `text`; empty when it cannot read it.
  [[nodiscard]] Result<std::optional<double>> parse_value(std::uint32_t id, std::string_view text);
  [[nodiscard]] Result<std::uint32_t> latency();

  /// The plug-in's state. The session keeps the latest saved or loaded state to
  /// reopen the instance with after a restart, and from then on the values set and
  /// the value changes the plug-in's editor reported (`changes_since_state`).
  [[nodiscard]] Result<std::vector<std::uint8_t>> save_state();
  [[nodiscard]] Result<void> load_state(std::span<const std::uint8_t> state);

  /// What a restart brings back: the last state saved or loaded (absent: none yet)
  /// and the values set or reported changed by the editor since, by parameter id.
  /// Main thread.
  [[nodiscard]] const std::optional<std::vector<std::uint8_t>>& last_state() const;
  [[nodiscard]] const std::map<std::uint32_t, double>& changes_since_state() const;
  /// The plug-in reported a dirty state (a `StateDirty` notice) since the last state
  /// saved or loaded: what it holds now may differ from `last_state` in ways no
  /// parameter shows. Main thread.
  [[nodiscard]] bool state_dirty() const;
  /// The processor's setup and event capacity once prepared. Main thread.
  [[nodiscard]] std::optional<Setup> setup() const;
  [[nodiscard]] std::uint32_t max_events() const;
  /// A block was handed to the helper and has not completed (it may have timed out).
  /// Any thread; lock-free.
  [[nodiscard]] bool block_pending() const;

  [[nodiscard]] Result<void> open_editor();
  [[nodiscard]] Result<void> close_editor();

  /// Called with every notice an idle pass brings, on the thread that idles.
  void on_notice(std::function<void(const Notice&)> handler);
  /// Lets the plug-in idle and collects its notices and changed values.
  [[nodiscard]] Result<IdleReport> idle();

  /// Creates the instance's block region and its processor in the helper. Once per
  /// instance; `process` needs it.
  [[nodiscard]] Result<void> prepare(double sample_rate, std::uint32_t max_frames,
                                     std::uint32_t max_events = 512);
  [[nodiscard]] bool prepared() const;
  /// Runs one block: copies the inputs into the region, hands it to a helper worker,
  /// waits for it and returns the outputs. At most `max_frames` frames. Real-time
  /// safe: no allocation and no lock unless it fails.
  [[nodiscard]] Result<ProcessOutput> process(const ProcessInput& input);
  /// Asks the processor to clear its internal state (tails, voices).
  [[nodiscard]] Result<void> reset();

  /// Closes the plug-in in the helper and removes its region. Main thread. When the
  /// helper refuses (a block still runs past its close deadline) or does not answer,
  /// the instance is closed here all the same and the error returned: the session
  /// keeps its slot out of use, and asks the helper again once the block is done,
  /// until then no idle pass asks for it and a restart does not reopen it.
  [[nodiscard]] Result<void> close();

 private:
  friend class Session;
  struct Record;
  struct Link;
  Instance(std::shared_ptr<Link> link, std::shared_ptr<Record> record);
  [[nodiscard]] Result<void> run_block(std::uint32_t command, std::chrono::microseconds timeout);

  std::shared_ptr<Link> link_;
  std::shared_ptr<Record> record_;
};

/// One helper process and the instances it hosts.
class Session {
 public:
  /// Starts a helper, checks both hellos and initializes its audio transport.
  [[nodiscard]] static Result<Session> start(SessionOptions options);
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  /// Ends the helper (see `shutdown`).
  ~Session();

  /// Opens a plug-in in the next free slot.
  [[nodiscard]] Result<Instance> open(const PluginInfo& info);
  /// Lets every open instance idle, delivering notices to their handlers.
  [[nodiscard]] Result<void> idle();

  /// False once the helper has exited or the session has been shut down.
  [[nodiscard]] bool running() const;
  /// The helper's exit status once it has exited.
  [[nodiscard]] std::optional<int> exit_status() const;
  /// A control request timed out: control requests fail until `restart`.
  [[nodiscard]] bool stalled() const;
  /// Slots of instances closed here that the helper may still hold (their close
  /// failed); they are not given to new instances. Main thread.
  [[nodiscard]] std::vector<std::uint32_t> held_slots() const;
  [[nodiscard]] pid_t pid() const;
  [[nodiscard]] WaitMode mode() const;

  /// Starts a new helper (ending the old one if it still runs) and reopens every open
  /// instance in its slot: the plug-in, its last saved or loaded state, the values set
  /// and reported changed by its editor since, its processor.
  /// Instances keep their regions, so `process` continues on the same buffers. Waits
  /// for `process` calls in progress to give up first. Main thread. When an instance
  /// cannot be reopened the others still are, and the error names it.
  [[nodiscard]] Result<void> restart();

  /// Asks the helper to exit and waits for it (killing it after a second). Instances
  /// still open fail from then on. Main thread.
  void shutdown();

 private:
  explicit Session(std::shared_ptr<Instance::Link> link);
  std::shared_ptr<Instance::Link> link_;
};

/// Runs `helper --scan path` and returns the plug-ins it found, or its failure. The
/// scan runs in a process of its own, so a plug-in that crashes while loading fails
/// only the scan; one that hangs is killed after `timeout`. The file's own failure, as
/// the helper answered it, has ErrorKind::Other; the kind of any other failure says
/// why no answer came: Os (the helper did not start), UnexpectedEof (it ended without
/// one; the message carries its status), TimedOut, InvalidData (an unreadable answer).
[[nodiscard]] Result<std::vector<PluginInfo>> scan(const std::string& helper,
                                                   const std::string& path,
                                                   std::chrono::milliseconds timeout =
                                                       std::chrono::milliseconds(30'000));

}  // namespace orvane::app
