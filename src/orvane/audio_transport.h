#pragma once
// The application side of the audio transport: Orvane (or any audio application)
// creates the dispatch mapping and one block region per instance, fills a block,
// queues the instance, wakes a helper worker and waits for the completion, by
// shared-address waits or by one-byte messages on the audio connection.
//
// Typical use, per audio cycle:
//   region.set_frames(64); fill region.channel(...) and the input events;
//   region.begin(kCommandProcess, /*wake_me=*/true);
//   dispatch.submit(instance);
//   dispatch.wait(region, instance, deadline);
//   read region.channel(BlockChannel::OutLeft), region.output_events(), region.status().

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "wire/shm.h"
#include "wire/error.h"

namespace orvane::app {

using bridge::BlockChannel;
using bridge::EventRecord;
using Clock = std::chrono::steady_clock;

/// How helper workers sleep and how completions come back.
enum class WaitMode : std::uint8_t {
  Native,  // address waits on words of the dispatch mapping
  Socket,  // one-byte messages on the audio connection
};

/// A fresh unique path for a shared-memory file:
/// /dev/shm/orvane-<pid>-<random>-<n>-<purpose>.
[[nodiscard]] std::string unique_shm_path(std::string_view purpose);

/// Event records, written by the application into a block's input array.
[[nodiscard]] EventRecord note_on_record(std::uint32_t time, std::uint8_t channel, std::uint8_t key,
                                         double velocity);
[[nodiscard]] EventRecord note_off_record(std::uint32_t time, std::uint8_t channel,
                                          std::uint8_t key, double velocity);
[[nodiscard]] EventRecord midi_record(std::uint32_t time, std::uint8_t status, std::uint8_t d1,
                                      std::uint8_t d2);
[[nodiscard]] EventRecord param_record(std::uint32_t time, std::uint32_t id, double value);
/// `type`: 0 tuning, 1 brightness, 2 pressure.
[[nodiscard]] EventRecord expression_record(std::uint32_t time, std::uint8_t channel,
                                            std::uint8_t key, std::uint8_t type, double value);

/// The musical position of one block.
struct BlockTransport {
  bool playing = false;
  bool recording = false;
  bool looping = false;
  std::uint16_t numerator = 4;
  std::uint16_t denominator = 4;
  double tempo = 120.0;
  double position = 0.0;
  double loop_start = 0.0;
  double loop_end = 0.0;
};

/// One instance's block region, created by this process and removed (unlinked and
/// unmapped) on destruction. The block fields may be changed only while no request
/// of it is outstanding; one thread at a time.
///
/// Its name is needed only until the helper has mapped it: `unlink_name` then removes
/// it, so a process that is killed leaves no file behind. A new helper still reaches
/// the same memory through `helper_path`.
class BlockRegion {
 public:
  /// Creates the file (it must not exist) with room for `frames_cap` samples per
  /// channel and `events_cap` events each way. Main thread.
  [[nodiscard]] static Result<BlockRegion> create(std::string path, std::uint32_t frames_cap,
                                                  std::uint32_t events_cap);
  BlockRegion(BlockRegion&&) noexcept;
  BlockRegion& operator=(BlockRegion&&) noexcept;
  ~BlockRegion();

  /// The name the file was created with.
  [[nodiscard]] const std::string& path() const { return path_; }
  /// Removes the file's name; the memory stays mapped here and in the helper. Call it
  /// once the helper has answered the request that named the file. Main thread.
  void unlink_name();
  /// The path a helper maps the region by: its name while it has one, then this
  /// process's descriptor of the file (/proc/<pid>/fd/<n>), which opens the same
  /// memory without a name.
  [[nodiscard]] std::string helper_path() const;
  [[nodiscard]] std::uint32_t frames_cap() const { return frames_cap_; }
  [[nodiscard]] std::uint32_t events_cap() const { return events_cap_; }
  [[nodiscard]] bridge::BlockHeader& header() const {
    return *reinterpret_cast<bridge::BlockHeader*>(mapping_.address());
  }

  /// A channel buffer of `frames_cap` samples.
  [[nodiscard]] std::span<float> channel(BlockChannel channel) const;
  /// Samples in the next block, at most `frames_cap` are processed.
  void set_frames(std::uint32_t frames);
  /// Which input buffers hold input in the next block.
  void set_inputs(bool main, bool aux);
  void set_transport(const BlockTransport& transport);
  /// Copies at most `events_cap` records into the input array and sets their count;
  /// returns how many were taken.
  std::uint32_t set_input_events(std::span<const EventRecord> records);
  /// The whole input array, for writing records in place; then `set_input_count`.
  [[nodiscard]] std::span<EventRecord> input_events() const;
  void set_input_count(std::uint32_t count);

  /// Publishes a new request (`kCommandProcess` or `kCommandReset`): the command,
  /// whether this process wants to be woken, then the next request number with
  /// release ordering. Queue the instance afterwards. Returns the request number.
  std::uint32_t begin(std::uint32_t command, bool wake_me);
  /// The current request has completed (acquire). Any thread.
  [[nodiscard]] bool done() const;
  /// Asks to be woken for the current request after all (`begin` without `wake_me`):
  /// sets `waiter`, then a full fence, so either the worker sees it or `done` sees the
  /// completion. Any thread.
  void request_wake() const;
  /// The helper that had the current request is gone: marks the request completed so
  /// the region can carry the next one. Main thread, while no helper holds the region.
  void abandon_request();
  /// The last request number handed out.
  [[nodiscard]] std::uint32_t request() const { return request_; }
  /// Results of the last completed request.
  [[nodiscard]] std::uint32_t status() const;
  [[nodiscard]] std::span<const EventRecord> output_events() const;

