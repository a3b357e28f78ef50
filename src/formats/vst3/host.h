#pragma once
// The objects a VST3 plug-in calls back into: the host context, the component
// handler, state streams, messages and attribute lists, and an editor's frame with
// its run loop. Every one is reference counted the published way and may be called
// from any thread; none of them ever blocks on plug-in work. `Shared` carries what
// the handler records to the adapter's idle and between adapter and processor.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "formats/vst3/abi.h"
#include "formats/vst3/util.h"
#include "realtime/latest_values.h"
#include "realtime/mpmc_queue.h"
#include "wire/state_limit.h"

namespace orvane::vst3 {

/// The reference count of a host object: starts at 1, aborts the process on
/// overflow, deletes the object when it reaches 0.
template <class Self>
class RefCounted {
 protected:
  RefCounted() = default;
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

  /// Any thread; lock-free.
  uint32 add_ref() noexcept {
    const std::uint64_t before = count_.fetch_add(1, std::memory_order_relaxed);
    if (before == UINT64_MAX) std::abort();
    return static_cast<uint32>(before + 1);
  }
  /// Any thread; lock-free. The last release deletes the object on the calling thread.
  uint32 release_ref() noexcept {
    // acq_rel: every use of the object by other holders happens before its deletion.
    const std::uint64_t after = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (after == 0) delete static_cast<Self*>(this);
    return static_cast<uint32>(after);
  }

 private:
  std::atomic<std::uint64_t> count_{1};
};

/// Writes `iface` to `obj` with one added reference; the answer of a successful
/// `queryInterface`.
template <class Self>
tresult answer_query(Self* self, FUnknown* iface, void** obj) {
  self->addRef();
  *obj = iface;
  return kResultOk;
}

// ---- run loop ------------------------------------------------------------------

/// The registrations of a Linux run loop (`IRunLoop`): descriptors to watch and timers,
/// called back on the main thread when `service` runs. Each handler is held (one
/// reference) until unregistered or cleared. The host context and every editor frame
/// carry one.
class RunLoop {
 public:
  using Clock = std::chrono::steady_clock;

  RunLoop() = default;
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  /// Any thread. The `IRunLoop` calls, with their published results.
  tresult register_event_handler(IEventHandler* handler, FileDescriptor fd) noexcept;
  tresult unregister_event_handler(IEventHandler* handler) noexcept;
  tresult register_timer(ITimerHandler* handler, TimerInterval milliseconds) noexcept;
  tresult unregister_timer(ITimerHandler* handler) noexcept;

  /// Main thread. Calls every handler whose descriptor is readable and every timer
  /// that is due at `now` (rescheduling it one interval later). Never waits.
  void service(Clock::time_point now = Clock::now());

  /// Main thread. Drops every registration.
  void clear();

  /// Any thread. How many handlers and timers are registered.
  [[nodiscard]] std::pair<std::size_t, std::size_t> registrations();

 private:
  struct FdHandler {
    Ref<IEventHandler> handler;
    FileDescriptor fd = -1;
  };
  struct Timer {
    Ref<ITimerHandler> handler;
    Clock::duration interval{};
    Clock::time_point due{};
  };

  std::mutex mutex_;
  std::vector<FdHandler> fds_;
  std::vector<Timer> timers_;
};

// ---- host context --------------------------------------------------------------

/// The host application context: one per loaded module, given to the factory, every
/// component and every controller. Its only state is a run loop: Linux plug-ins look
/// for one on the context before any editor (and its frame) exists.
class HostApp final : public IHostApplication,
                      public IPlugInterfaceSupport,
                      public IWaylandHost,
                      public IRunLoop,
                      private RefCounted<HostApp> {
 public:
  /// A new context with one reference owned by the caller.
  [[nodiscard]] static Ref<HostApp> create();

  tresult queryInterface(const TUID iid, void** obj) noexcept override;
  uint32 addRef() noexcept override { return add_ref(); }
  uint32 release() noexcept override { return release_ref(); }
  tresult getName(TChar* name) noexcept override;
  tresult createInstance(TUID cid, TUID iid, void** obj) noexcept override;
  tresult isPlugInterfaceSupported(const TUID iid) noexcept override;
  wl_display* openWaylandConnection() noexcept override { return nullptr; }
  tresult closeWaylandConnection(wl_display*) noexcept override { return kResultOk; }
  tresult registerEventHandler(IEventHandler* handler, FileDescriptor fd) noexcept override {
    return run_loop_.register_event_handler(handler, fd);
  }
  tresult unregisterEventHandler(IEventHandler* handler) noexcept override {
    return run_loop_.unregister_event_handler(handler);
  }
  tresult registerTimer(ITimerHandler* handler, TimerInterval milliseconds) noexcept override {
    return run_loop_.register_timer(handler, milliseconds);
  }
  tresult unregisterTimer(ITimerHandler* handler) noexcept override {
    return run_loop_.unregister_timer(handler);
  }

  /// The primary interface, as plug-ins expect the context to be passed.
  [[nodiscard]] FUnknown* unknown() { return static_cast<IHostApplication*>(this); }
  /// What plug-ins registered on the context; the adapters' idle services it.
  [[nodiscard]] RunLoop& run_loop() { return run_loop_; }

 private:
  friend class RefCounted<HostApp>;
  HostApp() = default;
  ~HostApp() = default;

  RunLoop run_loop_;
};

// ---- what the handler hands over -----------------------------------------------

/// One edit the `Handler` recorded for the adapter's idle, in call order.
struct HandlerEvent {
  enum class Kind : std::uint8_t { BeginEdit = 0, PerformEdit = 1, EndEdit = 2 };
  Kind kind = Kind::BeginEdit;
  ParamID id = 0;
  /// PerformEdit: the slot of `Shared::edits` where the id's newest value waits.
  std::uint32_t slot = 0;

