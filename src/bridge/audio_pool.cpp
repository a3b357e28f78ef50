/*
 * Runs a pool of real-time worker threads that pop instance numbers from a shared dispatch queue,
 * run that instance's processor on its shared-memory block, and report the completion to Orvane.
 * Native mode reports by shared-address wake-ups; socket mode uses a completion queue and one-byte
 * socket messages. The main thread starts the pool and installs and removes processors per slot.
 * Each slot's state word (empty, idle, busy, held by main) decides who may touch its `Audio`, and
 * the `owed` counter lets a worker that meets a busy slot hand its entry to the holder instead of
 * waiting. Sleeping is coordinated through the shared `sleepers` count and fences that pair with
 * Orvane's, and any failure on a worker ends the process unless `stop` has begun.
 */
#include "bridge/audio_pool.h"

#include <netinet/in.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace orvane::bridge {
namespace {

// Used as the time-out of the native wait in `take`: after it elapses `take` returns Continue and
// the worker pops the queue again.
constexpr std::uint64_t kWorkerWaitNs = 1'000'000'000;  // bounds a lost wake-up
// 50,000 µs is 50 ms; a completion send that times out fails in `notify` and ends the process
// through `fatal`.
constexpr long kSendTimeoutUs = 50'000;

// Why a worker ended the process, for a debugger or a core file: a fatal audio
// failure prints nothing. The first reason wins; the shut-down socket makes the other
// workers fail right after.
std::atomic<const char*> FATAL_REASON{nullptr};

// A failed query (-1) gives 2; otherwise the count is clamped, e.g. 1 online CPU gives 2, 4 gives
// 4 and 16 gives 8.
unsigned default_worker_count() {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online <= 0) return 2;
  return static_cast<unsigned>(std::clamp<long>(online, 2, 8));
}

// Clears `known` for an unrecognised kind, so `process` drops the record rather than handing the
// processor a default `Event`.
Event event_from_record(const EventRecord& record, bool& known) {
  known = true;
  switch (record.kind) {
    case kRecordNoteOn:
      return Event::note_on(record.time, record.b1, record.b2, static_cast<float>(record.value));
    case kRecordNoteOff:
      return Event::note_off(record.time, record.b1, record.b2, static_cast<float>(record.value));
    case kRecordMidi: {
      Event event = Event::midi(record.time, record.b1, record.b2, record.b3);
      event.value64 = record.value;
      return event;
    }
    case kRecordParamValue:
      return Event::param_value(record.time, record.param, record.value);
    case kRecordExpression: {
      // A `b3` of 0 or 1 is kept and any larger value becomes 2, e.g. 7 gives 2.
      const std::uint8_t type = record.b3 <= 1 ? record.b3 : 2;
      return Event::expression(record.time, record.b1, record.b2, type,
                               static_cast<float>(record.value));
    }
    default:
      known = false;
      return Event{};
  }
}

// The record is value-initialised, so any field a case does not write reaches Orvane as zero.
EventRecord record_from_event(const Event& event) {
  EventRecord record{};
  record.time = event.time;
  switch (event.kind) {
    case EventKind::NoteOn:
    case EventKind::NoteOff:
      record.kind = event.kind == EventKind::NoteOn ? kRecordNoteOn : kRecordNoteOff;
      record.b1 = event.b1;
      record.b2 = event.b2;
      record.value = event.value_f32();
      break;
    case EventKind::Midi:
      record.kind = kRecordMidi;
      record.b1 = event.b1;
      record.b2 = event.b2;
      record.b3 = event.b3;
      break;
    case EventKind::ParamValue:
      record.kind = kRecordParamValue;
      record.param = event.value32;
      record.value = event.value64;
      break;
    case EventKind::Expression:
      record.kind = kRecordExpression;
      record.b1 = event.b1;
      record.b2 = event.b2;
      record.b3 = event.b3;
      record.value = event.value_f32();
      break;
  }
  return record;
}

}  // namespace

