// Parameter and property listeners. Every listener callback runs on the main thread,
// posted to its task queue by whoever raised the event (a host setting a parameter, a
// unit's view, a unit's property listener on its own thread). Like the platform's own
// listeners, each listener batches: notices wait in a bounded list per listener, a
// parameter's newer value replacing the one still waiting, and one task delivers them.
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <tuple>
#include <vector>

#include "realtime/coalescing_list.h"
#include "platform/au_detail.h"
#include "platform/audio_toolbox.h"
#include "platform/main_queue.h"
#include "platform/main_thread.h"

namespace orvane::platform::au {
namespace {

struct Listener;

// The user data of a property listener installed on a unit for one registration.
struct PropertyHook {
  std::weak_ptr<Listener> listener;
  void* object = nullptr;
  AudioUnitProperty property{};
};

struct Registration {
  void* object = nullptr;
  AudioUnitEvent event{};
  std::unique_ptr<PropertyHook> hook;  // property events only
};

// One notice waiting for the main thread.
struct Delivery {
  void* object = nullptr;
  AudioUnitEvent event{};
  AudioUnitParameterValue value = 0;
  UInt64 host_time = 0;
};

// Notices of one parameter (gestures and values) or one property share a key.
using DeliveryKey = std::tuple<void*, AudioUnit, UInt32, AudioUnitScope, AudioUnitElement, bool>;

// Notices one listener may have waiting; beyond, those that merge nowhere are dropped
// until the main thread delivers.
constexpr std::size_t kPendingDeliveries = 4096;

struct Listener {
  AUEventListenerProc proc = nullptr;
  void* user_data = nullptr;
  std::atomic<bool> alive{true};  // cleared by dispose; deliveries check it on the main thread
  std::vector<Registration> registrations;  // guarded by LISTENERS_MUTEX

