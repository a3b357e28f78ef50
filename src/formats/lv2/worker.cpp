/*
 * Implements the message rings and the LV2 worker declared in worker.h. A plug-in's schedule call
 * either runs `work` at once under `work_mutex_` or, when made inside that worker's `run`, pushes
 * the request onto `requests_` and bumps `wake_`. The worker thread drains `requests_` and calls
 * `work` for each, and `work` answers through `respond` into `responses_`. The audio thread
 * empties `responses_` in `deliver_responses` before a `run`, and brackets the `run` with
 * `begin_run` and `end_run` so schedules made inside it can be told apart.
 */
#include "formats/lv2/worker.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "platform/realtime.h"

namespace orvane::lv2 {

// ---- MessageRing ---------------------------------------------------------------

MessageRing::MessageRing(std::size_t capacity)
    : capacity_(capacity), bytes_(std::make_unique<std::uint8_t[]>(capacity)) {
  // Anything smaller could not hold even a one-byte message after its length prefix, so
  // `max_message` would be zero or would wrap around.
  assert(capacity > kLengthBytes && "a ring needs room for a length and a byte");
}

// Writes across the end of the buffer in two pieces; with capacity 16, at 14 and size 4, bytes go
// to 14..15 and then 0..1. When nothing wraps, the second copy moves zero bytes.
void MessageRing::copy_in(std::size_t at, const std::uint8_t* from, std::size_t size) {
  const std::size_t first = std::min(size, capacity_ - at);
  std::memcpy(bytes_.get() + at, from, first);
  std::memcpy(bytes_.get(), from + first, size - first);
}

void MessageRing::copy_out(std::size_t at, std::uint8_t* to, std::size_t size) const {
  const std::size_t first = std::min(size, capacity_ - at);
  std::memcpy(to, bytes_.get() + at, first);
  std::memcpy(to + first, bytes_.get(), size - first);
}

// Free space is capacity minus the bytes between the two positions; with the default 64 KiB ring,
// a 100-byte message needs 104 bytes. The length is stored in native byte order, since both ends
// run in this process.
bool MessageRing::try_push(std::span<const std::uint8_t> message) {
  if (message.size() > max_message()) return false;
  const std::uint64_t write = write_.load(std::memory_order_relaxed);
  const std::uint64_t read = read_.load(std::memory_order_acquire);  // pairs with try_pop's store
  const std::size_t need = kLengthBytes + message.size();
  if (capacity_ - static_cast<std::size_t>(write - read) < need) return false;
  const auto length = static_cast<std::uint32_t>(message.size());
  std::uint8_t length_bytes[kLengthBytes];
  std::memcpy(length_bytes, &length, kLengthBytes);
  copy_in(static_cast<std::size_t>(write % capacity_), length_bytes, kLengthBytes);
  if (!message.empty()) {
    copy_in(static_cast<std::size_t>((write + kLengthBytes) % capacity_), message.data(),
            message.size());
  }
  // Publishing the new write position last makes the length and bytes visible to the consumer
  // before it can see the message.
  write_.store(write + need, std::memory_order_release);  // pairs with try_pop's acquire
  return true;
}

bool MessageRing::try_pop(std::span<std::uint8_t> out, std::uint32_t& size) {
  const std::uint64_t read = read_.load(std::memory_order_relaxed);
  const std::uint64_t write = write_.load(std::memory_order_acquire);  // pairs with try_push
  if (read == write) return false;
  std::uint8_t length_bytes[kLengthBytes];
  copy_out(static_cast<std::size_t>(read % capacity_), length_bytes, kLengthBytes);
  std::memcpy(&size, length_bytes, kLengthBytes);
  // Holds because every message is at most `max_message()` bytes, and both Worker buffers are a
  // full ring in size.
  assert(size <= out.size() && "the buffer holds the largest message");
  if (size > 0)
    copy_out(static_cast<std::size_t>((read + kLengthBytes) % capacity_), out.data(), size);
  // Freeing the space only after the copy keeps the producer from overwriting bytes that are still
  // being read.
  read_.store(read + kLengthBytes + size, std::memory_order_release);  // pairs with try_push
  return true;
}

// ---- Worker --------------------------------------------------------------------

namespace {

// The worker whose plug-in's `run` (or `work_response`) this thread is inside, so a
// schedule can tell a real-time request from one made elsewhere.
thread_local const Worker* RUNNING = nullptr;

}  // namespace

Worker::Worker()
    : work_buffer_(std::make_unique<std::uint8_t[]>(kRingBytes)),
      response_buffer_(std::make_unique<std::uint8_t[]>(kRingBytes)) {}

Worker::~Worker() {
  stop();
}

void Worker::stop() {
  // Makes a second call, or a call on a worker that was never attached, a no-op.
  if (!thread_.joinable()) return;
  stop_.store(true, std::memory_order_release);
  // Bumping `wake_` before notifying lets a thread that has not reached its wait yet see a changed
  // count and return at once.
  wake_.fetch_add(1, std::memory_order_release);
  wake_.notify_one();
  thread_.join();
}

void Worker::attach(LV2_Handle instance, const LV2_Worker_Interface* interface) {
  {
    std::lock_guard lock(work_mutex_);
    instance_ = instance;
    // A worker interface without `work` is treated as none, so later schedules fail instead of
    // calling through null.
    interface_ = interface != nullptr && interface->work != nullptr ? interface : nullptr;
  }
  if (interface_ != nullptr && !thread_.joinable())
    thread_ = std::thread([this] { thread_main(); });
}

void Worker::thread_main() {
  platform::set_thread_name(pthread_self(), "orvane-lv2-work");
  while (true) {
    // Read before draining: a request pushed after the drain also bumps the count,
    // so the wait below returns at once instead of sleeping on it.
    const std::uint32_t seen = wake_.load(std::memory_order_acquire);
    std::uint32_t size = 0;
    // The mutex is held per request, not across the drain, so a schedule from outside `run` can
    // run its `work` between two queued requests.
    while (requests_.try_pop({work_buffer_.get(), kRingBytes}, size)) {
      std::lock_guard lock(work_mutex_);
      run_work(size, work_buffer_.get());
    }
    // Stop is checked only after a drain, so requests already in the ring when `stop` was called
    // are run before the thread returns.
    if (stop_.load(std::memory_order_acquire)) return;
    wake_.wait(seen, std::memory_order_acquire);
  }
}

void Worker::run_work(std::uint32_t size, const void* data) {
  // Under work_mutex_: the responses ring has one producer at a time.
  (void)interface_->work(instance_, &Worker::respond, this, size, size > 0 ? data : nullptr);
}

LV2_Worker_Status Worker::schedule(std::uint32_t size, const void* data) noexcept {
  // A non-null pointer is required only when there are bytes to read; a zero-size request may pass
  // null.
  if (size > 0 && data == nullptr) return LV2_WORKER_ERR_UNKNOWN;
  // Anything other than this worker's own `run` on this thread counts as non-real-time, including
  // another worker's `run`, so `work` runs at once and blocks while the worker thread is inside a
  // `work` call.
  if (RUNNING != this) {
    std::lock_guard lock(work_mutex_);
    if (interface_ == nullptr) return LV2_WORKER_ERR_UNKNOWN;
    run_work(size, data);
    return LV2_WORKER_SUCCESS;
  }
  if (interface_ == nullptr) return LV2_WORKER_ERR_UNKNOWN;
  if (!requests_.try_push({static_cast<const std::uint8_t*>(data), size})) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return LV2_WORKER_ERR_NO_SPACE;
  }
  wake_.fetch_add(1, std::memory_order_release);  // pairs with the thread's acquire load
  wake_.notify_one();
  return LV2_WORKER_SUCCESS;
}