// Heap-allocated per thread; its `shared_ptr` keeps the pool alive for as long as the thread runs,
// and `worker_entry` takes ownership and frees it.
struct Pool::WorkerStart {
  std::shared_ptr<Pool> pool;
  unsigned index;
};

// `layout_` is a reference into the memory of `dispatch_`, so `dispatch_` must be declared, and
// thus initialised, before it; `native_` comes from the shared layout, which fixes the mode for
// the pool's lifetime.
Pool::Pool(Mapping dispatch, int audio_socket)
    : dispatch_(std::move(dispatch)),
      layout_(dispatch_layout(dispatch_)),
      socket_(audio_socket),
      native_(shared_load(layout_.native_waits) != 0),
      api_(address_wait::api()),
      slots_(std::make_unique<std::array<Slot, kInstanceSlots>>()) {}

// Runs when the last `shared_ptr` drops, which includes each worker thread's copy, so the socket
// stays open while any worker lives.
Pool::~Pool() {
  if (socket_ >= 0) ::close(socket_);
  if (stop_event_ >= 0) ::close(stop_event_);
}

// "250" gives 250 µs; an empty value, "abc", "12x" and "2000000" all fall back to the mode's
// default.
std::chrono::nanoseconds Pool::worker_spin(bool native_waits) {
  if (const char* text = std::getenv(kSpinVariable); text != nullptr && *text != '\0') {
    char* end = nullptr;
    errno = 0;
    const unsigned long long us = std::strtoull(text, &end, 10);
    // A second is far beyond any sensible spin; a larger number is a mistake.
    if (errno == 0 && *end == '\0' && us <= 1'000'000) return std::chrono::microseconds(us);
  }
  return native_waits ? kDefaultNativeSpin : kDefaultSocketSpin;
}

Result<std::shared_ptr<Pool>> Pool::start(Mapping dispatch, int audio_socket, unsigned workers,
                                          std::optional<std::chrono::nanoseconds> spin) {
  // A zero `timeval` means no receive time-out, so a worker without a poll set can block in `recv`
  // indefinitely.
  timeval blocking{};
  timeval send_timeout{0, kSendTimeoutUs};
  if (setsockopt(audio_socket, SOL_SOCKET, SO_RCVTIMEO, &blocking, sizeof blocking) != 0 ||
      setsockopt(audio_socket, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout) != 0) {
    auto error = Error::last_os();
    ::close(audio_socket);
    return fail(std::move(error));
  }
  if (dispatch.length() != kDispatchSize) {
    ::close(audio_socket);
    return fail("dispatch mapping has the wrong size");
  }
  // From here the pool owns the socket, and its destructor closes it on the failure paths below.
  std::shared_ptr<Pool> pool(new Pool(std::move(dispatch), audio_socket));
  if (pool->native_ && pool->api_ == nullptr) {
    return fail("native shared-address waits are unavailable in this helper");
  }
  pool->spin_ns_ = spin.value_or(worker_spin(pool->native_)).count();

  // If `eventfd` fails, `stop_event_` stays -1 and `open_wake_poll` returns -1, so workers block
  // in `recv` instead.
  if (!pool->native_) pool->stop_event_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  const unsigned count = workers != 0 ? workers : default_worker_count();
  pool->threads_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    // Each thread gets its own start record; if creation fails the thread never took it, so it is
    // freed here.
    auto* start = new WorkerStart{pool, i};
    pthread_t thread;
    const int error = pthread_create(&thread, nullptr, &Pool::worker_entry, start);
    if (error != 0) {
      delete start;
      // Workers already running must not take the shut-down socket for a fatal end.
      pool->stop();
      return fail(Error::os(error));
    }
    pool->threads_.push_back(thread);
    // Named here rather than by the thread itself, so the name is there on return.
    char name[32];
    std::snprintf(name, sizeof name, "bridge-audio-%u", i);
    platform::set_thread_name(thread, name);
  }
  return pool;
}

