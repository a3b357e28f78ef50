/*
 * Implements the application's side of the shared-memory audio transport: uniquely named files
 * under /dev/shm, per-instance block regions, and the dispatch mapping with its dispatch and
 * completion queues. A cycle publishes a request in a BlockRegion with `begin`, pushes the
 * instance with `submit`, and blocks in `wait` until the region's `completed` equals its
 * `request`. Waking uses either address waits on words in the dispatch mapping or one-byte
 * messages on the audio socket, fixed by WaitMode at creation. `abandon` reaches waiters on both
 * paths and turns every wait into a "stopped" error.
 */
#include "orvane/audio_transport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <utility>

#include "wire/address_wait.h"
#include "wire/text.h"

namespace orvane::app {

using bridge::shared_load;
using bridge::shared_store;

namespace {

// Shared by all threads; the atomic fetch_add gives every path made in this process a distinct
// number.
std::atomic<std::uint32_t> NEXT_PATH{0};

// Creates a new file of `size` bytes and maps it; the file is removed again when
// anything fails. Its descriptor goes to `kept` when given, else it is closed.
Result<bridge::Mapping> create_mapped_file(const std::string& path, std::uint64_t size,
                                           int* kept = nullptr) {
  // ftruncate takes an off_t, so larger sizes are rejected here instead of wrapping in the cast
  // below.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return fail("shared memory too large");
  }
  // O_EXCL makes creation fail when the path exists, so an existing file is never taken over; mode
  // 0600 limits access to this user.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::last_os().context("creating " + lossy_utf8(path)));
  // The value is assigned on both branches below before it is read.
  Result<bridge::Mapping> mapping = fail("unreachable");
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    mapping = fail(Error::last_os().context("sizing " + lossy_utf8(path)));
  } else {
    mapping = bridge::Mapping::map_descriptor(fd);
    if (!mapping) mapping = fail(std::move(mapping).error().context("mapping " + lossy_utf8(path)));
  }
  // The descriptor outlives this call only on success when `kept` is given; on failure it is
  // closed and the name removed, so nothing is left behind.
  if (mapping && kept != nullptr) {
    *kept = fd;
  } else {
    ::close(fd);
  }
  if (!mapping) ::unlink(path.c_str());
  return mapping;
}

std::int64_t nanoseconds_until(Clock::time_point deadline) {
  // Negative once the deadline has passed; callers treat zero or less as expired.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
}

Error timed_out() {
  return Error("timed out waiting for the audio block", ErrorKind::TimedOut);
}

// A processor hint for a spin-wait loop.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

bool valid_instance(std::uint32_t instance) {
  // Instance numbers are 1-based: instance n uses index n-1 of the per-slot arrays, and 0 is never
  // valid.
  return instance >= 1 && instance <= bridge::kInstanceSlots;
}

}  // namespace

std::string unique_shm_path(std::string_view purpose) {
  // A process id is reused, and a process that was killed leaves its files behind:
  // a random part keeps a new name from meeting an old file.
  static const std::uint64_t kProcessNonce = [] {
    std::uint64_t nonce = 0;
    // If getrandom fails or returns fewer bytes, the steady clock's tick count is used instead.
    if (::getrandom(&nonce, sizeof nonce, 0) != sizeof nonce) {
      nonce = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
    }
    return nonce;
  }();
  // 16 hex digits plus the terminator; %016llx zero-pads, so every name has the same nonce width.
  char nonce[17];
  std::snprintf(nonce, sizeof nonce, "%016llx", static_cast<unsigned long long>(kProcessNonce));
  // E.g. pid 4242, nonce 00000000000000ff, third call, purpose "block":
  // /dev/shm/orvane-4242-00000000000000ff-2-block, since the counter starts at 0.
  return "/dev/shm/orvane-" + std::to_string(getpid()) + "-" + nonce + "-" +
         std::to_string(NEXT_PATH.fetch_add(1)) + "-" + std::string(purpose);
}