  std::mutex pending_mutex;
  CoalescingList<DeliveryKey, Delivery> pending{kPendingDeliveries};  // under pending_mutex
  bool delivery_posted = false;                                       // under pending_mutex
};

std::mutex LISTENERS_MUTEX;

// Units read outside LISTENERS_MUTEX (a parameter value for a notice, a property
// listener being removed), counted under it. Disposing a unit drops its registrations
// and then waits for its count to reach 0: nothing reads a unit being disposed.
std::condition_variable UNIT_LET_GO;
std::vector<std::pair<AudioUnit, int>>& units_in_use() {
  static auto* const IN_USE = new std::vector<std::pair<AudioUnit, int>>;
  return *IN_USE;
}

// Caller holds LISTENERS_MUTEX.
void hold_unit(AudioUnit unit) {
  auto& in_use = units_in_use();
  const auto found = std::ranges::find(in_use, unit, &std::pair<AudioUnit, int>::first);
  if (found != in_use.end()) {
    ++found->second;
  } else {
    in_use.emplace_back(unit, 1);
  }
}

// Takes LISTENERS_MUTEX.
void let_go_of_unit(AudioUnit unit) {
  {
    std::lock_guard lock(LISTENERS_MUTEX);
    auto& in_use = units_in_use();
    const auto found = std::ranges::find(in_use, unit, &std::pair<AudioUnit, int>::first);
    if (found == in_use.end()) return;
    if (--found->second == 0) in_use.erase(found);
  }
  UNIT_LET_GO.notify_all();
}

// Caller holds LISTENERS_MUTEX.
bool unit_in_use(AudioUnit unit) {
  return std::ranges::find(units_in_use(), unit, &std::pair<AudioUnit, int>::first) !=
         units_in_use().end();
}
// Handles are the listeners' addresses.
std::vector<std::shared_ptr<Listener>>& listeners() {
  static auto* const LISTENERS = new std::vector<std::shared_ptr<Listener>>;
  return *LISTENERS;
}

AUEventListenerRef handle_of(const Listener* listener) {
  return reinterpret_cast<AUEventListenerRef>(const_cast<Listener*>(listener));
}

// Caller holds LISTENERS_MUTEX.
std::shared_ptr<Listener> find_listener(AUEventListenerRef handle) {
  for (const auto& listener : listeners()) {
    if (handle_of(listener.get()) == handle) return listener;
  }
  return nullptr;
}

UInt64 host_time_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<UInt64>(now.tv_sec) * 1'000'000'000u + static_cast<UInt64>(now.tv_nsec);
}

bool is_parameter_event(AudioUnitEventType type) {
  return type == kAudioUnitEvent_ParameterValueChange ||
         type == kAudioUnitEvent_BeginParameterChangeGesture ||
         type == kAudioUnitEvent_EndParameterChangeGesture;
}

bool same_property(const AudioUnitProperty& a, const AudioUnitProperty& b) {
  return a.mAudioUnit == b.mAudioUnit && a.mPropertyID == b.mPropertyID && a.mScope == b.mScope &&
         a.mElement == b.mElement;
}

bool same_event(const AudioUnitEvent& a, const AudioUnitEvent& b) {
  if (a.mEventType != b.mEventType) return false;
  if (a.mEventType == kAudioUnitEvent_PropertyChange) {
    return same_property(a.mArgument.mProperty, b.mArgument.mProperty);
  }
  const AudioUnitParameter& p = a.mArgument.mParameter;
  const AudioUnitParameter& q = b.mArgument.mParameter;
  return p.mAudioUnit == q.mAudioUnit && p.mParameterID == q.mParameterID && p.mScope == q.mScope &&
         p.mElement == q.mElement;
}

// The event a registration receives for `raised`, if any: a parameter event for any
// parameter reaches every registration of the unit's parameters, each with its own id.
std::optional<AudioUnitEvent> match(const Registration& registration,
                                    const AudioUnitEvent& raised) {
  const AudioUnitEvent& listened = registration.event;
  if (listened.mEventType != raised.mEventType) return std::nullopt;
  if (raised.mEventType == kAudioUnitEvent_PropertyChange) {
    if (!same_property(listened.mArgument.mProperty, raised.mArgument.mProperty)) {
      return std::nullopt;
    }
    return raised;
  }
  const AudioUnitParameter& want = listened.mArgument.mParameter;
  const AudioUnitParameter& got = raised.mArgument.mParameter;
  if (want.mAudioUnit != got.mAudioUnit || want.mScope != got.mScope ||
      want.mElement != got.mElement) {
    return std::nullopt;
  }
  if (got.mParameterID == kAUParameterListener_AnyParameter) return listened;
  if (want.mParameterID == kAUParameterListener_AnyParameter ||
      want.mParameterID == got.mParameterID) {
    return raised;
  }
  return std::nullopt;
}

bool is_property_event(const AudioUnitEvent& event) {
  return event.mEventType == kAudioUnitEvent_PropertyChange;
}

DeliveryKey key_of(void* object, const AudioUnitEvent& event) {
  if (is_property_event(event)) {
    const AudioUnitProperty& p = event.mArgument.mProperty;
    return {object, p.mAudioUnit, p.mPropertyID, p.mScope, p.mElement, true};
  }
  const AudioUnitParameter& p = event.mArgument.mParameter;
  return {object, p.mAudioUnit, p.mParameterID, p.mScope, p.mElement, false};
}

// Main thread: everything waiting for `listener`, in order.
void deliver(const std::shared_ptr<Listener>& listener) {
  std::vector<Delivery> batch;
  {
    std::lock_guard lock(listener->pending_mutex);
    batch = listener->pending.take();
    listener->delivery_posted = false;
  }
  for (Delivery& delivery : batch) {
    // A callback may dispose the listener: nothing runs after that.
    if (!listener->alive.load(std::memory_order_acquire)) return;
    listener->proc(listener->user_data, delivery.object, &delivery.event, delivery.host_time,
                   delivery.value);
  }
}

// Any thread. Queues a notice for `listener`: a value change or a property change
// replaces the same notice still waiting; one task per batch goes to the main thread.
void post_delivery(const std::shared_ptr<Listener>& listener, const Delivery& delivery) {
  const bool latest = delivery.event.mEventType == kAudioUnitEvent_ParameterValueChange ||
                      is_property_event(delivery.event);
  bool post = false;
  {
    std::lock_guard lock(listener->pending_mutex);
    (void)listener->pending.add(key_of(delivery.object, delivery.event), delivery, latest);
    post = !listener->delivery_posted && !listener->pending.empty();
    if (post) listener->delivery_posted = true;
  }
  if (post) post_main([listener] { deliver(listener); });
}

// Tells every registration matching `raised`, except those of `sender`. A value change
// carries `value` when given, else the parameter's value read now; a gesture carries the
// value read now. The unit is asked outside the lock, so it may call back in.
void raise(AUEventListenerRef sender, const AudioUnitEvent& raised,
           std::optional<AudioUnitParameterValue> value) {
  struct Target {
    std::shared_ptr<Listener> listener;
    Delivery delivery;
  };
  std::vector<Target> targets;
  std::vector<AudioUnit> held;  // units read below, each held once
  {
    std::lock_guard lock(LISTENERS_MUTEX);
    for (const auto& listener : listeners()) {
      if (sender != nullptr && handle_of(listener.get()) == sender) continue;
      for (const Registration& registration : listener->registrations) {
        if (auto event = match(registration, raised)) {
          targets.push_back({listener, Delivery{registration.object, *event, 0, 0}});
        }
      }
    }
    for (const Target& target : targets) {
      const AudioUnitEvent& event = target.delivery.event;
      if (!is_parameter_event(event.mEventType)) continue;
      const AudioUnit unit = event.mArgument.mParameter.mAudioUnit;
      if (std::ranges::find(held, unit) != held.end()) continue;
      hold_unit(unit);
      held.push_back(unit);
    }
  }
  for (Target& target : targets) {
    Delivery& delivery = target.delivery;
    if (is_parameter_event(delivery.event.mEventType)) {
      const AudioUnitParameter& p = delivery.event.mArgument.mParameter;
      if (value && delivery.event.mEventType == kAudioUnitEvent_ParameterValueChange &&
          p.mParameterID == raised.mArgument.mParameter.mParameterID) {
        delivery.value = *value;
      } else if (p.mParameterID != kAUParameterListener_AnyParameter) {
        (void)AudioUnitGetParameter(p.mAudioUnit, p.mParameterID, p.mScope, p.mElement,
                                    &delivery.value);
      }
    }
  }
  for (const AudioUnit unit : held) let_go_of_unit(unit);
  const UInt64 now = host_time_now();
  for (Target& target : targets) {
    target.delivery.host_time = now;
    post_delivery(target.listener, target.delivery);
  }
}

// What a unit calls when one of its properties changes: any thread.
void property_changed(void* user_data, AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope,
                      AudioUnitElement element) noexcept {
  const auto* hook = static_cast<const PropertyHook*>(user_data);
  if (hook == nullptr) return;
  const AudioUnitProperty changed{unit, id, scope, element};
  if (!same_property(hook->property, changed)) return;
  auto listener = hook->listener.lock();
  if (!listener) return;
  AudioUnitEvent event{};
  event.mEventType = kAudioUnitEvent_PropertyChange;
  event.mArgument.mProperty = changed;
  post_delivery(listener, Delivery{hook->object, event, 0, host_time_now()});
}

// Removes the property listener a registration installed. The caller held its unit
// (`hold_unit`) when it took the registration out; it is let go of here.
void remove_hook(const Registration& registration) {
  if (!registration.hook) return;
  const AudioUnitProperty& p = registration.hook->property;
  (void)AudioUnitRemovePropertyListenerWithUserData(p.mAudioUnit, p.mPropertyID, &property_changed,
                                                    registration.hook.get());
  let_go_of_unit(p.mAudioUnit);
}

AudioUnit unit_of(const AudioUnitEvent& event) {
  return event.mEventType == kAudioUnitEvent_PropertyChange ? event.mArgument.mProperty.mAudioUnit
                                                            : event.mArgument.mParameter.mAudioUnit;
}

}  // namespace

