#pragma once
// One CLAP plug-in instance behind the `Plugin` interface, and the record it shares
// with its processor.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "formats/clap/abi.h"
#include "formats/clap/convert.h"
#include "formats/clap/host.h"
#include "formats/clap/library.h"
#include "realtime/handover.h"
#include "wire/plugin.h"
#include "realtime/spsc_queue.h"

namespace orvane::clap {

inline constexpr std::size_t kParamQueueCapacity = 1024;
inline constexpr std::uint32_t kFlushOutputCapacity = 1024;

using ParamQueue = SpscQueue<PluginParam>;  // main -> audio
using UiQueue = SpscQueue<UiParam>;         // audio -> main

/// Activation states shared by the adapter (main thread) and the processor.
enum Activation : std::uint8_t {
  kInactive = 0,
  kActive = 1,
  kRestartRequested = 2,   // set by the main thread; the processor stops processing
  kStoppedForRestart = 3,  // set by the processor; the main thread re-activates
};

/// The plug-in's extension tables; null when absent.
struct Extensions {
  const clap_plugin_params* params = nullptr;
  const clap_plugin_state* state = nullptr;
  const clap_plugin_latency* latency = nullptr;
  const clap_plugin_gui* gui = nullptr;
  const clap_plugin_audio_ports* audio_ports = nullptr;
  const clap_plugin_note_ports* note_ports = nullptr;
  const clap_plugin_timer_support* timer_support = nullptr;
  const clap_plugin_posix_fd_support* posix_fd_support = nullptr;
};

/// Shared by a `ClapPlugin` and its processor; the last holder deactivates (if still
/// active) and destroys the plug-in, then releases the host and the library.
struct Instance {
  Instance(std::shared_ptr<Library> library, std::unique_ptr<Host> host, const clap_plugin* plugin,
           Extensions extensions)
      : library(std::move(library)),
        host(std::move(host)),
        plugin(plugin),
        extensions(extensions) {}
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  std::shared_ptr<Library> library;
  std::unique_ptr<Host> host;
  const clap_plugin* plugin;
  const Extensions extensions;

  /// Sequence number of the last main-thread change the processor handed to the
  /// plug-in. Stored with release by the processor, loaded with acquire by `idle`.
  std::atomic<std::uint64_t> acknowledged{0};
  /// Parameter ranges sorted by id: the main thread's own list, and the processor's
  /// copy, handed over whenever the main thread's list changes.
  std::vector<Range> ranges;
  Handover<std::vector<Range>> audio_ranges;
  /// An `Activation` value; acquire loads and release stores.
  std::atomic<std::uint8_t> activation{kInactive};
  /// 1 while a processor exists.
  std::atomic<std::uint8_t> processor_alive{0};
};

/// The ends of the two parameter queues the processor owns.
struct ProcessorEnds {
  std::shared_ptr<ParamQueue> from_main;
  std::shared_ptr<UiQueue> to_main;
};

/// The `Plugin` of a CLAP instance. Main thread only.
class ClapPlugin final : public Plugin {
 public:
  /// Opens the plug-in `info` names from the library at its path. Main thread.
  [[nodiscard]] static Result<std::unique_ptr<ClapPlugin>> open(const PluginInfo& info);

  ~ClapPlugin() override;

  const PluginInfo& info() const override { return info_; }
  std::vector<ParamInfo> params() override;
  double value(std::uint32_t id) override;
  void set_value(std::uint32_t id, double value) override;
  std::string format_value(std::uint32_t id, double value) override;
  std::optional<double> parse_value(std::uint32_t id, std::string_view text) override;
  std::uint32_t latency() override { return latency_; }
  Result<std::vector<std::uint8_t>> save_state() override;
  Result<void> load_state(std::span<const std::uint8_t> bytes) override;
  bool has_editor() override;
  bool editor_available(WindowHost& windows) override;
  Result<void> open_editor(WindowHost& windows) override;
  void close_editor(WindowHost& windows) override;
  bool editor_open() override { return editor_ != Editor::None; }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> editor_resized(
      std::uint32_t width, std::uint32_t height) override;
  std::vector<Notice> idle(WindowHost& windows) override;
  Result<std::unique_ptr<Processor>> processor(double sample_rate,
                                               std::uint32_t max_frames) override;

  /// The shared record, for tests.
  [[nodiscard]] const std::shared_ptr<Instance>& instance() const { return instance_; }

 private:
  enum class Editor : std::uint8_t { Floating = 0, Embedded = 1, None = 2 };
  struct Pending {
    std::uint64_t sequence;
    clap_id id;
    double value;
  };

  ClapPlugin(PluginInfo info, std::shared_ptr<Instance> instance);

  [[nodiscard]] std::optional<Range> range(clap_id id);
  [[nodiscard]] std::optional<double> newest_pending(clap_id id) const;
  void flush(std::span<const clap_event_param_value> events);
  void append_notice(const UiParam& change);
  void refresh_latency();
  void handle_restart();
  void service_editor(std::uint32_t flags, WindowHost& windows);
  void service_timers_and_descriptors();
  void deactivate();
  [[nodiscard]] const clap_plugin* plugin() const { return instance_->plugin; }
  [[nodiscard]] const Extensions& ext() const { return instance_->extensions; }

  PluginInfo info_;
  std::shared_ptr<Instance> instance_;
  std::optional<Setup> setup_;
  std::vector<Pending> pending_values_;
  std::vector<Notice> notices_;
  Editor editor_ = Editor::None;
  std::uint32_t editor_window_ = 0;
  std::shared_ptr<ParamQueue> to_audio_;
  std::shared_ptr<UiQueue> from_audio_;
  std::optional<ProcessorEnds> processor_ends_;
  std::uint64_t next_sequence_ = 0;
  std::uint32_t latency_ = 0;
  bool restart_pending_ = false;
};

}  // namespace orvane::clap