// ---------------------------------------------------------------------------------
// Event records

EventRecord note_on_record(std::uint32_t time, std::uint8_t channel, std::uint8_t key,
                           double velocity) {
  // Each builder fills all eight fields by position; fields a record kind does not use stay 0.
  return EventRecord{time, bridge::kRecordNoteOn, channel, key, 0, 0, 0, velocity};
}
EventRecord note_off_record(std::uint32_t time, std::uint8_t channel, std::uint8_t key,
                            double velocity) {
  return EventRecord{time, bridge::kRecordNoteOff, channel, key, 0, 0, 0, velocity};
}
EventRecord midi_record(std::uint32_t time, std::uint8_t status, std::uint8_t d1, std::uint8_t d2) {
  return EventRecord{time, bridge::kRecordMidi, status, d1, d2, 0, 0, 0.0};
}
EventRecord param_record(std::uint32_t time, std::uint32_t id, double value) {
  // Parameter records carry the id in the 32-bit field and leave every byte field 0.
  return EventRecord{time, bridge::kRecordParamValue, 0, 0, 0, 0, id, value};
}
EventRecord expression_record(std::uint32_t time, std::uint8_t channel, std::uint8_t key,
                              std::uint8_t type, double value) {
  return EventRecord{time, bridge::kRecordExpression, channel, key, type, 0, 0, value};
}

// ---------------------------------------------------------------------------------
// BlockRegion

Result<BlockRegion> BlockRegion::create(std::string path, std::uint32_t frames_cap,
                                        std::uint32_t events_cap) {
  // The region is the header, then the audio channels of `frames_cap` samples each, then the input
  // and output event arrays; `block_region_size` gives the total.
  const std::uint64_t size = bridge::block_region_size(frames_cap, events_cap);
  BlockRegion region;
  // The descriptor goes into `fd_`, so `helper_path` can still reach the memory after
  // `unlink_name`.
  region.mapping_ = ORVANE_TRY(create_mapped_file(path, size, &region.fd_));
  region.path_ = std::move(path);
  region.named_ = true;
  region.frames_cap_ = frames_cap;
  region.events_cap_ = events_cap;
  // A newly sized file reads as zeros, so every header field not set here starts at 0, including
  // `request` and `completed`.
  bridge::BlockHeader& header = region.header();
  header.magic = bridge::kBlockMagic;
  header.version = bridge::kLayoutVersion;
  header.frames_cap = frames_cap;
  header.events_cap = events_cap;
  return region;
}

// The source gives up its name and descriptor (fd -1), so its destructor neither unlinks nor
// closes anything.
BlockRegion::BlockRegion(BlockRegion&& other) noexcept
    : mapping_(std::move(other.mapping_)),
      path_(std::exchange(other.path_, {})),
      named_(std::exchange(other.named_, false)),
      fd_(std::exchange(other.fd_, -1)),
      frames_cap_(other.frames_cap_),
      events_cap_(other.events_cap_),
      request_(other.request_) {}

BlockRegion& BlockRegion::operator=(BlockRegion&& other) noexcept {
  if (this != &other) {
    // The target's own file is released first, its name removed and its descriptor closed, before
    // it takes over the other's.
    unlink_name();
    if (fd_ >= 0) ::close(fd_);
    mapping_ = std::move(other.mapping_);
    path_ = std::exchange(other.path_, {});
    named_ = std::exchange(other.named_, false);
    fd_ = std::exchange(other.fd_, -1);
    frames_cap_ = other.frames_cap_;
    events_cap_ = other.events_cap_;
    request_ = other.request_;
  }
  return *this;
}

BlockRegion::~BlockRegion() {
  unlink_name();
  if (fd_ >= 0) ::close(fd_);
}