 private:
  BlockRegion() = default;
  bridge::Mapping mapping_;
  std::string path_;
  bool named_ = false;  // `path_` names the file
  int fd_ = -1;         // kept for `helper_path`
  std::uint32_t frames_cap_ = 0;
  std::uint32_t events_cap_ = 0;
  std::uint32_t request_ = 0;
};

/// One block to wait for: a region and the instance number it is installed under.
struct Pending {
  const BlockRegion* region;
  std::uint32_t instance;
};

/// The dispatch mapping, created by this process and removed on destruction, with
/// the application's ends of both queues and of the wake protocol.
class Dispatch {
 public:
  /// Creates the 786,752-byte file (it must not exist) with empty queues. Main thread.
  [[nodiscard]] static Result<Dispatch> create(std::string path, WaitMode mode);
  Dispatch(Dispatch&&) noexcept;
  Dispatch& operator=(Dispatch&&) noexcept;
  ~Dispatch();

  [[nodiscard]] const std::string& path() const { return path_; }
  /// Removes the file's name once the helper has answered the initialize request that
  /// named it (see BlockRegion::unlink_name). Main thread.
  void unlink_name();
  [[nodiscard]] WaitMode mode() const { return mode_; }
  [[nodiscard]] bridge::DispatchLayout& layout() const { return bridge::dispatch_layout(mapping_); }

  /// Takes this process's end of the audio connection (after the helper's hello);
  /// closed on destruction. Needed in socket mode. Main thread, before any audio.
  void attach_audio_socket(int fd);
  [[nodiscard]] int audio_socket() const { return socket_; }

  /// Puts an instance number on the dispatch queue; false when the queue is full.
  /// Any thread; lock-free, no allocation.
  [[nodiscard]] bool queue(std::uint32_t instance);
  /// Wakes up to `count` sleeping workers for work queued before: native, a change
  /// of `work_wake` and a wake-up; socket, one byte per sleeper not yet sent one.
  /// Any thread; no allocation.
  [[nodiscard]] Result<void> wake(std::uint32_t count = 1);
  /// `queue` and `wake` for one instance; fails when the queue is full. Right after
  /// `wait` caught a completion awake, the worker that finished it is most likely
  /// still looking at the queue (its own spin): for up to the hand-off time from that
  /// moment, `submit` watches whether a worker takes the block and sends no wake-up
  /// when one does. A wake-up would only rouse another, sleeping worker for nothing.
  [[nodiscard]] Result<void> submit(std::uint32_t instance);

  /// Waits until every block in `pending` has completed its current request, or
  /// fails with a time-out at `deadline`. First it looks at the blocks for up to the
  /// spin time; then it asks to be woken for each block (`request_wake`) and sleeps,
  /// so requests may be started without `wake_me`, which spares the helper its wake-up
  /// when the block completes during the spin. Socket mode: several threads may wait
  /// at once; one whose completion byte another waiter took sees its block done within
  /// 2 ms. No allocation unless it fails.
  [[nodiscard]] Result<void> wait(std::span<const Pending> pending, Clock::time_point deadline);
  [[nodiscard]] Result<void> wait(const BlockRegion& region, std::uint32_t instance,
                                  Clock::time_point deadline);

  /// How long `wait` looks at its blocks before it sleeps; 0 (the default) sleeps at
  /// once. Set it before any audio.
  void set_spin(std::chrono::nanoseconds spin) { spin_ns_ = spin.count(); }
  [[nodiscard]] std::chrono::nanoseconds spin() const { return std::chrono::nanoseconds(spin_ns_); }
  /// How long after a completion caught awake `submit` watches its block being taken
  /// before it wakes a worker; 0 (the default) wakes at once. At most the helper's
  /// worker spin pays: after that no worker is looking. Set it before any audio.
  void set_handoff(std::chrono::nanoseconds handoff) { handoff_ns_ = handoff.count(); }
  [[nodiscard]] std::chrono::nanoseconds handoff() const {
    return std::chrono::nanoseconds(handoff_ns_);
  }

  /// The helper is gone: every `wait` in progress or to come fails at once with
  /// "the helper has stopped". Any thread, once; the mapping stays valid.
  void abandon();
  [[nodiscard]] bool abandoned() const;

  /// Socket mode: waits until a completion byte arrives or `deadline` passes, then
  /// takes every instance out of the completion queue (clearing its `queued` flag).
  /// Returns how many were taken; `on_instance` sees each. One thread at a time.
  template <class F>
  [[nodiscard]] Result<std::uint32_t> collect(Clock::time_point deadline, F&& on_instance);

 private:
  Dispatch() = default;
  [[nodiscard]] Result<bool> receive_completion_byte(Clock::time_point deadline);
  [[nodiscard]] std::uint32_t drain_completions(void (*fn)(void*, std::uint32_t), void* context);

  struct Positions;  // the application's queue positions, one cache line each
  bridge::Mapping mapping_;
  std::string path_;
  bool named_ = false;  // `path_` names the file
  WaitMode mode_ = WaitMode::Native;
  std::int64_t spin_ns_ = 0;
  std::int64_t handoff_ns_ = 0;
  // When `wait` last saw a block complete while it looked (steady clock, ns).
  std::atomic<std::int64_t> caught_ns_{0};
  int socket_ = -1;
  std::unique_ptr<Positions> positions_;
};

template <class F>
Result<std::uint32_t> Dispatch::collect(Clock::time_point deadline, F&& on_instance) {
  const bool arrived = ORVANE_TRY(receive_completion_byte(deadline));
  if (!arrived) return 0u;
  return drain_completions(
      [](void* context, std::uint32_t instance) {
        (*static_cast<std::remove_reference_t<F>*>(context))(instance);
      },
      &on_instance);
}

}  // namespace orvane::app