// `stopping_` is set first so that failures caused by the shutdown below are reported to `fatal`
// as Stop rather than ending the process. The shutdown ends blocking receives, the eventfd write
// wakes poll sets, and the `work_wake` bump wakes native waiters.
void Pool::stop() {
  stopping_.store(true, std::memory_order_seq_cst);
  if (socket_ >= 0) shutdown(socket_, SHUT_RDWR);
  if (stop_event_ >= 0) {
    const std::uint64_t one = 1;
    (void)!write(stop_event_, &one, sizeof one);
  }
  if (api_ != nullptr) {
    // The bump changes the value a worker passed to its wait as `seen`, so a worker about to sleep
    // on the old value does not stay asleep until the one-second time-out.
    std::atomic_ref<std::uint32_t>(layout_.work_wake).fetch_add(1, std::memory_order_seq_cst);
    (void)address_wait::wake_all(*api_, &layout_.work_wake);
  }
  // The socket is only shut down here; it is closed later by the destructor.
  for (pthread_t thread : threads_) pthread_join(thread, nullptr);
  threads_.clear();
}

// Instance numbers are 1-based; 0 or anything past `kInstanceSlots` reads as empty.
std::uint32_t Pool::slot_state(std::uint32_t instance) const {
  if (instance == 0 || instance > kInstanceSlots) return kEmpty;
  return (*slots_)[instance - 1].state.load(std::memory_order_acquire);
}

// ---------------------------------------------------------------------------------
// Main thread: installing and removing processors

Result<void> Pool::install(std::uint32_t instance, Shm region, std::unique_ptr<Processor> processor,
                           std::uint32_t max_events) {
  if (instance == 0 || instance > kInstanceSlots) return fail("invalid instance slot");
  Slot& slot = (*slots_)[instance - 1];
  std::uint32_t expected = kEmpty;
  // Only an empty slot can be claimed; any other state means a processor is installed or being
  // removed.
  if (!slot.state.compare_exchange_strong(expected, kHeldByMain, std::memory_order_acquire)) {
    return fail("the processor was already taken");
  }
  slot.owed.store(0, std::memory_order_relaxed);  // entries owed to an earlier processor
  // For example, `max_events` 512 with an `events_cap` of 256 gives lists of 256.
  const std::uint32_t capacity = std::min(max_events, region.events_cap());
  try {
    Audio& audio = slot.audio.emplace();
    audio.events.resize(capacity);
    audio.out_storage.resize(capacity);
    // `out_events` views fixed storage, so a processor's output events need no allocation on the
    // audio thread.
    audio.out_events = EventList(audio.out_storage.data(), capacity);
    audio.processor = std::move(processor);
    audio.region = std::move(region);
  } catch (const std::bad_alloc&) {
    slot.audio.reset();
    // Back to empty so the slot can be installed again.
    slot.state.store(kEmpty, std::memory_order_release);
    return fail("out of memory for the processor's event lists");
  }
  // The release store publishes the filled `Audio` to workers, which acquire the state before
  // touching it.
  slot.state.store(kIdle, std::memory_order_release);
  return {};
}

// Repeatedly claims the slot from idle; the processor is destroyed only when no request is
// pending, otherwise the slot is handed back so a worker can run it. A busy slot or one held by
// main is retried until the deadline.
Result<void> Pool::remove(std::uint32_t instance) {
  if (instance == 0 || instance > kInstanceSlots) return fail("invalid instance slot");
  Slot& slot = (*slots_)[instance - 1];
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kRemoveDeadlineMs);
  for (;;) {
    std::uint32_t state = kIdle;
    if (slot.state.compare_exchange_strong(state, kHeldByMain, std::memory_order_acquire)) {
      BlockHeader& header = slot.audio->region.header();
      const std::uint32_t request = shared_load(header.request, std::memory_order_acquire);
      const std::uint32_t completed = shared_load(header.completed, std::memory_order_acquire);
      // For example, request 7 with completed 6 means a block is queued, so the slot is not torn
      // down yet.
      if (request == completed) {
        slot.audio.reset();  // the processor, then the lists, then the region's mapping
        // Runs still owed repeat a request that has completed: nothing is lost.
        slot.owed.store(0, std::memory_order_relaxed);
        slot.state.store(kEmpty, std::memory_order_release);
        return {};
      }
      slot.state.store(kIdle, std::memory_order_release);
      if (std::chrono::steady_clock::now() >= deadline) {
        return fail("queued processor request did not finish before close");
      }
    } else if (state == kEmpty) {
      return {};
    } else if (state == kBusy && std::chrono::steady_clock::now() >= deadline) {
      return fail("processor did not finish before close");
    }
    sched_yield();
  }
}