void BlockRegion::unlink_name() {
  // The exchange makes a second call, or the destructor after an explicit call, do nothing.
  if (std::exchange(named_, false)) ::unlink(path_.c_str());
}

std::string BlockRegion::helper_path() const {
  if (named_ || fd_ < 0) return path_;
  // E.g. pid 1200 holding the file as descriptor 7 gives /proc/1200/fd/7.
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
}

std::span<float> BlockRegion::channel(BlockChannel channel) const {
  auto* first = reinterpret_cast<float*>(mapping_.address() + sizeof(bridge::BlockHeader));
  // Channels follow the header back to back, `frames_cap` floats each; e.g. with frames_cap 64,
  // channel index 2 starts 128 floats after the header. The size_t product keeps the offset from
  // wrapping in 32 bits.
  return {first + std::size_t{frames_cap_} * static_cast<std::uint32_t>(channel), frames_cap_};
}

void BlockRegion::set_frames(std::uint32_t frames) {
  shared_store(header().frames, frames);
}

void BlockRegion::set_inputs(bool main, bool aux) {
  // E.g. main only gives kFlagMainInput, both give the two flags or'ed together, neither gives 0.
  const std::uint32_t flags =
      (main ? bridge::kFlagMainInput : 0u) | (aux ? bridge::kFlagAuxInput : 0u);
  shared_store(header().flags, flags);
}

void BlockRegion::set_transport(const BlockTransport& transport) {
  bridge::BlockHeader& h = header();
  // Each field is a separate store, not one atomic unit, which is why the block fields may change
  // only while no request is outstanding.
  shared_store(h.playing, std::uint32_t{transport.playing});
  shared_store(h.recording, std::uint32_t{transport.recording});
  shared_store(h.looping, std::uint32_t{transport.looping});
  shared_store(h.numerator, std::uint32_t{transport.numerator});
  shared_store(h.denominator, std::uint32_t{transport.denominator});
  shared_store(h.tempo, transport.tempo);
  shared_store(h.position, transport.position);
  shared_store(h.loop_start, transport.loop_start);
  shared_store(h.loop_end, transport.loop_end);
}

std::span<EventRecord> BlockRegion::input_events() const {
  // Input records start right after the last audio channel.
  const std::uint64_t offset = bridge::block_audio_end(frames_cap_);
  return {reinterpret_cast<EventRecord*>(mapping_.address() + offset), events_cap_};
}

void BlockRegion::set_input_count(std::uint32_t count) {
  // Counts above capacity are clamped, so the header never announces more than `events_cap`
  // records.
  shared_store(header().in_events, std::min(count, events_cap_));
}

std::uint32_t BlockRegion::set_input_events(std::span<const EventRecord> records) {
  // Extra records are dropped, not reported as an error; e.g. 300 records with events_cap 256 copy
  // the first 256 and return 256.
  const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(records.size(), events_cap_));
  std::copy_n(records.begin(), count, input_events().begin());
  set_input_count(count);
  return count;
}

std::uint32_t BlockRegion::begin(std::uint32_t command, bool wake_me) {
  bridge::BlockHeader& h = header();
  // Command and waiter are stored first; the release store of `request` then publishes them,
  // together with every block field written earlier, to a worker that acquires the new number.
  shared_store(h.command, command);
  shared_store(h.waiter, std::uint32_t{wake_me});
  // The counter wraps at 2^32; `done` compares for equality only, so it still works after
  // wrapping.
  ++request_;
  shared_store(h.request, request_, std::memory_order_release);
  return request_;
}

bool BlockRegion::done() const {
  bridge::BlockHeader& h = header();
  // A fresh region has both counters at 0 and so reads as done before its first request.
  return shared_load(h.completed, std::memory_order_acquire) == shared_load(h.request);
}

void BlockRegion::abandon_request() {
  // Setting `completed` to the last request number makes `done` true, so the next `begin` starts
  // from a matching pair.
  shared_store(header().completed, request_, std::memory_order_release);
}

