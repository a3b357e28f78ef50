#pragma once
// The LV2 worker: `work:schedule` requests from a plug-in's `run` go to a thread of
// their own, and the worker's responses come back to the audio thread before the
// plug-in's next `run`. Both directions are bounded lock-free rings of whole messages
// sized when the worker is made, so a plug-in that schedules faster than its worker
// drains gets failures, never more memory, and the audio thread never allocates.

#include <lv2/core/lv2.h>
#include <lv2/worker/worker.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "formats/lv2/features.h"

namespace orvane::lv2 {

/// A bounded single-producer single-consumer ring of variable-size messages. Each
/// message is a 32-bit length and its bytes; a message is taken whole or not at all.
class MessageRing {
 public:
  /// Room for `capacity` bytes of messages and their lengths. Any thread, before use.
  explicit MessageRing(std::size_t capacity);
  MessageRing(const MessageRing&) = delete;
  MessageRing& operator=(const MessageRing&) = delete;

  /// Producer thread; wait-free, no allocation. False when the message does not fit.
  [[nodiscard]] bool try_push(std::span<const std::uint8_t> message);
  /// Consumer thread; wait-free, no allocation. Copies the oldest message into `out`
  /// and answers its size; none when the ring is empty. A message longer than `out`
  /// cannot be pushed (`max_message`), so it always fits.
  [[nodiscard]] bool try_pop(std::span<std::uint8_t> out, std::uint32_t& size);
  /// The largest message that can ever be pushed.
  [[nodiscard]] std::size_t max_message() const { return capacity_ - kLengthBytes; }

 private:
  static constexpr std::size_t kLengthBytes = sizeof(std::uint32_t);
  static constexpr std::size_t kCacheLine = 64;

  void copy_in(std::size_t at, const std::uint8_t* from, std::size_t size);
  void copy_out(std::size_t at, std::uint8_t* to, std::size_t size) const;

  const std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> bytes_;
  // Positions grow without wrapping; a position's byte is at position % capacity.
  alignas(kCacheLine) std::atomic<std::uint64_t> write_{0};
  alignas(kCacheLine) std::atomic<std::uint64_t> read_{0};
};

/// One instance's worker: the `work:schedule` feature handed to the plug-in, the
/// thread that calls its `work`, and the delivery of responses on the audio thread.
class Worker final : public WorkScheduler {
 public:
  /// Bytes of each direction's ring.
  static constexpr std::size_t kRingBytes = 64 * 1024;

  /// Main thread. Every schedule is refused until `attach` names the plug-in.
  Worker();
  /// Main thread. Stops the thread (`stop`).
  ~Worker() override;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  /// The plug-in's `schedule_work`. From inside `run` (audio thread; no allocation,
  /// no locks) the request is queued for the worker thread, and refused with
  /// `LV2_WORKER_ERR_NO_SPACE` when the queue is full. From anywhere else (a state
  /// restore on the main thread) nothing real-time waits, so `work` runs at once.
  LV2_Worker_Status schedule(std::uint32_t size, const void* data) noexcept override;

  /// Main thread. The instance and its worker interface (null: every schedule fails),
  /// once the plug-in is instantiated; starts the thread.
  void attach(LV2_Handle instance, const LV2_Worker_Interface* interface);

  /// Main thread. Stops the thread after the `work` call in progress, if any; call it
  /// before the instance is freed. Requests still queued are dropped.
  void stop();

  /// Audio thread; no allocation, no locks. Marks the calling thread as inside the
  /// plug-in's `run` for this worker, so its schedules go to the ring.
  void begin_run();
  /// Audio thread; no allocation, no locks. Ends the `run`, calls `end_run`.
  void end_run();
  /// Audio thread; no allocation, no locks. Hands every response ready now to
  /// `work_response`, in order. Call before each `run`.
  void deliver_responses();

  /// Requests refused because the ring was full (tests and diagnostics).
  [[nodiscard]] std::uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  static LV2_Worker_Status respond(LV2_Worker_Respond_Handle handle, std::uint32_t size,
                                   const void* data) noexcept;
  void thread_main();
  void run_work(std::uint32_t size, const void* data);

  LV2_Handle instance_ = nullptr;
  const LV2_Worker_Interface* interface_ = nullptr;
  MessageRing requests_{kRingBytes};                 // audio thread -> worker thread
  MessageRing responses_{kRingBytes};                // worker (under work_mutex_) -> audio thread
  std::unique_ptr<std::uint8_t[]> work_buffer_;      // worker thread's copy of a request
  std::unique_ptr<std::uint8_t[]> response_buffer_;  // audio thread's copy of a response
  // One `work` call at a time: the thread's, or one made at once for a schedule from
  // outside `run` (the main thread while restoring a state, for instance). Recursive,
  // as a `work` may itself schedule.
  std::recursive_mutex work_mutex_;
  std::atomic<std::uint32_t> wake_{0};  // bumped after each request; the thread waits on it
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> refused_{0};
  std::thread thread_;
};

}  // namespace orvane::lv2
