#pragma once
// The audio worker pool: real-time threads that take instance numbers from the
// dispatch queue, run that instance's `Processor` on its block region and signal the
// completion to Orvane, by shared-address wake-ups or one-byte socket messages.

#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "wire/address_wait.h"
#include "wire/audio_check.h"
#include "wire/shm.h"
#include "wire/error.h"
#include "wire/plugin.h"
#include "platform/realtime.h"

namespace orvane::bridge {

/// What an installed slot holds. Owned by whoever moved the slot's state to busy.
struct Audio {
  std::vector<Event> events;       // `max_events` entries, reused for every block
  std::vector<Event> out_storage;  // `max_events` entries behind `out_events`
  EventList out_events;
  std::unique_ptr<Processor> processor;
  Shm region;
};

class Pool {
 public:
  /// Slot states.
  static constexpr std::uint32_t kEmpty = 0;
  static constexpr std::uint32_t kIdle = 1;
  static constexpr std::uint32_t kBusy = 2;
  /// The main thread holds the slot for a moment (install, removal): a worker that
  /// meets it waits, since the main thread runs no plug-in code while it holds it.
  static constexpr std::uint32_t kHeldByMain = 3;
  /// How long removal waits for a queued or running block.
  static constexpr std::int64_t kRemoveDeadlineMs = 500;

  /// How long a worker that has just finished a block looks at the dispatch queue
  /// before it counts itself as a sleeper, by default: in a chain of plug-ins the next
  /// block follows within microseconds, and a worker that takes it without sleeping
  /// spares both sides a wake-up (a message each way in socket mode, a futex wake-up in
  /// native mode). Chosen with bench/chain_bench: longer spins cost helper CPU without
  /// making a hop cheaper.
  static constexpr std::chrono::microseconds kDefaultSocketSpin{20};
  static constexpr std::chrono::microseconds kDefaultNativeSpin{5};
  /// The environment variable that overrides both defaults, in microseconds (0: sleep
  /// at once).
  static constexpr const char* kSpinVariable = "ORVANE_PLUGIN_HOST_WORKER_SPIN_US";

  /// The spin of a pool in the given mode: the environment variable when it holds a
  /// number, else the mode's default. Main thread.
  [[nodiscard]] static std::chrono::nanoseconds worker_spin(bool native_waits);

  /// Takes over a validated dispatch mapping (`open_dispatch`) and the audio socket
  /// (closed on every failure), sets the socket's time-outs (receive: none, send:
  /// 50 ms) and starts the workers: `workers` of them, or when 0 the online
  /// processors clamped to 2..8, spinning `spin` after each block (absent: `worker_spin`).
  /// Main thread.
  [[nodiscard]] static Result<std::shared_ptr<Pool>> start(
      Mapping dispatch, int audio_socket, unsigned workers = 0,
      std::optional<std::chrono::nanoseconds> spin = std::nullopt);

  /// Installs `processor` with its block region into slot `instance` (1..4096). Its
  /// event lists hold the smaller of `max_events` and the region's `events_cap`. On
  /// failure the processor is destroyed and the region unmapped. Main thread.
  [[nodiscard]] Result<void> install(std::uint32_t instance, Shm region,
                                     std::unique_ptr<Processor> processor,
                                     std::uint32_t max_events);

  /// Takes the processor out of slot `instance` and destroys it with its region once
  /// no block of it is queued or running; gives up after 500 ms. An empty slot is
  /// success. Main thread; yields between attempts.
  [[nodiscard]] Result<void> remove(std::uint32_t instance);

  /// Ends and joins the workers: the socket is shut down and sleeping workers woken;
  /// a worker that meets a failure while stopping exits quietly instead of ending the
  /// process. For tests, tools and a failed start. Main thread.
  void stop();

  [[nodiscard]] unsigned worker_count() const { return static_cast<unsigned>(threads_.size()); }
  [[nodiscard]] bool native_waits() const { return native_; }
  [[nodiscard]] std::chrono::nanoseconds spin() const { return std::chrono::nanoseconds(spin_ns_); }
  [[nodiscard]] std::uint32_t slot_state(std::uint32_t instance) const;

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

 private:
  struct alignas(64) Slot {
    std::atomic<std::uint32_t> state{kEmpty};
    // Queue entries a worker found the slot busy with, owed a run by whoever lets the
    // slot go (see `run_owed`).
    std::atomic<std::uint32_t> owed{0};
    std::optional<Audio> audio;
  };
  enum class Step { Continue, Stop };
  struct WorkerStart;

  Pool(Mapping dispatch, int audio_socket);
  static void* worker_entry(void* start);
  void worker_loop();
  Step take(std::optional<std::uint32_t>& instance, int wake_poll, bool after_block);
  Step receive_wake_byte(int wake_poll);
  Step run(std::uint32_t instance, const platform::FloatControl& float_control);
  Step run_block(Slot& slot, std::uint32_t instance, const platform::FloatControl& float_control);
  Step run_owed(Slot& slot, std::uint32_t instance, const platform::FloatControl& float_control);
  void process(Audio& audio, BlockHeader& header);
  Step notify(std::uint32_t instance, std::uint32_t waiter);
  Step fatal(const char* reason);
  void enter_plugin() const {
    if (check_enter_ != nullptr) check_enter_();
  }
  void leave_plugin() const {
    if (check_leave_ != nullptr) check_leave_();
  }

  Mapping dispatch_;
  DispatchLayout& layout_;
  int socket_;
  int stop_event_ = -1;  // socket mode: written by `stop` to wake every worker
  bool native_;
  std::int64_t spin_ns_ = 0;
  const address_wait::Api* api_;
  std::unique_ptr<std::array<Slot, kInstanceSlots>> slots_;
  std::vector<pthread_t> threads_;
  std::atomic<bool> stopping_{false};
  // The audio check library's hooks around each processor call; null unless the check
  // mode is on (see audio_check.h), so a normal block pays one untaken branch each.
  AudioCheckHook check_enter_ = nullptr;
  AudioCheckHook check_leave_ = nullptr;
};

}  // namespace orvane::bridge