std::shared_ptr<void> forget_unit_listeners(AudioUnit unit) {
  auto dropped = std::make_shared<std::vector<Registration>>();
  std::unique_lock lock(LISTENERS_MUTEX);
  for (const auto& listener : listeners()) {
    auto& registrations = listener->registrations;
    for (auto it = registrations.begin(); it != registrations.end();) {
      if (unit_of(it->event) == unit) {
        dropped->push_back(std::move(*it));
        it = registrations.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Nobody finds the unit any more; whoever still reads it finishes first.
  UNIT_LET_GO.wait(lock, [&] { return !unit_in_use(unit); });
  return dropped;
}

}  // namespace orvane::platform::au

using namespace orvane::platform::au;

extern "C" {

OSStatus AUEventListenerCreate(AUEventListenerProc inProc, void* inUserData, CFRunLoopRef,
                               CFStringRef, Float32, Float32, AUEventListenerRef* outListener) {
  if (inProc == nullptr || outListener == nullptr) return kAudio_ParamError;
  auto listener = std::make_shared<Listener>();
  listener->proc = inProc;
  listener->user_data = inUserData;
  *outListener = handle_of(listener.get());
  std::lock_guard lock(LISTENERS_MUTEX);
  listeners().push_back(std::move(listener));
  return noErr;
}

OSStatus AUEventListenerAddEventType(AUEventListenerRef inListener, void* inObject,
                                     const AudioUnitEvent* inEvent) {
  if (inEvent == nullptr || inEvent->mEventType > kAudioUnitEvent_PropertyChange) {
    return kAudio_ParamError;
  }
  if (unit_of(*inEvent) == nullptr) return kAudio_ParamError;
  std::shared_ptr<Listener> listener;
  Registration registration{inObject, *inEvent, nullptr};
  {
    std::lock_guard lock(LISTENERS_MUTEX);
    listener = find_listener(inListener);
    if (!listener) return kAudio_ParamError;
    for (const Registration& existing : listener->registrations) {
      if (existing.object == inObject && same_event(existing.event, *inEvent)) return noErr;
    }
    if (inEvent->mEventType != kAudioUnitEvent_PropertyChange) {
      listener->registrations.push_back(std::move(registration));
      return noErr;
    }
  }
  // Property events: the unit tells us through a property listener. Installed outside
  // the lock, since the unit may raise an event from inside the call.
  const AudioUnitProperty& property = inEvent->mArgument.mProperty;
  auto hook = std::make_unique<PropertyHook>(PropertyHook{listener, inObject, property});
  const OSStatus status = AudioUnitAddPropertyListener(property.mAudioUnit, property.mPropertyID,
                                                       &property_changed, hook.get());
  if (status != noErr) return status;
  registration.hook = std::move(hook);
  std::lock_guard lock(LISTENERS_MUTEX);
  listener->registrations.push_back(std::move(registration));
  return noErr;
}

OSStatus AUEventListenerRemoveEventType(AUEventListenerRef inListener, void* inObject,
                                        const AudioUnitEvent* inEvent) {
  if (inEvent == nullptr) return kAudio_ParamError;
  Registration removed;
  {
    std::lock_guard lock(LISTENERS_MUTEX);
    auto listener = find_listener(inListener);
    if (!listener) return kAudio_ParamError;
    auto& registrations = listener->registrations;
    auto it = std::ranges::find_if(registrations, [&](const Registration& r) {
      return r.object == inObject && same_event(r.event, *inEvent);
    });
    if (it == registrations.end()) return kAudio_ParamError;
    removed = std::move(*it);
    registrations.erase(it);
    if (removed.hook) hold_unit(removed.hook->property.mAudioUnit);
  }
  remove_hook(removed);
  return noErr;
}

OSStatus AUEventListenerNotify(AUEventListenerRef inSendingListener, void*,
                               const AudioUnitEvent* inEvent) {
  if (inEvent == nullptr || inEvent->mEventType > kAudioUnitEvent_PropertyChange) {
    return kAudio_ParamError;
  }
  raise(inSendingListener, *inEvent, std::nullopt);
  return noErr;
}

OSStatus AUListenerDispose(AUParameterListenerRef inListener) {
  std::shared_ptr<Listener> listener;
  std::vector<Registration> registrations;
  {
    std::lock_guard lock(LISTENERS_MUTEX);
    auto& all = listeners();
    auto it = std::ranges::find_if(
        all, [&](const auto& candidate) { return handle_of(candidate.get()) == inListener; });
    if (it == all.end()) return kAudio_ParamError;
    listener = std::move(*it);
    all.erase(it);
    registrations = std::move(listener->registrations);
    for (const Registration& registration : registrations) {
      if (registration.hook) hold_unit(registration.hook->property.mAudioUnit);
    }
  }
  // Pairs with the acquire of a delivery on the main thread: nothing runs after this.
  listener->alive.store(false, std::memory_order_release);
  for (const Registration& registration : registrations) remove_hook(registration);
  return noErr;
}

OSStatus AUParameterSet(AUParameterListenerRef inSendingListener, void*,
                        const AudioUnitParameter* inParameter, AudioUnitParameterValue inValue,
                        UInt32 inBufferOffsetInFrames) {
  if (inParameter == nullptr) return kAudio_ParamError;
  const OSStatus status =
      AudioUnitSetParameter(inParameter->mAudioUnit, inParameter->mParameterID, inParameter->mScope,
                            inParameter->mElement, inValue, inBufferOffsetInFrames);
  if (status != noErr) return status;
  AudioUnitEvent event{};
  event.mEventType = kAudioUnitEvent_ParameterValueChange;
  event.mArgument.mParameter = *inParameter;
  raise(inSendingListener, event, inValue);
  return noErr;
}

OSStatus AUParameterListenerNotify(AUParameterListenerRef inSendingListener, void*,
                                   const AudioUnitParameter* inParameter) {
  if (inParameter == nullptr) return kAudio_ParamError;
  AudioUnitEvent event{};
  event.mEventType = kAudioUnitEvent_ParameterValueChange;
  event.mArgument.mParameter = *inParameter;
  raise(inSendingListener, event, std::nullopt);
  return noErr;
}

// ---- The main run loop: the main thread's task queue.

CFRunLoopRef CFRunLoopGetMain(void) {
  static char MAIN_RUN_LOOP;
  return reinterpret_cast<CFRunLoopRef>(&MAIN_RUN_LOOP);
}

SInt32 CFRunLoopRunInMode(CFStringRef, CFTimeInterval seconds, Boolean returnAfterSourceHandled) {
  if (!orvane::platform::is_main_thread()) return kCFRunLoopRunFinished;
  const auto budget = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds > 0 ? seconds : 0));
  if (returnAfterSourceHandled) {
    return orvane::platform::turn_main_queue(budget) ? kCFRunLoopRunHandledSource
                                                     : kCFRunLoopRunTimedOut;
  }
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (auto now = std::chrono::steady_clock::now(); now < deadline;
       now = std::chrono::steady_clock::now()) {
    (void)orvane::platform::turn_main_queue(deadline - now);
  }
  return kCFRunLoopRunTimedOut;
}

}  // extern "C"