// The respond callback that `run_work` hands to the plug-in's `work`, with this Worker as the
// handle. It runs on whichever thread is calling `work`.
LV2_Worker_Status Worker::respond(LV2_Worker_Respond_Handle handle, std::uint32_t size,
                                  const void* data) noexcept {
  auto* self = static_cast<Worker*>(handle);
  if (self == nullptr || (size > 0 && data == nullptr)) return LV2_WORKER_ERR_UNKNOWN;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  return self->responses_.try_push({bytes, size}) ? LV2_WORKER_SUCCESS : LV2_WORKER_ERR_NO_SPACE;
}

void Worker::begin_run() {
  RUNNING = this;
}

void Worker::deliver_responses() {
  // Without `work_response`, responses are left in the ring.
  if (interface_ == nullptr || interface_->work_response == nullptr) return;
  std::uint32_t size = 0;
  while (responses_.try_pop({response_buffer_.get(), kRingBytes}, size)) {
    (void)interface_->work_response(instance_, size, size > 0 ? response_buffer_.get() : nullptr);
  }
}

void Worker::end_run() {
  // `end_run` is called before `RUNNING` is cleared, so a schedule made from inside `end_run`
  // still goes to the ring.
  if (interface_ != nullptr && interface_->end_run != nullptr) (void)interface_->end_run(instance_);
  RUNNING = nullptr;
}

}  // namespace orvane::lv2