// ---------------------------------------------------------------------------------
// Workers. Everything below runs on the audio threads: no allocation, no locks, no
// I/O but the one-byte wake messages.

void* Pool::worker_entry(void* argument) {
  // Ownership is taken at once so the start record is freed on every path.
  std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(argument));
  platform::request_realtime_policy();
  // The worker's own reference keeps the pool alive; the start record is dropped before the loop
  // runs.
  std::shared_ptr<Pool> pool = std::move(start->pool);
  start.reset();
  pool->worker_loop();
  return nullptr;
}

namespace {

// Socket mode: a worker sleeps in its own poll set where the audio socket is marked
// exclusive, so one wake byte wakes one sleeping worker rather than all of them (a
// blocking receive wakes every waiter of the socket). -1 when the system refuses;
// then the worker blocks in the receive itself.
int open_wake_poll(int socket, int stop_event) {
  // Without a stop event, `stop` could not wake a worker sleeping in the poll set, so no poll set
  // is made.
  if (stop_event < 0) return -1;
  const int poll = epoll_create1(EPOLL_CLOEXEC);
  if (poll < 0) return -1;
  epoll_event on_byte{};
  on_byte.events = EPOLLIN | EPOLLEXCLUSIVE;
  epoll_event on_stop{};
  on_stop.events = EPOLLIN;
  on_stop.data.fd = stop_event;
  if (epoll_ctl(poll, EPOLL_CTL_ADD, socket, &on_byte) != 0 ||
      epoll_ctl(poll, EPOLL_CTL_ADD, stop_event, &on_stop) != 0) {
    ::close(poll);
    return -1;
  }
  return poll;
}

}  // namespace

// The closer releases the poll set on every return. `after_block` is true only right after a block
// was run, so the spin in `take` happens only then.
void Pool::worker_loop() {
  const auto float_control = platform::FloatControl::with_flush_to_zero();
  const int wake_poll = native_ ? -1 : open_wake_poll(socket_, stop_event_);
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{wake_poll};
  bool after_block = false;
  for (;;) {
    std::optional<std::uint32_t> instance;
    if (take(instance, wake_poll, after_block) == Step::Stop) return;
    after_block = instance.has_value();
    // Woken without work: pop the queue again.
    if (!instance) continue;
    Step step;
    try {
      step = run(*instance, float_control);
    } catch (...) {
      step = fatal("an exception escaped audio processing");
    }
    if (step == Step::Stop) return;
  }
}