  bool operator==(const HandlerEvent&) const = default;
};

/// What the handler records and what passes between the adapter and the processor of
/// one instance. Every part is lock-free for any number of threads, bounded, and
/// keeps the newest of what it carries: a plug-in calling back from its own threads
/// as fast as it can costs the main thread at most one notice per parameter edited,
/// one per gesture (up to a budget per idle) and one per kind of restart.
struct Shared {
  /// Distinct parameter ids each latest-value path holds.
  static constexpr std::size_t kValueCapacity = 4096;
  /// Gestures waiting for the idle; more are dropped until it runs.
  static constexpr std::size_t kGestureBudget = 4096;

  /// Handler (any thread) to the adapter's idle: gestures and, once per parameter
  /// with a newest edit waiting in `edits`, a PerformEdit naming its slot. Room for
  /// both, so a PerformEdit is never refused.
  MpmcQueue<HandlerEvent> handler_events{kValueCapacity + kGestureBudget};
  ValueSlots edits{kValueCapacity};
  /// Gestures in `handler_events`: counted up before a push, down after a pop.
  std::atomic<std::size_t> gestures{0};
  /// Restart flags and the dirty mark raised since the last idle, merged.
  std::atomic<int32> restart_flags{0};
  std::atomic<bool> dirty{false};
  /// Handler's `performEdit` and the adapter's `set_value` to the processor.
  LatestValues to_processor{kValueCapacity};
  /// Processor's output parameter changes to the adapter's idle.
  LatestValues from_processor{kValueCapacity};
};

/// The component handler given to the controller. Every call records and returns
/// at once; it takes no lock, so the plug-in may call it from its audio thread.
class Handler final : public IComponentHandler,
                      public IComponentHandler2,
                      private RefCounted<Handler> {
 public:
  [[nodiscard]] static Ref<Handler> create(std::shared_ptr<Shared> shared);

  tresult queryInterface(const TUID iid, void** obj) noexcept override;
  uint32 addRef() noexcept override { return add_ref(); }
  uint32 release() noexcept override { return release_ref(); }
  tresult beginEdit(ParamID id) noexcept override;
  tresult performEdit(ParamID id, ParamValue valueNormalized) noexcept override;
  tresult endEdit(ParamID id) noexcept override;
  tresult restartComponent(int32 flags) noexcept override;
  tresult setDirty(TBool state) noexcept override;
  tresult requestOpenEditor(FIDString) noexcept override { return kNotImplemented; }
  tresult startGroupEdit() noexcept override { return kResultOk; }
  tresult finishGroupEdit() noexcept override { return kResultOk; }

  [[nodiscard]] IComponentHandler* primary() { return this; }

 private:
  friend class RefCounted<Handler>;
  explicit Handler(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~Handler() = default;
  void push_gesture(HandlerEvent::Kind kind, ParamID id) noexcept;

  std::shared_ptr<Shared> shared_;
};

// ---- state streams -------------------------------------------------------------

/// A growable byte stream for one state transfer. It never grows past `limit`: a
/// write that would is refused (kOutOfMemory) and marks the stream overflowed, so a
/// plug-in that writes more than the link can carry is stopped early.
class Stream final : public IBStream, private RefCounted<Stream> {
 public:
  [[nodiscard]] static Ref<Stream> create(std::vector<std::uint8_t> bytes = {},
                                          std::size_t limit = kMaxStateBytes);

  tresult queryInterface(const TUID iid, void** obj) noexcept override;
  uint32 addRef() noexcept override { return add_ref(); }
  uint32 release() noexcept override { return release_ref(); }
  tresult read(void* buffer, int32 numBytes, int32* numBytesRead) noexcept override;
  tresult write(void* buffer, int32 numBytes, int32* numBytesWritten) noexcept override;
  tresult seek(int64 pos, int32 mode, int64* result) noexcept override;
  tresult tell(int64* pos) noexcept override;

  /// Any thread. Moves the position back to 0, keeping the bytes.
  void rewind();
  /// Any thread. Moves the bytes out, leaving the stream empty (position unchanged).
  [[nodiscard]] std::vector<std::uint8_t> take();
  /// Any thread. A write was refused because it would have grown the stream past its
  /// limit: what the stream holds is not the whole state.
  [[nodiscard]] bool overflowed();

 private:
  friend class RefCounted<Stream>;
  Stream(std::vector<std::uint8_t> bytes, std::size_t limit)
      : bytes_(std::move(bytes)), limit_(limit) {}
  ~Stream() = default;

  std::mutex mutex_;
  std::vector<std::uint8_t> bytes_;
  std::int64_t position_ = 0;
  std::size_t limit_;
  bool overflowed_ = false;
};

// ---- messages ------------------------------------------------------------------

/// Typed values by 8-bit id; a value of one kind is never read as another.
class AttributeList final : public IAttributeList, private RefCounted<AttributeList> {
 public:
  [[nodiscard]] static Ref<AttributeList> create();

  tresult queryInterface(const TUID iid, void** obj) noexcept override;
  uint32 addRef() noexcept override { return add_ref(); }
  uint32 release() noexcept override { return release_ref(); }
  tresult setInt(AttrID id, int64 value) noexcept override;
  tresult getInt(AttrID id, int64& value) noexcept override;
  tresult setFloat(AttrID id, double value) noexcept override;
  tresult getFloat(AttrID id, double& value) noexcept override;
  tresult setString(AttrID id, const TChar* string) noexcept override;
  tresult getString(AttrID id, TChar* string, uint32 sizeInBytes) noexcept override;
  tresult setBinary(AttrID id, const void* data, uint32 sizeInBytes) noexcept override;
  tresult getBinary(AttrID id, const void*& data, uint32& sizeInBytes) noexcept override;

 private:
  friend class RefCounted<AttributeList>;
  AttributeList() = default;
  ~AttributeList() = default;
  // Int, Float, String (UTF-16 with its terminating zero), Binary.
  using Attr = std::variant<int64, double, std::u16string, std::vector<std::uint8_t>>;
  tresult store(AttrID id, Attr value) noexcept;
  template <class T>
  const T* find(AttrID id) const;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Attr> attrs_;
};

/// A message between a component and its controller, with its own attribute list.
class Message final : public IMessage, private RefCounted<Message> {
 public:
  [[nodiscard]] static Ref<Message> create();

  tresult queryInterface(const TUID iid, void** obj) noexcept override;
  uint32 addRef() noexcept override { return add_ref(); }
  uint32 release() noexcept override { return release_ref(); }
  FIDString getMessageID() noexcept override;
  void setMessageID(FIDString id) noexcept override;
  IAttributeList* getAttributes() noexcept override { return attributes_.get(); }

 private:
  friend class RefCounted<Message>;
  Message() : attributes_(AttributeList::create()) {}
  ~Message() = default;

  Ref<AttributeList> attributes_;
  std::mutex mutex_;
  std::optional<std::string> id_;
};

// ---- editor frame --------------------------------------------------------------

/// An editor view's frame. It records the size the view asks for (the adapter's
/// idle applies it) and is the view's run loop.
class Frame final : public IPlugFrame, public IRunLoop, private RefCounted<Frame> {
 public:
  using Clock = RunLoop::Clock;
  struct Size {
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const Size&) const = default;
  };

  [[nodiscard]] static Ref<Frame> create();

  tresult queryInterface(const TUID iid, void** obj) noexcept override;
  uint32 addRef() noexcept override { return add_ref(); }
  uint32 release() noexcept override { return release_ref(); }
  tresult resizeView(IPlugView* view, ViewRect* newSize) noexcept override;
  tresult registerEventHandler(IEventHandler* handler, FileDescriptor fd) noexcept override {
    return run_loop_.register_event_handler(handler, fd);
  }
  tresult unregisterEventHandler(IEventHandler* handler) noexcept override {
    return run_loop_.unregister_event_handler(handler);
  }
  tresult registerTimer(ITimerHandler* handler, TimerInterval milliseconds) noexcept override {
    return run_loop_.register_timer(handler, milliseconds);
  }
  tresult unregisterTimer(ITimerHandler* handler) noexcept override {
    return run_loop_.unregister_timer(handler);
  }

  /// Any thread. The size the view asked for and nobody applied yet, cleared.
  [[nodiscard]] std::optional<Size> take_pending_size();

  /// Main thread. See `RunLoop::service`.
  void service(Clock::time_point now = Clock::now()) { run_loop_.service(now); }

  /// Main thread. Drops every registration (the editor is going away).
  void clear_run_loop() { run_loop_.clear(); }

  /// Any thread. How many handlers and timers are registered.
  [[nodiscard]] std::pair<std::size_t, std::size_t> registrations() {
    return run_loop_.registrations();
  }

  [[nodiscard]] IPlugFrame* primary() { return this; }

 private:
  friend class RefCounted<Frame>;
  Frame() = default;
  ~Frame() = default;

  std::mutex mutex_;
  std::optional<Size> pending_;
  RunLoop run_loop_;
};

}  // namespace orvane::vst3