void BlockRegion::request_wake() const {
  shared_store(header().waiter, std::uint32_t{1}, std::memory_order_seq_cst);
  // Pairs with the worker's fence between storing `completed` and reading `waiter`.
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

std::uint32_t BlockRegion::status() const {
  return shared_load(header().status);
}

std::span<const EventRecord> BlockRegion::output_events() const {
  // The count comes from the helper; the clamp keeps the span inside the output array.
  const std::uint32_t count = std::min(shared_load(header().out_events), events_cap_);
  // Output records start after the input array, counted here at 24 bytes per record.
  const std::uint64_t offset =
      bridge::block_audio_end(frames_cap_) + std::uint64_t{24} * events_cap_;
  return {reinterpret_cast<const EventRecord*>(mapping_.address() + offset), count};
}

// ---------------------------------------------------------------------------------
// Dispatch

struct Dispatch::Positions {
  // Each field has its own 64-byte line, so threads touching different positions do not contend on
  // one cache line.
  alignas(64) std::uint32_t dispatch_tail = 0;    // producer position of the dispatch queue
  alignas(64) std::uint32_t completion_head = 0;  // consumer position of the completion queue
  // Set once by `abandon`; every waiter checks it between looks.
  alignas(64) std::atomic<bool> abandoned{false};
};

namespace {
Error stopped() {
  return Error("the helper has stopped", ErrorKind::UnexpectedEof);
}
}  // namespace

void Dispatch::abandon() {
  // The exchange makes the wake-ups below run once, however many threads call abandon.
  if (positions_->abandoned.exchange(true, std::memory_order_seq_cst)) return;
  if (mode_ == WaitMode::Native) {
    // Waiters sleep on their slot's completion word: change each word and wake it.
    bridge::DispatchLayout& l = layout();
    const auto* api = bridge::address_wait::api();
    for (auto& cell : l.slot_wake) {
      // Bumping the word makes a waiter that compares it with its old value return at once, and
      // wake_all rouses those already asleep; awake, they see `abandoned` and fail.
      std::atomic_ref<std::uint32_t>(cell.completions).fetch_add(1, std::memory_order_seq_cst);
      (void)bridge::address_wait::wake_all(*api, &cell.completions);
    }
  } else if (socket_ >= 0) {
    ::shutdown(socket_, SHUT_RDWR);  // a waiter in ppoll sees the end of the stream
  }
}

bool Dispatch::abandoned() const {
  return positions_->abandoned.load(std::memory_order_seq_cst);
}

Result<Dispatch> Dispatch::create(std::string path, WaitMode mode) {
  // Native mode needs the platform's shared-address waits; without them creation fails instead of
  // switching to socket mode.
  if (mode == WaitMode::Native && bridge::address_wait::api() == nullptr) {
    return fail("native shared-address waits are unavailable here");
  }
  Dispatch dispatch;
  dispatch.mapping_ = ORVANE_TRY(create_mapped_file(path, bridge::kDispatchSize));
  dispatch.path_ = std::move(path);
  dispatch.named_ = true;
  dispatch.mode_ = mode;
  // The positions and the atomic flag live on the heap, so their addresses stay put when the
  // Dispatch is moved.
  dispatch.positions_ = std::make_unique<Positions>();
  bridge::DispatchLayout& layout = dispatch.layout();
  layout.magic = bridge::kDispatchMagic;
  layout.version = bridge::kLayoutVersion;
  layout.native_waits = mode == WaitMode::Native ? 1 : 0;
  // Both queues are set up before the path is returned to any caller, each cell's sequence
  // starting at its own index.
  for (std::uint32_t i = 0; i < bridge::kQueueCells; ++i) {
    layout.dispatch[i].sequence = i;
    layout.completion[i].sequence = i;
  }
  return dispatch;
}

// `caught_ns_` is atomic and cannot be moved, so its value is copied; the positions move with
// their heap block, so queue state survives.
Dispatch::Dispatch(Dispatch&& other) noexcept
    : mapping_(std::move(other.mapping_)),
      path_(std::exchange(other.path_, {})),
      named_(std::exchange(other.named_, false)),
      mode_(other.mode_),
      spin_ns_(other.spin_ns_),
      handoff_ns_(other.handoff_ns_),
      caught_ns_(other.caught_ns_.load(std::memory_order_relaxed)),
      socket_(std::exchange(other.socket_, -1)),
      positions_(std::move(other.positions_)) {}

Dispatch& Dispatch::operator=(Dispatch&& other) noexcept {
  if (this != &other) {
    unlink_name();
    // The target's own file name and socket are released before it takes over the other's.
    if (socket_ >= 0) ::close(socket_);
    mapping_ = std::move(other.mapping_);
    path_ = std::exchange(other.path_, {});
    named_ = std::exchange(other.named_, false);
    mode_ = other.mode_;
    spin_ns_ = other.spin_ns_;
    handoff_ns_ = other.handoff_ns_;
    caught_ns_.store(other.caught_ns_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    socket_ = std::exchange(other.socket_, -1);
    positions_ = std::move(other.positions_);
  }
  return *this;
}

Dispatch::~Dispatch() {
  unlink_name();
  if (socket_ >= 0) ::close(socket_);
}

void Dispatch::unlink_name() {
  if (std::exchange(named_, false)) ::unlink(path_.c_str());
}

void Dispatch::attach_audio_socket(int fd) {
  // A socket attached earlier is closed and replaced.
  if (socket_ >= 0) ::close(socket_);
  socket_ = fd;
  const int on = 1;
  // TCP_NODELAY sends each one-byte wake or completion message at once instead of holding it back
  // to coalesce.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool Dispatch::queue(std::uint32_t instance) {
  // Pushes without waking anyone; follow it with `wake` when workers may be asleep.
  return bridge::queue_push(positions_->dispatch_tail, layout().dispatch, instance);
}

Result<void> Dispatch::wake(std::uint32_t count) {
  bridge::DispatchLayout& l = layout();
  // Pairs with the fence a worker puts between announcing itself in `sleepers` and
  // its last look at the queue.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::atomic_ref<std::uint32_t> sleepers(l.sleepers);
  if (mode_ == WaitMode::Native) {
    const std::uint32_t sleeping = sleepers.load(std::memory_order_seq_cst);
    // With no sleeper counted, every worker is awake and will find the queued work, so no system
    // call is made.
    if (sleeping == 0) return {};
    // Changing `work_wake` first makes a worker about to sleep on the old value return at once
    // instead of missing this wake.
    std::atomic_ref<std::uint32_t>(l.work_wake).fetch_add(1, std::memory_order_seq_cst);
    const auto* api = bridge::address_wait::api();
    // At most as many workers as are asleep are woken; e.g. count 4 with 2 sleepers wakes 2.
    const int waking = static_cast<int>(std::min(count, sleeping));
    if (api->wake_fn(&l.work_wake, waking) != 0) {
      return fail(Error::last_os().context("waking a helper worker"));
    }
    return {};
  }
  if (socket_ < 0) return fail("no audio connection is attached");
  std::atomic_ref<std::uint32_t> wake_bytes(l.wake_bytes);
  for (std::uint32_t sent = 0; sent < count;) {
    std::uint32_t bytes = wake_bytes.load(std::memory_order_seq_cst);
    // A byte is sent only while the bytes counted in `wake_bytes` are fewer than the sleepers;
    // e.g. 3 sleepers, 1 byte counted, count 5: two more bytes go out, then the loop stops.
    if (bytes >= sleepers.load(std::memory_order_seq_cst)) break;
    // The CAS reserves one byte, so concurrent wakers together never count more bytes than
    // sleepers; a failed CAS reloads `bytes` and retries without counting a send.
    if (!wake_bytes.compare_exchange_weak(bytes, bytes + 1, std::memory_order_seq_cst)) continue;
    const char byte = 1;
    ssize_t written;
    do {
      written = send(socket_, &byte, 1, MSG_NOSIGNAL);
    } while (written < 0 && errno == EINTR);
    if (written != 1) {
      const int error = written < 0 ? errno : EPIPE;
      // The reservation is given back when the byte did not go out, so the count matches the bytes
      // actually sent.
      wake_bytes.fetch_sub(1, std::memory_order_seq_cst);
      return fail(Error::os(error).context("waking a helper worker"));
    }
    ++sent;
  }
  return {};
}

Result<void> Dispatch::submit(std::uint32_t instance) {
  std::uint32_t at = 0;
  // `at` receives the position the instance was pushed at, which the hand-off loop watches.
  if (!bridge::queue_push(positions_->dispatch_tail, layout().dispatch, instance, &at)) {
    return fail("the dispatch queue is full");
  }
  if (handoff_ns_ > 0) {
    // The window runs from the last completion `wait` caught awake, not from now; e.g. caught at t
    // with handoff 20 µs, a submit at t+5 µs watches until t+20 µs, while one after t+20 µs looks
    // once and then wakes a worker.
    const std::int64_t until = caught_ns_.load(std::memory_order_relaxed) + handoff_ns_;
    for (;;) {
      // A worker already took the block, so no wake-up is sent.
      if (bridge::queue_taken(layout().dispatch, at)) return {};
      if (Clock::now().time_since_epoch().count() >= until) break;
      // Sixteen pause hints between looks ease the load on the clock and on the queue cell.
      for (int i = 0; i < 16; ++i) relax();
    }
  }
  return wake(1);
}

Result<bool> Dispatch::receive_completion_byte(Clock::time_point deadline) {
  if (socket_ < 0) return fail("no audio connection is attached");
  for (;;) {
    // The remaining time is recomputed on every pass, so interrupted polls never stretch the
    // deadline.
    const std::int64_t left = nanoseconds_until(deadline);
    if (left <= 0) return false;
    pollfd fd{socket_, POLLIN, 0};
    // E.g. 2,500,000,000 ns left becomes 2 s and 500,000,000 ns.
    const timespec timeout{static_cast<time_t>(left / 1'000'000'000),
                           static_cast<long>(left % 1'000'000'000)};
    const int ready = ppoll(&fd, 1, &timeout, nullptr);
    if (ready < 0 && errno != EINTR)
      return fail(Error::last_os().context("waiting for a completion"));
    // A time-out or EINTR loops back; the next pass returns false once the deadline has passed.
    if (ready <= 0) continue;
    char byte;
    // MSG_DONTWAIT because another thread may have taken the byte after poll reported it; the
    // EAGAIN that follows just loops.
    const ssize_t received = recv(socket_, &byte, 1, MSG_DONTWAIT);
    if (received == 1) {
      // Reset before draining: a completion queued from here on sends a new byte.
      // The exchange also acquires whatever the worker published before its signal.
      std::atomic_ref<std::uint32_t>(layout().completion_signal)
          .exchange(0, std::memory_order_seq_cst);
      return true;
    }
    if (received == 0) return fail("the helper closed the audio connection");
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return fail(Error::last_os().context("waiting for a completion"));
    }
  }
}

std::uint32_t Dispatch::drain_completions(void (*fn)(void*, std::uint32_t), void* context) {
  bridge::DispatchLayout& l = layout();
  std::uint32_t count = 0;
  // Pops until the completion queue is empty; an out-of-range instance is still passed on and
  // counted, and only its flag reset is skipped.
  while (auto instance = bridge::queue_pop(positions_->completion_head, l.completion)) {
    if (valid_instance(*instance)) {
      std::atomic_ref<std::uint32_t>(l.slot_wake[*instance - 1].queued)
          .exchange(0, std::memory_order_seq_cst);
    }
    if (fn != nullptr) fn(context, *instance);
    ++count;
  }
  return count;
}

Result<void> Dispatch::wait(const BlockRegion& region, std::uint32_t instance,
                            Clock::time_point deadline) {
  // A one-element span lets both overloads share the same waiting code without allocating.
  const Pending pending{&region, instance};
  return wait(std::span<const Pending>(&pending, 1), deadline);
}

Result<void> Dispatch::wait(std::span<const Pending> pending, Clock::time_point deadline) {
  for (const Pending& p : pending) {
    // Checked up front because the native path indexes `slot_wake` with instance - 1.
    if (!valid_instance(p.instance)) return fail("invalid instance slot");
  }
  const auto all_done = [&] {
    return std::all_of(pending.begin(), pending.end(),
                       [](const Pending& p) { return p.region->done(); });
  };
  if (spin_ns_ > 0) {
    // A block in a chain usually completes within microseconds: looking costs less
    // than a sleep and a wake-up on both sides.
    const auto until = Clock::now() + std::chrono::nanoseconds(spin_ns_);
    for (;;) {
      if (all_done()) {
        // `submit` measures its hand-off window from this moment.
        caught_ns_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        return {};
      }
      if (abandoned()) return fail(stopped());
      const auto now = Clock::now();
      if (now >= until || now >= deadline) break;
      for (int i = 0; i < 16; ++i) relax();
    }
  }
  // Asks for wake-ups before sleeping; the fence in `request_wake` means either the worker wakes
  // this thread or the checks below already see the block done.
  for (const Pending& p : pending) p.region->request_wake();

  bridge::DispatchLayout& l = layout();
  if (mode_ == WaitMode::Native) {
    const auto* api = bridge::address_wait::api();
    for (const Pending& p : pending) {
      // Blocks are waited for one at a time, each on its own slot's word; blocks already done are
      // passed over at once.
      std::uint32_t* word = &l.slot_wake[p.instance - 1].completions;
      for (;;) {
        // The word is read before `done` is checked: a completion landing in between changes the
        // word, so the wait returns at once instead of sleeping.
        const std::uint32_t seen = shared_load(*word, std::memory_order_acquire);
        if (p.region->done()) break;
        if (abandoned()) return fail(stopped());
        const std::int64_t left = nanoseconds_until(deadline);
        if (left <= 0) return fail(timed_out());
        const int error =
            bridge::address_wait::wait(*api, word, seen, static_cast<std::uint64_t>(left));
        // EINTR, EAGAIN (the word already changed) and ETIMEDOUT only send the loop round again,
        // where the deadline check decides.
        if (error != 0 && error != EINTR && error != EAGAIN && error != ETIMEDOUT) {
          return fail(Error::os(error).context("waiting for an audio block"));
        }
      }
    }
    return {};
  }
  // Another thread waiting at the same time may take the byte that announced this
  // thread's completion; waiting in short slices lets every waiter look again.
  constexpr auto kSlice = std::chrono::milliseconds(2);
  for (;;) {
    if (all_done()) return {};
    if (abandoned()) return fail(stopped());
    if (Clock::now() >= deadline) return fail(timed_out());
    // Each sleep lasts at most 2 ms, or until the deadline when that comes sooner.
    auto arrived = receive_completion_byte(std::min(deadline, Clock::now() + kSlice));
    // A receive failure after abandonment, such as the end of stream from the shut-down socket, is
    // reported as the helper having stopped.
    if (!arrived) return fail(abandoned() ? stopped() : std::move(arrived).error());
    // Draining clears the flags of every completed instance, other waiters' included; those
    // waiters still notice through `done` on their next look.
    if (*arrived) (void)drain_completions(nullptr, nullptr);
  }
}

}  // namespace orvane::app