// Pops the queue, then spins, then counts itself as a sleeper and checks the queue once more
// before sleeping. Every wake-up returns Continue with no instance, so the caller pops again.
Pool::Step Pool::take(std::optional<std::uint32_t>& instance, int wake_poll, bool after_block) {
  if (stopping_.load(std::memory_order_relaxed)) return Step::Stop;
  instance = queue_pop(layout_.dispatch_head, layout_.dispatch);
  if (instance) return Step::Continue;

  // Not yet counted as a sleeper, so Orvane sends no wake-up for work queued now.
  if (after_block && spin_ns_ > 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(spin_ns_);
    do {
      // Pauses briefly between pops instead of reading the queue head in a tight loop.
      for (int i = 0; i < 16; ++i) platform::cpu_relax();
      instance = queue_pop(layout_.dispatch_head, layout_.dispatch);
      if (instance) return Step::Continue;
    } while (std::chrono::steady_clock::now() < until &&
             !stopping_.load(std::memory_order_relaxed));
  }

  std::atomic_ref<std::uint32_t> sleepers(layout_.sleepers);
  sleepers.fetch_add(1, std::memory_order_seq_cst);
  // Pairs with the fence Orvane puts between publishing work and reading `sleepers`:
  // either it sees this sleeper or the queue check below sees its work.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // Read before the last queue check and passed to the native wait as the value it sleeps on.
  const std::uint32_t seen = shared_load(layout_.work_wake, std::memory_order_acquire);
  instance = queue_pop(layout_.dispatch_head, layout_.dispatch);
  if (instance) {
    sleepers.fetch_sub(1, std::memory_order_seq_cst);
    return Step::Continue;
  }
  if (stopping_.load(std::memory_order_seq_cst)) {
    sleepers.fetch_sub(1, std::memory_order_seq_cst);
    return Step::Stop;
  }

  if (native_) {
    // `start` refuses native mode without an API, so this holds only if that check is bypassed.
    if (api_ == nullptr) return fatal("native wait negotiated at startup");
    const int error = address_wait::wait(*api_, &layout_.work_wake, seen, kWorkerWaitNs);
    // A signal, a changed value or the time-out are all normal returns; the caller rechecks the
    // queue.
    if (error != 0 && error != EINTR && error != EAGAIN && error != ETIMEDOUT) {
      return fatal("waiting for work failed");
    }
    sleepers.fetch_sub(1, std::memory_order_seq_cst);
    return Step::Continue;
  }

  if (receive_wake_byte(wake_poll) == Step::Stop) {
    sleepers.fetch_sub(1, std::memory_order_seq_cst);
    return Step::Stop;
  }
  // Each byte consumed counts down the shared `wake_bytes` tally.
  std::atomic_ref<std::uint32_t>(layout_.wake_bytes).fetch_sub(1, std::memory_order_seq_cst);
  sleepers.fetch_sub(1, std::memory_order_seq_cst);
  return Step::Continue;
}

