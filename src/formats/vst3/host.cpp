/*
 * Host-side objects that a VST3 plug-in calls back into. HostApp and Frame pass their run-loop
 * calls to a RunLoop, which keeps handler references under a mutex and calls them from `service`
 * with the lock released. Handler records edits, gestures, restart flags and the dirty mark into a
 * `Shared` block without locking, for the adapter's idle and the processor to collect. Stream,
 * AttributeList and Message each guard their own state with a mutex. Each `create` adopts the
 * single reference the object starts with.
 */
#include "formats/vst3/host.h"

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>

namespace orvane::vst3 {
namespace {

// `getName` copies this array whole, so the caller receives the terminating zero along with the
// six letters.
constexpr char16_t kHostName[] = u"Orvane";

// Interfaces the host reports as supported when a plug-in asks.
constexpr const Uid* kSupportedPlugInterfaces[] = {
    &IComponent::iid,
    &IAudioProcessor::iid,
    &IEditController::iid,
    &IConnectionPoint::iid,
    &IUnitInfo::iid,
    &IMidiMapping::iid,
    &INoteExpressionController::iid,
    &IWaylandHost::iid,
};

// A reference parameter of the published interfaces is a pointer in the binary
// interface, and plug-ins do pass null. Look at the address through an opaque step so
// the compiler cannot assume a reference is never null.
// Callers pass `&reference`, so a null reference is never bound again.
template <class T>
T* address_of(T* pointer) {
  // The empty assembly claims to read and rewrite the register holding `pointer`. The optimiser
  // then cannot prove it non-null, and the caller's null check stays in.
  asm("" : "+r"(pointer));
  return pointer;
}

}  // namespace

// ---- HostApp -------------------------------------------------------------------

Ref<HostApp> HostApp::create() {
  // Adopt rather than share: the count already starts at 1, so sharing here would leak one
  // reference.
  return Ref<HostApp>::adopt(new HostApp());
}

// Both FUnknown and IHostApplication return the IHostApplication base, so every query for the
// primary identity gives the same pointer. Each hit adds a reference through `answer_query`.
tresult HostApp::queryInterface(const TUID iid, void** obj) noexcept {
  // A null `obj` is refused before anything is written to it. Every other path first clears
  // `*obj`, so a failed query leaves null there.
  if (obj == nullptr) return kInvalidArgument;
  *obj = nullptr;
  if (FUnknown::iid.matches(iid) || IHostApplication::iid.matches(iid)) {
    return answer_query(this, static_cast<IHostApplication*>(this), obj);
  }
  if (IPlugInterfaceSupport::iid.matches(iid)) {
    return answer_query(this, static_cast<IPlugInterfaceSupport*>(this), obj);
  }
  if (IWaylandHost::iid.matches(iid)) {
    return answer_query(this, static_cast<IWaylandHost*>(this), obj);
  }
  if (IRunLoop::iid.matches(iid)) return answer_query(this, static_cast<IRunLoop*>(this), obj);
  return kNoInterface;
}

tresult HostApp::getName(TChar* name) noexcept {
  if (name == nullptr) return kInvalidArgument;
  std::memcpy(name, kHostName, sizeof kHostName);
  return kResultOk;
}

// Either the class id or the interface id may name the wanted type. Each hit hands the caller a
// freshly created object whose single reference it now owns.
tresult HostApp::createInstance(TUID cid, TUID iid, void** obj) noexcept {
  if (obj == nullptr) return kInvalidArgument;
  *obj = nullptr;
  const auto asks_for = [&](const Uid& id) { return id.matches(cid) || id.matches(iid); };
  if (asks_for(IMessage::iid)) {
    *obj = static_cast<IMessage*>(Message::create().detach());
  } else if (asks_for(IWaylandHost::iid)) {
    *obj = static_cast<IWaylandHost*>(HostApp::create().detach());
  } else if (asks_for(IAttributeList::iid)) {
    *obj = static_cast<IAttributeList*>(AttributeList::create().detach());
  } else {
    return kNoInterface;
  }
  return kResultOk;
}

// A linear search over the eight interfaces in `kSupportedPlugInterfaces`; anything else answers
// kResultFalse.
tresult HostApp::isPlugInterfaceSupported(const TUID iid) noexcept {
  for (const Uid* supported : kSupportedPlugInterfaces) {
    if (supported->matches(iid)) return kResultTrue;
  }
  return kResultFalse;
}

// ---- Handler -------------------------------------------------------------------

Ref<Handler> Handler::create(std::shared_ptr<Shared> shared) {
  return Ref<Handler>::adopt(new Handler(std::move(shared)));
}

// FUnknown maps to the IComponentHandler base so the primary identity is stable across queries.
tresult Handler::queryInterface(const TUID iid, void** obj) noexcept {
  if (obj == nullptr) return kInvalidArgument;
  *obj = nullptr;
  if (FUnknown::iid.matches(iid) || IComponentHandler::iid.matches(iid)) {
    return answer_query(this, static_cast<IComponentHandler*>(this), obj);
  }
  if (IComponentHandler2::iid.matches(iid)) {
    return answer_query(this, static_cast<IComponentHandler2*>(this), obj);
  }
  return kNoInterface;
}

// `fetch_add` returns the count before this gesture. With a budget of 4096, the 4097th waiting
// gesture sees 4096, takes its increment back and is lost. The push result is ignored because the
// queue has room for the whole budget plus one PerformEdit per value slot.
void Handler::push_gesture(HandlerEvent::Kind kind, ParamID id) noexcept {
  // Over the budget the gesture is dropped: the handler never waits for the idle.
  if (shared_->gestures.fetch_add(1, std::memory_order_relaxed) >= Shared::kGestureBudget) {
    shared_->gestures.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  (void)shared_->handler_events.try_push(HandlerEvent{kind, id});
}

tresult Handler::beginEdit(ParamID id) noexcept {
  push_gesture(HandlerEvent::Kind::BeginEdit, id);
  return kResultOk;
}

// The processor's copy is updated on every call; the idle's copy only queues a notice when the
// slot newly becomes pending.
tresult Handler::performEdit(ParamID id, ParamValue valueNormalized) noexcept {
  (void)shared_->to_processor.set(id, valueNormalized);
  // One PerformEdit per parameter waits in the queue; later edits only replace the
  // value it will find.
  std::size_t slot = 0;
  // Several edits to one id before the idle run produce one PerformEdit event; the idle reads
  // whatever value the slot holds by then.
  if (shared_->edits.set(id, valueNormalized, slot) == ValueSlots::Set::NowPending) {
    (void)shared_->handler_events.try_push(
        HandlerEvent{HandlerEvent::Kind::PerformEdit, id, static_cast<std::uint32_t>(slot)});
  }
  return kResultOk;
}

tresult Handler::endEdit(ParamID id) noexcept {
  push_gesture(HandlerEvent::Kind::EndEdit, id);
  return kResultOk;
}

tresult Handler::restartComponent(int32 flags) noexcept {
  // Flags from separate calls are OR-ed together until the idle takes them, so no restart kind
  // raised in between is lost.
  shared_->restart_flags.fetch_or(flags, std::memory_order_relaxed);
  return kResultOk;
}

tresult Handler::setDirty(TBool state) noexcept {
  // Only raises the mark: a call with state 0 leaves an earlier true in place for the idle to see.
  if (state != 0) shared_->dirty.store(true, std::memory_order_relaxed);
  return kResultOk;
}

// ---- Stream --------------------------------------------------------------------

Ref<Stream> Stream::create(std::vector<std::uint8_t> bytes, std::size_t limit) {
  return Ref<Stream>::adopt(new Stream(std::move(bytes), limit));
}

tresult Stream::queryInterface(const TUID iid, void** obj) noexcept {
  if (obj == nullptr) return kInvalidArgument;
  *obj = nullptr;
  if (FUnknown::iid.matches(iid) || IBStream::iid.matches(iid)) {
    return answer_query(this, static_cast<IBStream*>(this), obj);
  }
  return kNoInterface;
}

// Reads at most what lies between the position and the end. With 10 bytes and position 8, a
// request for 5 copies 2 and reports 2. A position sought past the end reads 0 bytes and still
// succeeds. Negative requests count as zero.
tresult Stream::read(void* buffer, int32 numBytes, int32* numBytesRead) noexcept {
  std::lock_guard lock(mutex_);
  const auto size = static_cast<std::int64_t>(bytes_.size());
  const std::int64_t available = position_ < size ? size - position_ : 0;
  const std::int64_t count = std::min<std::int64_t>(std::max<int32>(numBytes, 0), available);
  // A null buffer is refused only when bytes would actually be copied, so a zero-length read with
  // null succeeds.
  if (count != 0 && buffer == nullptr) return kInvalidArgument;
  if (count != 0) std::memcpy(buffer, bytes_.data() + position_, static_cast<std::size_t>(count));
  position_ += count;
  if (numBytesRead != nullptr) *numBytesRead = static_cast<int32>(count);
  return kResultOk;
}

tresult Stream::write(void* buffer, int32 numBytes, int32* numBytesWritten) noexcept {
  std::lock_guard lock(mutex_);
  if (numBytes > 0 && buffer == nullptr) return kInvalidArgument;
  const std::int64_t count = std::max<int32>(numBytes, 0);
  // `seek` keeps the position at or below half of the int64 range, and `count` is at most the
  // int32 maximum, so the sum fits.
  const std::int64_t end = position_ + count;  // no overflow: `seek` bounds the position
  if (count != 0) {
    // The limit covers the end offset, not the bytes added. A write past a sought gap counts the
    // gap too, and a refused write leaves the stream unchanged apart from the overflow mark.
    if (static_cast<std::uint64_t>(end) > limit_) {
      overflowed_ = true;
      if (numBytesWritten != nullptr) *numBytesWritten = 0;
      return kOutOfMemory;
    }
    try {
      const auto size = static_cast<std::size_t>(end);
      if (size > bytes_.size()) {
        // `reserve_state` is called with the target size and the limit before `resize`; any
        // exception from reserving or resizing is returned as kOutOfMemory.
        reserve_state(bytes_, size, limit_);
        bytes_.resize(size);
      }
    } catch (...) {
      return kOutOfMemory;
    }
    // When the position was past the old end, `resize` has filled the gap with zeros before this
    // copy.
    std::memcpy(bytes_.data() + position_, buffer, static_cast<std::size_t>(count));
  }
  position_ = end;
  if (numBytesWritten != nullptr) *numBytesWritten = static_cast<int32>(count);
  return kResultOk;
}

// Seeking past the end is allowed; a later read there returns nothing and a later write fills the
// gap with zeros.
tresult Stream::seek(int64 pos, int32 mode, int64* result) noexcept {
  std::lock_guard lock(mutex_);
  const auto size = static_cast<std::int64_t>(bytes_.size());
  std::int64_t target = -1;
  // Overflowing sums count as negative targets, like an unknown mode.
  switch (mode) {
    case kIBSeekSet:
      target = pos;
      break;
    case kIBSeekCur:
      // The position plus a negative offset can go below zero; that case and an overflowing sum
      // both end at the negative check below.
      if (__builtin_add_overflow(position_, pos, &target)) target = -1;
      break;
    case kIBSeekEnd:
      if (__builtin_add_overflow(size, pos, &target)) target = -1;
      break;
    default:
      break;
  }
  if (target < 0) return kInvalidArgument;
  // A position past what a write can reach would wrap the arithmetic of `write`.
  if (target > std::numeric_limits<std::int64_t>::max() / 2) return kInvalidArgument;
  position_ = target;
  if (result != nullptr) *result = target;
  return kResultOk;
}

tresult Stream::tell(int64* pos) noexcept {
  if (pos == nullptr) return kInvalidArgument;
  std::lock_guard lock(mutex_);
  *pos = position_;
  return kResultOk;
}

// Used between a plug-in writing its state and reading it back from the same stream.
void Stream::rewind() {
  std::lock_guard lock(mutex_);
  position_ = 0;
}

std::vector<std::uint8_t> Stream::take() {
  std::lock_guard lock(mutex_);
  // Leaves an empty vector behind; the position is not reset, so a later write there zero-fills
  // from the start.
  return std::exchange(bytes_, {});
}

// Stays true once set: nothing in the stream ever clears it.
bool Stream::overflowed() {
  std::lock_guard lock(mutex_);
  return overflowed_;
}

// ---- AttributeList -------------------------------------------------------------

Ref<AttributeList> AttributeList::create() {
  return Ref<AttributeList>::adopt(new AttributeList());
}

tresult AttributeList::queryInterface(const TUID iid, void** obj) noexcept {
  if (obj == nullptr) return kInvalidArgument;
  *obj = nullptr;
  if (FUnknown::iid.matches(iid) || IAttributeList::iid.matches(iid)) {
    return answer_query(this, static_cast<IAttributeList*>(this), obj);
  }
  return kNoInterface;
}

// Storing under an existing id replaces the old value even when it is of a different kind.
tresult AttributeList::store(AttrID id, Attr value) noexcept {
  if (id == nullptr) return kInvalidArgument;
  try {
    std::lock_guard lock(mutex_);
    attrs_.insert_or_assign(std::string(id), std::move(value));
  } catch (...) {
    return kOutOfMemory;
  }
  return kResultOk;
}

// Expects `mutex_` held by the caller. `get_if` yields null when the id holds another kind, so
// `getInt` on a float id reports kResultFalse.
template <class T>
const T* AttributeList::find(AttrID id) const {
  if (id == nullptr) return nullptr;
  const auto it = attrs_.find(id);
  return it == attrs_.end() ? nullptr : std::get_if<T>(&it->second);
}

tresult AttributeList::setInt(AttrID id, int64 value) noexcept {
  return store(id, value);
}

tresult AttributeList::setFloat(AttrID id, double value) noexcept {
  return store(id, value);
}

// The copy stops at the first zero unit; the appended terminator makes the stored size count it,
// which `getString` relies on.
tresult AttributeList::setString(AttrID id, const TChar* string) noexcept {
  if (string == nullptr || id == nullptr) return kInvalidArgument;
  try {
    std::u16string units(string);
    units += u'\0';
    return store(id, std::move(units));
  } catch (...) {
    return kOutOfMemory;
  }
}

// A null `data` stores an empty blob under the id whatever `sizeInBytes` says.
tresult AttributeList::setBinary(AttrID id, const void* data, uint32 sizeInBytes) noexcept {
  if (id == nullptr) return kInvalidArgument;
  try {
    std::vector<std::uint8_t> bytes;
    if (data != nullptr) {
      const auto* first = static_cast<const std::uint8_t*>(data);
      bytes.assign(first, first + sizeInBytes);
    }
    return store(id, std::move(bytes));
  } catch (...) {
    return kOutOfMemory;
  }
}

tresult AttributeList::getInt(AttrID id, int64& value) noexcept {
  std::lock_guard lock(mutex_);
  const int64* stored = find<int64>(id);
  if (stored == nullptr) return kResultFalse;
  // The address is checked after laundering, so a plug-in passing a null reference gets kResultOk
  // with nothing written.
  if (int64* out = address_of(&value)) *out = *stored;
  return kResultOk;
}

tresult AttributeList::getFloat(AttrID id, double& value) noexcept {
  std::lock_guard lock(mutex_);
  const double* stored = find<double>(id);
  if (stored == nullptr) return kResultFalse;
  if (double* out = address_of(&value)) *out = *stored;
  return kResultOk;
}

tresult AttributeList::getString(AttrID id, TChar* string, uint32 sizeInBytes) noexcept {
  std::lock_guard lock(mutex_);
  const std::u16string* stored = find<std::u16string>(id);
  if (stored == nullptr) return kResultFalse;
  // Buffers under two bytes cannot hold even the terminator and receive nothing.
  if (string != nullptr && sizeInBytes > 1) {
    // `n` counts UTF-16 units, including the stored terminator. For "ab" (3 units) in a 4-byte
    // buffer, n is 2: 'a' is copied and the second unit becomes the zero.
    const std::size_t n = std::min<std::size_t>(stored->size(), sizeInBytes / 2);
    std::memcpy(string, stored->data(), n * sizeof(char16_t));
    string[n - 1] = 0;
  }
  return kResultOk;
}

// The returned pointer points into the list's own storage and stays valid only while the id keeps
// this value and the list lives.
tresult AttributeList::getBinary(AttrID id, const void*& data, uint32& sizeInBytes) noexcept {
  std::lock_guard lock(mutex_);
  const auto* stored = find<std::vector<std::uint8_t>>(id);
  if (stored == nullptr) return kResultFalse;
  // Both outputs must be present for either to be written; the result is still kResultOk when one
  // is null.
  const void** data_out = address_of(&data);
  uint32* size_out = address_of(&sizeInBytes);
  if (data_out != nullptr && size_out != nullptr) {
    *data_out = stored->data();
    *size_out = static_cast<uint32>(stored->size());
  }
  return kResultOk;
}

// ---- Message -------------------------------------------------------------------

Ref<Message> Message::create() {
  return Ref<Message>::adopt(new Message());
}

tresult Message::queryInterface(const TUID iid, void** obj) noexcept {
  if (obj == nullptr) return kInvalidArgument;
  *obj = nullptr;
  if (FUnknown::iid.matches(iid) || IMessage::iid.matches(iid)) {
    return answer_query(this, static_cast<IMessage*>(this), obj);
  }
  return kNoInterface;
}

// The pointer refers to `id_`'s buffer, usable until the next `setMessageID` or the message's
// deletion.
FIDString Message::getMessageID() noexcept {
  std::lock_guard lock(mutex_);
  return id_ ? id_->c_str() : nullptr;
}

void Message::setMessageID(FIDString id) noexcept {
  std::lock_guard lock(mutex_);
  try {
    if (id == nullptr) {
      id_.reset();
    } else {
      id_.emplace(id);
    }
  } catch (...) {
    // If copying the id throws, the message ends with no id rather than a stale one.
    id_.reset();
  }
}

// ---- Frame ---------------------------------------------------------------------

Ref<Frame> Frame::create() {
  return Ref<Frame>::adopt(new Frame());
}

// FUnknown maps to IPlugFrame, the base `primary()` also returns.
tresult Frame::queryInterface(const TUID iid, void** obj) noexcept {
  if (obj == nullptr) return kInvalidArgument;
  *obj = nullptr;
  if (FUnknown::iid.matches(iid) || IPlugFrame::iid.matches(iid)) {
    return answer_query(this, static_cast<IPlugFrame*>(this), obj);
  }
  // Linux editors find their host's run loop on the frame.
  if (IRunLoop::iid.matches(iid)) return answer_query(this, static_cast<IRunLoop*>(this), obj);
  return kNoInterface;
}

// The view argument is ignored; whichever view calls, the latest request replaces any earlier
// pending one.
tresult Frame::resizeView(IPlugView*, ViewRect* newSize) noexcept {
  if (newSize == nullptr) return kInvalidArgument;
  // Wrapping subtraction: a plug-in's absurd rectangle must not be undefined behaviour.
  const auto width = static_cast<std::int32_t>(static_cast<std::uint32_t>(newSize->right) -
                                               static_cast<std::uint32_t>(newSize->left));
  const auto height = static_cast<std::int32_t>(static_cast<std::uint32_t>(newSize->bottom) -
                                                static_cast<std::uint32_t>(newSize->top));
  std::lock_guard lock(mutex_);
  // Zero or negative sizes become 1. A rectangle with right 5 and left 10 gives width -5, stored
  // as 1.
  pending_ = Size{std::max(width, 1), std::max(height, 1)};
  return kResultOk;
}

// Exchanging with nullopt means a second call returns nothing until the view asks again.
std::optional<Frame::Size> Frame::take_pending_size() {
  std::lock_guard lock(mutex_);
  return std::exchange(pending_, std::nullopt);
}

// ---- RunLoop -------------------------------------------------------------------

tresult RunLoop::register_event_handler(IEventHandler* handler, FileDescriptor fd) noexcept {
  // The same handler may be registered more than once; each registration holds its own reference.
  if (handler == nullptr || fd < 0) return kInvalidArgument;
  try {
    std::lock_guard lock(mutex_);
    fds_.push_back(FdHandler{Ref<IEventHandler>::share(handler), fd});
  } catch (...) {
    return kOutOfMemory;
  }
  return kResultOk;
}

tresult RunLoop::unregister_event_handler(IEventHandler* handler) noexcept {
  if (handler == nullptr) return kInvalidArgument;
  std::vector<FdHandler> removed;  // released after the lock: a release may call back
  {
    std::lock_guard lock(mutex_);
    const auto first = std::stable_partition(
        fds_.begin(), fds_.end(), [&](const FdHandler& f) { return f.handler.get() != handler; });
    // The early return happens inside the lock scope with nothing moved out, leaving `fds_` as it
    // was.
    if (first == fds_.end()) return kInvalidArgument;
    // Every registration of this handler is removed, not just the first. `stable_partition` keeps
    // the remaining ones in their order.
    std::move(first, fds_.end(), std::back_inserter(removed));
    fds_.erase(first, fds_.end());
  }
  return kResultOk;
}

// The first call comes one interval after registration, not at once.
tresult RunLoop::register_timer(ITimerHandler* handler, TimerInterval milliseconds) noexcept {
  if (handler == nullptr) return kInvalidArgument;
  // At least one millisecond, at most a day: a zero interval would fire on every pass.
  const auto interval =
      std::chrono::milliseconds(std::clamp<TimerInterval>(milliseconds, 1, 86'400'000));
  try {
    std::lock_guard lock(mutex_);
    // `Clock::now()` is read under the lock, so the first due time is taken no earlier than the
    // lock is acquired.
    timers_.push_back(Timer{Ref<ITimerHandler>::share(handler), interval, Clock::now() + interval});
  } catch (...) {
    return kOutOfMemory;
  }
  return kResultOk;
}

tresult RunLoop::unregister_timer(ITimerHandler* handler) noexcept {
  if (handler == nullptr) return kInvalidArgument;
  std::vector<Timer> removed;
  {
    std::lock_guard lock(mutex_);
    const auto first = std::stable_partition(
        timers_.begin(), timers_.end(), [&](const Timer& t) { return t.handler.get() != handler; });
    if (first == timers_.end()) return kInvalidArgument;
    std::move(first, timers_.end(), std::back_inserter(removed));
    timers_.erase(first, timers_.end());
  }
  return kResultOk;
}

void RunLoop::service(Clock::time_point now) {
  // Handlers are called without the lock held (they may register or unregister), on
  // references of our own so an unregistration inside a callback cannot free them.
  std::vector<Ref<ITimerHandler>> due;
  std::vector<FdHandler> watched;
  {
    std::lock_guard lock(mutex_);
    for (Timer& timer : timers_) {
      // A timer fires at most once per `service` call, however many intervals have passed.
      if (timer.due > now) continue;
      due.push_back(timer.handler);
      timer.due += timer.interval;
      // With a 10 ms interval due at 100: at 105 it fires and is due at 110; at 125 it fires, 110
      // is already past, and it is due at 135 instead.
      if (timer.due <= now) timer.due = now + timer.interval;  // late: skip, never burst
    }
    // The copy adds a reference to each descriptor handler, so one unregistered by a callback
    // stays alive until this call returns.
    watched = fds_;
  }
  for (const Ref<ITimerHandler>& timer : due) timer->onTimer();
  if (watched.empty()) return;
  std::vector<pollfd> polled;
  polled.reserve(watched.size());
  for (const FdHandler& f : watched) polled.push_back(pollfd{f.fd, POLLIN, 0});
  // A zero timeout keeps the main thread from waiting; a poll error or nothing ready skips every
  // descriptor callback.
  if (::poll(polled.data(), polled.size(), 0) <= 0) return;
  for (std::size_t i = 0; i < polled.size(); ++i) {
    // Hang-up and error wake the handler too, so it can notice a closed or broken descriptor.
    if ((polled[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
      watched[i].handler->onFDIsSet(watched[i].fd);
  }
}

// Registrations are swapped out under the lock and released when the locals go out of scope, after
// the lock is gone, since a release may re-enter the run loop.
void RunLoop::clear() {
  std::vector<FdHandler> fds;
  std::vector<Timer> timers;
  {
    std::lock_guard lock(mutex_);
    fds.swap(fds_);
    timers.swap(timers_);
  }
}

// The first count is descriptor handlers and the second timers; duplicate registrations count
// separately.
std::pair<std::size_t, std::size_t> RunLoop::registrations() {
  std::lock_guard lock(mutex_);
  return {fds_.size(), timers_.size()};
}

}  // namespace orvane::vst3
