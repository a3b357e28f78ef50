#pragma once
// The host object each CLAP instance talks back to. Every callback only records: a
// bit in an atomic flag word, the requested editor size, or an entry in the timer and
// descriptor lists. The adapter's `idle` acts on them on the main thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "formats/clap/abi.h"

namespace orvane::clap {

/// The process's own identifier of the calling thread, assigned on first use (never 0).
/// Any thread; lock-free.
[[nodiscard]] std::uint64_t current_thread_id();

/// Pending request bits of `Host::take_flags`.
enum HostFlag : std::uint32_t {
  kRestart = 0x1,
  kCallback = 0x2,
  kParamsFlush = 0x4,
  kStateDirty = 0x8,
  kLatencyChanged = 0x10,
  kParamsRescan = 0x20,
  kGuiResize = 0x40,
  kGuiShow = 0x80,
  kGuiHide = 0x100,
  kGuiClosed = 0x200,
  kGuiDestroyed = 0x400,
  kGuiHintsChanged = 0x800,
};

class Host {
 public:
  using Clock = std::chrono::steady_clock;

  struct Timer {
    Clock::duration period;
    Clock::time_point due;
    clap_id id;
  };
  struct Descriptor {
    int fd;
    std::uint32_t flags;
  };

  /// `main_thread` is the `current_thread_id()` of the thread that opens the instance.
  explicit Host(std::uint64_t main_thread);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  /// The structure handed to the plug-in; it points back at this object, which must
  /// not move while the plug-in lives.
  [[nodiscard]] const clap_host* clap() const { return &host_; }

  /// Main thread. Takes and clears the pending request bits.
  [[nodiscard]] std::uint32_t take_flags() { return flags_.exchange(0, std::memory_order_acq_rel); }
  /// The last size asked for by `request_resize`: width high, height low 32 bits.
  [[nodiscard]] std::uint64_t requested_size() const {
    return requested_size_.load(std::memory_order_acquire);
  }
  /// The thread that opened the instance.
  [[nodiscard]] std::uint64_t main_thread() const { return main_thread_; }
  /// Audio thread; lock-free. Records the thread that runs the processor.
  void set_audio_thread(std::uint64_t id) { audio_thread_.store(id, std::memory_order_relaxed); }

  /// Main thread. Ids of the timers due at `now`, each rescheduled one period later.
  [[nodiscard]] std::vector<clap_id> take_due_timers(Clock::time_point now);
  /// Main thread. A copy of the registered descriptors.
  [[nodiscard]] std::vector<Descriptor> descriptors();
  /// Any thread. Copies of the lists, for tests and diagnostics.
  [[nodiscard]] std::vector<Timer> timers();

  /// Any thread; lock-free. Sets request bits as a callback would.
  void raise(std::uint32_t bits) { flags_.fetch_or(bits, std::memory_order_acq_rel); }

 private:
  static Host* from(const clap_host* host);

  // clap_host
  static const void* get_extension(const clap_host* host, const char* id) noexcept;
  static void request_restart(const clap_host* host) noexcept;
  static void request_process(const clap_host* host) noexcept;
  static void request_callback(const clap_host* host) noexcept;
  // clap.gui
  static void gui_resize_hints_changed(const clap_host* host) noexcept;
  static bool gui_request_resize(const clap_host* host, std::uint32_t width,
                                 std::uint32_t height) noexcept;
  static bool gui_request_show(const clap_host* host) noexcept;
  static bool gui_request_hide(const clap_host* host) noexcept;
  static void gui_closed(const clap_host* host, bool was_destroyed) noexcept;
  // clap.log
  static void log(const clap_host* host, std::int32_t severity, const char* message) noexcept;
  // clap.state
  static void state_mark_dirty(const clap_host* host) noexcept;
  // clap.params
  static void params_rescan(const clap_host* host, std::uint32_t flags) noexcept;
  static void params_clear(const clap_host* host, clap_id id, std::uint32_t flags) noexcept;
  static void params_request_flush(const clap_host* host) noexcept;
  // clap.latency
  static void latency_changed(const clap_host* host) noexcept;
  // clap.note-ports
  static std::uint32_t note_ports_supported_dialects(const clap_host* host) noexcept;
  static void note_ports_rescan(const clap_host* host, std::uint32_t flags) noexcept;
  // clap.audio-ports
  static bool audio_ports_is_rescan_flag_supported(const clap_host* host,
                                                   std::uint32_t flag) noexcept;
  static void audio_ports_rescan(const clap_host* host, std::uint32_t flags) noexcept;
  // clap.thread-check
  static bool is_main_thread(const clap_host* host) noexcept;
  static bool is_audio_thread(const clap_host* host) noexcept;
  // clap.timer-support
  static bool register_timer(const clap_host* host, std::uint32_t period_ms,
                             clap_id* timer_id) noexcept;
  static bool unregister_timer(const clap_host* host, clap_id timer_id) noexcept;
  // clap.posix-fd-support
  static bool register_fd(const clap_host* host, int fd, std::uint32_t flags) noexcept;
  static bool modify_fd(const clap_host* host, int fd, std::uint32_t flags) noexcept;
  static bool unregister_fd(const clap_host* host, int fd) noexcept;

  static const clap_host_gui kGui;
  static const clap_host_log kLog;
  static const clap_host_state kState;
  static const clap_host_params kParams;
  static const clap_host_latency kLatency;
  static const clap_host_note_ports kNotePorts;
  static const clap_host_audio_ports kAudioPorts;
  static const clap_host_thread_check kThreadCheck;
  static const clap_host_timer_support kTimerSupport;
  static const clap_host_posix_fd_support kPosixFdSupport;

  clap_host host_;
  const std::uint64_t main_thread_;
  std::atomic<std::uint64_t> audio_thread_{0};
  std::atomic<std::uint64_t> requested_size_{0};
  std::atomic<std::uint32_t> flags_{0};

  std::mutex mutex_;  // guards the three fields below; held only for list edits
  clap_id next_timer_ = 0;
  std::vector<Timer> timers_;
  std::vector<Descriptor> descriptors_;
};

}  // namespace orvane::clap