// With a poll set, waits for readiness and then reads without blocking; without one, blocks in
// `recv`, which has no time-out. A read of 0 bytes means the socket was shut down or its peer
// closed it.
Pool::Step Pool::receive_wake_byte(int wake_poll) {
  char byte;
  for (;;) {
    if (wake_poll >= 0) {
      epoll_event ready;
      const int count = epoll_wait(wake_poll, &ready, 1, -1);
      if (count < 0 && errno != EINTR) return fatal("waiting for a wake byte failed");
      if (stopping_.load(std::memory_order_seq_cst)) return Step::Stop;
      // Interrupted or nothing ready: wait again.
      if (count <= 0) continue;
    }
    const ssize_t received = recv(socket_, &byte, 1, wake_poll >= 0 ? MSG_DONTWAIT : 0);
    if (received == 1) return Step::Continue;
    if (received < 0 && errno == EINTR) continue;
    // Another worker took the byte this one was woken for.
    if (received < 0 && wake_poll >= 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return fatal("the audio socket ended");
  }
}

// Claims the slot from idle; `compare_exchange_weak` may fail spuriously with the state still
// idle, and the loop then retries.
Pool::Step Pool::run(std::uint32_t instance, const platform::FloatControl& float_control) {
  if (instance == 0 || instance > kInstanceSlots) return fatal("invalid instance slot");
  Slot& slot = (*slots_)[instance - 1];
  for (;;) {
    std::uint32_t state = kIdle;
    if (slot.state.compare_exchange_weak(state, kBusy, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
      if (run_block(slot, instance, float_control) == Step::Stop) return Step::Stop;
      return run_owed(slot, instance, float_control);
    }
    // The queue named an instance with no processor installed.
    if (state == kEmpty) return fatal("audio request for an inactive instance");
    if (state == kBusy) {
      // Another worker runs this instance, maybe inside a plug-in that hangs. Waiting
      // here would tie this worker to that slot (and, as a spin, burn a core) while
      // other instances starve: the holder owes the entry a run when it lets go.
      slot.owed.fetch_add(1, std::memory_order_seq_cst);
      return run_owed(slot, instance, float_control);
    }
    platform::cpu_relax();  // the main thread holds it for a moment
    if (stopping_.load(std::memory_order_relaxed)) return Step::Stop;
  }
}

// Runs entries other workers left owed, one block per entry, until none remain or another thread
// holds the slot. For example, with owed 2 it claims the slot, counts down to 1 and runs, then to
// 0 and runs, then sees 0 and returns.
Pool::Step Pool::run_owed(Slot& slot, std::uint32_t instance,
                          const platform::FloatControl& float_control) {
  for (;;) {
    // Pairs with the increment of `owed` in `run`: after letting the slot go, its
    // holder either sees the entry here, or the entry's worker sees the slot idle in
    // the exchange below and runs it itself. Nothing owed is left behind.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::uint32_t owed = slot.owed.load(std::memory_order_seq_cst);
    if (owed == 0) return Step::Continue;
    std::uint32_t idle = kIdle;
    if (!slot.state.compare_exchange_strong(idle, kBusy, std::memory_order_seq_cst)) {
      return Step::Continue;  // whoever holds it now runs what is owed when it lets go
    }
    while (owed > 0 && !slot.owed.compare_exchange_weak(owed, owed - 1, std::memory_order_seq_cst)) {
    }
    // Another worker took the last owed entry between the load and the decrement: release the slot
    // and look again.
    if (owed == 0) {
      slot.state.store(kIdle, std::memory_order_release);
      continue;
    }
    if (run_block(slot, instance, float_control) == Step::Stop) return Step::Stop;
  }
}

// Reads `request` before the work and publishes `status` before `completed` with release order, so
// Orvane, once it sees `completed`, also sees the status and outputs.
Pool::Step Pool::run_block(Slot& slot, std::uint32_t instance,
                           const platform::FloatControl& float_control) {
  float_control.apply();
  Audio& audio = *slot.audio;
  BlockHeader& header = audio.region.header();
  const std::uint32_t request = shared_load(header.request, std::memory_order_acquire);
  const std::uint32_t command = shared_load(header.command);
  std::uint32_t status = kStatusDone;
  if (command == kCommandReset) {
    audio.processor->reset();
  } else if (command == kCommandProcess) {
    process(audio, header);
  } else {
    // An unknown command touches neither the processor nor the outputs.
    status = kStatusUnknownCommand;
  }
  shared_store(header.status, status);
  shared_store(header.completed, request, std::memory_order_release);
  // Pairs with Orvane setting `waiter` and then reading `completed`: one of the two
  // sides sees the other.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const std::uint32_t waiter = shared_load(header.waiter);
  // The slot is released before `notify`, which needs only the instance and the `waiter` value
  // read above.
  slot.state.store(kIdle, std::memory_order_release);
  return notify(instance, waiter);
}

// Frames and event counts are clamped to the region's caps, e.g. 300 input events with capacity
// 256 gives 256. Unknown records are skipped, so `count` can be below `n_in`.
void Pool::process(Audio& audio, BlockHeader& header) {
  const Shm& region = audio.region;
  const std::uint32_t frames = std::min(shared_load(header.frames), region.frames_cap());
  const auto capacity = static_cast<std::uint32_t>(audio.events.size());
  const std::uint32_t wanted = shared_load(header.in_events);
  const std::uint32_t n_in = std::min({wanted, capacity, region.events_cap()});

  std::uint32_t count = 0;
  const EventRecord* input = region.input_events();
  for (std::uint32_t i = 0; i < n_in; ++i) {
    EventRecord record;
    std::memcpy(&record, &input[i], sizeof record);  // one read of memory Orvane owns
    bool known = false;
    const Event event = event_from_record(record, known);
    if (known) audio.events[count++] = event;
  }
  audio.out_events.clear();

  ProcessBlock block;
  Transport& transport = block.transport;
  transport.looping = shared_load(header.looping) != 0;
  transport.loop_start = shared_load(header.loop_start);
  transport.loop_end = shared_load(header.loop_end);
  transport.tempo = shared_load(header.tempo);
  transport.position = shared_load(header.position);
  transport.numerator = static_cast<std::uint16_t>(shared_load(header.numerator));
  transport.denominator = static_cast<std::uint16_t>(shared_load(header.denominator));
  transport.playing = shared_load(header.playing) != 0;
  transport.recording = shared_load(header.recording) != 0;

  const std::uint32_t flags = shared_load(header.flags);
  // Without the flag the block's input spans stay at their defaults.
  if (flags & kFlagMainInput) {
    block.input_left = {region.channel(BlockChannel::MainInLeft), frames};
    block.input_right = {region.channel(BlockChannel::MainInRight), frames};
  }
  if (flags & kFlagAuxInput) {
    block.aux = ProcessBlock::Aux{{region.channel(BlockChannel::AuxInLeft), frames},
                                  {region.channel(BlockChannel::AuxInRight), frames}};
  }
  float* out_left = region.channel(BlockChannel::OutLeft);
  float* out_right = region.channel(BlockChannel::OutRight);
  // Outputs are cleared first, so a processor that writes nothing yields silence.
  std::fill_n(out_left, frames, 0.0f);
  std::fill_n(out_right, frames, 0.0f);
  block.output_left = {out_left, frames};
  block.output_right = {out_right, frames};
  block.events = {audio.events.data(), count};
  block.out_events = &audio.out_events;
  block.frames = frames;

  audio.processor->process(block);

  const std::uint32_t n_out = std::min(audio.out_events.size(), region.events_cap());
  EventRecord* output = region.output_events();
  for (std::uint32_t i = 0; i < n_out; ++i) {
    const EventRecord record = record_from_event(audio.out_events[i]);
    std::memcpy(&output[i], &record, sizeof record);
  }
  // The count is stored after the records it covers.
  shared_store(header.out_events, n_out);
}

// Native mode always bumps the slot's `completions` and wakes only when Orvane registered a
// waiter; `ENOENT` counts as success. Socket mode first queues the instance, at most once while
// `queued` is set, then sends one byte unless `completion_signal` is already set.
Pool::Step Pool::notify(std::uint32_t instance, std::uint32_t waiter) {
  SlotWakeCell& cell = layout_.slot_wake[instance - 1];
  if (native_) {
    std::atomic_ref<std::uint32_t>(cell.completions).fetch_add(1, std::memory_order_seq_cst);
    if (waiter != 0) {
      const int error = address_wait::wake_any(*api_, &cell.completions);
      if (error != 0 && error != ENOENT) return fatal("waking Orvane failed");
    }
    return Step::Continue;
  }
  if (waiter == 0) return Step::Continue;
  if (std::atomic_ref<std::uint32_t>(cell.queued).exchange(1, std::memory_order_seq_cst) == 0) {
    if (!queue_push(layout_.completion_tail, layout_.completion, instance)) {
      return fatal("completion queue overflow");
    }
  }
  std::atomic_ref<std::uint32_t> signal(layout_.completion_signal);
  if (signal.exchange(1, std::memory_order_seq_cst) == 0) {
    const char byte = 1;
    for (;;) {
      const ssize_t sent = send(socket_, &byte, 1, MSG_NOSIGNAL);
      if (sent == 1) break;
      if (sent < 0 && errno == EINTR) continue;
      return fatal("sending a completion byte failed");
    }
  }
  return Step::Continue;
}

// While stopping, failures are quiet. Otherwise the first reason is kept, the socket is shut down
// so the other workers and Orvane see it end, and `_exit` ends the process without running
// destructors or exit handlers.
Pool::Step Pool::fatal(const char* reason) {
  if (stopping_.load(std::memory_order_seq_cst)) return Step::Stop;
  const char* none = nullptr;
  FATAL_REASON.compare_exchange_strong(none, reason);
  shutdown(socket_, SHUT_RDWR);
  _exit(1);
}

}  // namespace orvane::bridge
