/*
 * Opens an Audio Unit and adapts it to the host's plug-in interface. The instance is created
 * either synchronously or through an asynchronous request that is waited on with a timeout. Its
 * parameter list is read into Params with an id index, and its change events become notices. An
 * AUEventListener made at open calls on_event, which only queues Raw events under the EventQueue
 * mutex; idle drains that queue, rebuilds parameters or latency when a property event asks for it,
 * and first follows the editor view's size. State travels as a binary property list of the
 * ClassInfo property, and the shared Unit is disposed on its recorded thread or the main thread.
 */
#include "formats/au/instance.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "formats/au/au.h"
#include "formats/au/codes.h"
#include "formats/au/scan.h"
#include "wire/state_limit.h"
#include "wire/text.h"
#include "platform/cf_values.h"
#include "platform/core_foundation.h"
#include "platform/main_queue.h"
#include "platform/main_thread.h"

namespace orvane::au {
namespace {

using platform::cf::Ref;
using Clock = std::chrono::steady_clock;

// How long an asynchronous creation is awaited before open reports TimedOut.
constexpr auto kInstantiateTimeout = std::chrono::seconds(10);
constexpr auto kWaitSlice = std::chrono::milliseconds(2);
constexpr CFTimeInterval kRunLoopSlice = 0.005;
// The listener batches nothing on this platform, but the unit is told what a host
// would ask for.
constexpr Float32 kNotificationInterval = 0.01f;
constexpr Float32 kValueGranularity = 0.01f;

// The properties whose changes the adapter listens for, in the order they are added.
constexpr AudioUnitPropertyID kListenedProperties[] = {
    kAudioUnitProperty_ParameterList, kAudioUnitProperty_Latency, kAudioUnitProperty_PresentPreset,
    kAudioUnitProperty_ClassInfo};

// The most a unit's state (ClassInfo) may hold. Its strings and data are what the link
// carries; the count of values keeps a tree of many tiny values, which costs us far
// more in memory to copy and write than it takes on the wire, from growing without
// bound. Real states hold dozens of values.
constexpr platform::cf::PlistExtent kStateExtent{.values = std::size_t{1} << 20,
                                                 .bytes = kMaxStateBytes};

std::string status_text(OSStatus status) {
  return std::to_string(status);
}

// Runs the main-thread queue for one slice, or sleeps off the main thread, while a
// creation or a view request is awaited.
void wait_a_slice() {
  // On the main thread the run loop turns for 5 ms, returning after one handled source, so
  // callbacks scheduled there can run during the wait; any other thread sleeps 2 ms.
  if (platform::is_main_thread()) {
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, kRunLoopSlice, true);
  } else {
    std::this_thread::sleep_for(kWaitSlice);
  }
}

// Where an asynchronous creation leaves its result. Shared by the waiting opener and
// the completion, which may come after the opener gave up.
struct InstantiateSlot {
  std::mutex mutex;
  // Set once by the completion: the instance, which may be null, and its status.
  std::optional<std::pair<AudioComponentInstance, OSStatus>> result;
  // Set by the opener under the mutex when it gives up, so a completion arriving later disposes
  // the instance itself.
  bool abandoned = false;
};

void dispose_late_instance(void* instance) {
  AudioComponentInstanceDispose(static_cast<AudioComponentInstance>(instance));
}

void on_instantiated(void* context, AudioComponentInstance instance, OSStatus status) noexcept {
  // context is the heap-allocated shared_ptr handed to AudioComponentInstantiate; it keeps the
  // slot alive after the opener returned and is deleted here exactly once.
  auto* slot = static_cast<std::shared_ptr<InstantiateSlot>*>(context);
  bool abandoned;
  {
    std::lock_guard lock((*slot)->mutex);
    (*slot)->result = std::pair{instance, status};
    // This is read under the same lock the opener uses to set it, so only one side keeps the
    // instance: the opener if it saw the result first, or this callback if abandoned was already
    // set.
    abandoned = (*slot)->abandoned;
  }
  delete slot;
  // Nobody will use an instance that arrives after its opener gave up.
  if (abandoned && instance != nullptr) {
    if (platform::is_main_thread()) {
      dispose_late_instance(instance);
    } else {
      platform::post_main(dispose_late_instance, instance);
    }
  }
}

Result<AudioComponentInstance> instantiate_async(AudioComponent component) {
  const auto slot = std::make_shared<InstantiateSlot>();
  // The completion may run during the wait loop or after the timeout, and the slot serves both
  // cases.
  AudioComponentInstantiate(component, 0, on_instantiated,
                            new std::shared_ptr<InstantiateSlot>(slot));
  const auto start = Clock::now();
  std::optional<std::pair<AudioComponentInstance, OSStatus>> result;
  for (;;) {
    {
      std::lock_guard lock(slot->mutex);
      // The result and the timeout are checked under one lock, so a completion cannot arrive
      // between a miss and setting abandoned.
      if (slot->result) {
        result = slot->result;
        break;
      }
      if (Clock::now() - start > kInstantiateTimeout) {
        slot->abandoned = true;
        break;
      }
    }
    // The wait happens outside the lock, so the completion can take it meanwhile.
    wait_a_slice();
  }
  // After a timeout, an instance that still arrives belongs to on_instantiated.
  if (!result) return fail("AudioComponentInstantiate timed out", ErrorKind::TimedOut);
  // A success status that comes with a null instance also counts as a failure.
  if (result->second != noErr || result->first == nullptr) {
    return fail("AudioComponentInstantiate failed (OSStatus " + status_text(result->second) + ")");
  }
  return result->first;
}

Result<AudioComponentInstance> instantiate(AudioComponent component, UInt32 flags) {
  // Only units flagged for asynchronous creation take the waiting path; every other unit is
  // created synchronously on this thread.
  if (flags & kAudioComponentFlag_RequiresAsyncInstantiation) return instantiate_async(component);
  AudioComponentInstance instance = nullptr;
  const OSStatus status = AudioComponentInstanceNew(component, &instance);
  if (status != noErr || instance == nullptr) {
    return fail("AudioComponentInstanceNew failed (OSStatus " + status_text(status) + ")");
  }
  return instance;
}

void on_event(void* user_data, void*, const AudioUnitEvent* event, UInt64,
              AudioUnitParameterValue value) noexcept {
  // user_data is the EventQueue passed when the listener was created.
  if (user_data == nullptr || event == nullptr) return;
  Raw raw;
  switch (event->mEventType) {
    case kAudioUnitEvent_ParameterValueChange:
      raw = Raw{Raw::Kind::Value, event->mArgument.mParameter.mParameterID, value, false};
      break;
    case kAudioUnitEvent_BeginParameterChangeGesture:
    case kAudioUnitEvent_EndParameterChangeGesture:
      // Gesture raws carry no value; idle reads the current one when it turns the raw into a
      // notice.
      raw = Raw{Raw::Kind::Gesture, event->mArgument.mParameter.mParameterID, 0.0f,
                event->mEventType == kAudioUnitEvent_BeginParameterChangeGesture};
      break;
    case kAudioUnitEvent_PropertyChange:
      raw = Raw{Raw::Kind::Property, event->mArgument.mProperty.mPropertyID, 0.0f, false};
      break;
    default:
      return;
  }
  auto* queue = static_cast<EventQueue*>(user_data);
  try {
    // Keys pair "is a property" with the id, so a property and a parameter with the same number
    // stay apart. Gestures pass false as the last argument, while values and properties pass true.
    const bool property = raw.kind == Raw::Kind::Property;
    std::lock_guard lock(queue->mutex);
    (void)queue->raws.add(EventQueue::Key{property, raw.id}, raw, raw.kind != Raw::Kind::Gesture);
  } catch (...) {
    // Out of memory: the change is lost, the process is not.
  }
}

AudioUnitEvent parameter_event(AudioUnit unit, AudioUnitEventType type, AudioUnitParameterID id) {
  // Zero-initialised, so fields not set here hold nothing stray when the event is registered.
  AudioUnitEvent event{};
  event.mEventType = type;
  event.mArgument.mParameter = AudioUnitParameter{unit, id, kAudioUnitScope_Global, 0};
  return event;
}

// Text of a string the caller owns (+1 when `release`), released here.
std::string take_text(CFTypeRef value, bool release) {
  // A null or non-string value gives empty text.
  std::string text = platform::cf::string_text(value).value_or(std::string());
  // With release false the value belongs to someone else, such as the array that holds it.
  if (release && value != nullptr) CFRelease(value);
  return text;
}

void append_once(std::vector<Notice>& notices, const Notice& notice) {
  // The linear check keeps each distinct notice once per idle, in first-seen order, so a burst of
  // property events collapses into one notice.
  if (std::find(notices.begin(), notices.end(), notice) == notices.end()) {
    notices.push_back(notice);
  }
}

}  // namespace

// ---- Shared unit ------------------------------------------------------------------

void dispose(std::unique_ptr<Inner> inner) {
  // An Inner already handed off makes this a no-op.
  if (!inner) return;
  // Uninitialised only when the flag records initialisation; the instance is disposed either way.
  if (inner->initialized.load(std::memory_order_acquire)) AudioUnitUninitialize(inner->unit);
  AudioComponentInstanceDispose(inner->unit);
}

Unit::~Unit() {
  // Disposed at once on the thread recorded in thread_ or on the main thread. From any other
  // thread the Inner is released here, and the posted callback takes ownership again and disposes
  // it on the main thread.
  if (std::this_thread::get_id() == thread_ || platform::is_main_thread()) {
    dispose(std::move(inner_));
    return;
  }
  platform::post_main(
      [](void* inner) { dispose(std::unique_ptr<Inner>(static_cast<Inner*>(inner))); },
      inner_.release());
}

// ---- Opening ----------------------------------------------------------------------

Result<std::unique_ptr<Plugin>> open(const PluginInfo& info) {
  auto plugin = ORVANE_TRY(AuPlugin::open(info));
  return std::unique_ptr<Plugin>(std::move(plugin));
}

Result<std::unique_ptr<AuPlugin>> AuPlugin::open(const PluginInfo& info) {
  // The id must be three codes as written by id_text.
  const auto code = parse_id(info.plugin.id);
  if (!code) return fail("bad Audio Unit id " + quoted(info.plugin.id));
  const AudioComponent component = find_component(*code, info.plugin.path);
  if (component == nullptr) {
    return fail(info.plugin.name + " (" + info.plugin.id + ") isn't installed");
  }
  AudioComponentDescription description{};
  // Without a registry description the codes from the id are used with zero flags, so the unit is
  // created synchronously and not treated as version 3.
  if (AudioComponentGetDescription(component, &description) != noErr) {
    description = AudioComponentDescription{code->type, code->subtype, code->manufacturer, 0, 0};
  }
  const AudioComponentInstance instance = ORVANE_TRY_CTX(
      instantiate(component, description.componentFlags), "opening " + info.plugin.name);

  auto unit = std::make_shared<Unit>(instance);
  auto events = std::make_unique<EventQueue>();
  AUEventListenerRef listener = nullptr;
  // Notifications are scheduled on the main run loop in common modes. If creation fails, the
  // plug-in still opens, but without change events and with a null listener_.
  if (AUEventListenerCreate(on_event, events.get(), CFRunLoopGetMain(), kCFRunLoopCommonModes,
                            kNotificationInterval, kValueGranularity, &listener) != noErr) {
    listener = nullptr;
  }
  std::unique_ptr<AuPlugin> plugin(
      new AuPlugin(info, std::move(unit), std::move(events), listener, description.componentType,
                   (description.componentFlags & kAudioComponentFlag_IsV3AudioUnit) != 0));
  // Parameters are read before property events are registered; refresh_params registers the
  // parameter events itself.
  plugin->refresh_params();
  if (listener != nullptr) {
    for (const AudioUnitPropertyID property : kListenedProperties) {
      AudioUnitEvent event{};
      event.mEventType = kAudioUnitEvent_PropertyChange;
      event.mArgument.mProperty = AudioUnitProperty{instance, property, kAudioUnitScope_Global, 0};
      AUEventListenerAddEventType(listener, nullptr, &event);
    }
  }
  // Computed with the sample_rate_ in effect now; a Latency property event recomputes it later.
  plugin->latency_ = plugin->compute_latency();
  return plugin;
}

AuPlugin::AuPlugin(PluginInfo info, std::shared_ptr<Unit> unit, std::unique_ptr<EventQueue> events,
                   AUEventListenerRef listener, std::uint32_t component_type, bool is_v3)
    : info_(std::move(info)),
      unit_(std::move(unit)),
      events_(std::move(events)),
      listener_(listener),
      component_type_(component_type),
      is_v3_(is_v3) {}

AuPlugin::~AuPlugin() {
  if (editor_) detach_view(editor_->editor);
  if (listener_ != nullptr) AUListenerDispose(listener_);
  unit_.reset();
}

// ---- Parameters -------------------------------------------------------------------

const Param* AuPlugin::find(std::uint32_t id) const {
  // index_ maps a parameter id to its position in params_. Both are rebuilt together, so a
  // returned pointer lasts until the next refresh.
  const auto found = index_.find(id);
  return found == index_.end() ? nullptr : &params_[found->second];
}

void AuPlugin::refresh_params() {
  // The old registrations are removed while params_ still lists them, and the new ids are
  // registered after params_ is replaced.
  listen_params(false);
  std::vector<AudioUnitParameterID> ids;
  UInt32 size = 0;
  if (AudioUnitGetPropertyInfo(unit(), kAudioUnitProperty_ParameterList, kAudioUnitScope_Global, 0,
                               &size, nullptr) == noErr) {
    // The info gives a size in bytes: 12 bytes make room for three ids.
    ids.resize(size / sizeof(AudioUnitParameterID));
    UInt32 read = static_cast<UInt32>(ids.size() * sizeof(AudioUnitParameterID));
    if (ids.empty() ||
        AudioUnitGetProperty(unit(), kAudioUnitProperty_ParameterList, kAudioUnitScope_Global, 0,
                             ids.data(), &read) != noErr) {
      // An empty list or a failed read leaves the unit with no parameters.
      ids.clear();
    } else {
      // Trimmed to what the unit actually wrote, never grown.
      ids.resize(std::min<std::size_t>(ids.size(), read / sizeof(AudioUnitParameterID)));
    }
  }

  // Clump names are fetched once per clump id per refresh, and parameters in one clump share its
  // module text.
  std::map<std::uint32_t, std::string> clumps;
  std::vector<Param> params;
  params.reserve(ids.size());
  for (const AudioUnitParameterID id : ids) {
    AudioUnitParameterInfo info{};
    UInt32 info_size = sizeof info;
    if (AudioUnitGetProperty(unit(), kAudioUnitProperty_ParameterInfo, kAudioUnitScope_Global, id,
                             &info, &info_size) != noErr) {
      // A parameter whose info can't be read is left out rather than shown with defaults.
      continue;
    }
    // The release flag covers both cfNameString and unitName.
    const bool release = (info.flags & kAudioUnitParameterFlag_CFNameRelease) != 0;
    Param param;
    if ((info.flags & kAudioUnitParameterFlag_HasCFNameString) && info.cfNameString != nullptr) {
      param.info.name = take_text(info.cfNameString, release);
    } else {
      // Without a CF name, the fixed C buffer is read, bounded by its size.
      param.info.name = read_c_string(info.name, sizeof info.name);
    }
    // Released with the name by the same flag; only a custom unit's label is used.
    const std::string unit_label = take_text(info.unitName, release);
    if (info.unit == kAudioUnitParameterUnit_CustomUnit) param.unit_name = unit_label;

    if ((info.flags & kAudioUnitParameterFlag_HasClump) && info.clumpID != 0) {
      auto cached = clumps.find(info.clumpID);
      if (cached == clumps.end()) {
        AudioUnitParameterNameInfo name{info.clumpID, kAudioUnitParameterName_Full, nullptr};
        UInt32 name_size = sizeof name;
        std::string text;
        if (AudioUnitGetProperty(unit(), kAudioUnitProperty_ParameterClumpName,
                                 kAudioUnitScope_Global, 0, &name, &name_size) == noErr) {
          text = take_text(name.outName, true);
        }
        // A failed lookup caches empty text, so the unit isn't asked again for that clump in this
        // refresh.
        cached = clumps.emplace(info.clumpID, std::move(text)).first;
      }
      param.info.module = cached->second;
    }

    if (info.unit == kAudioUnitParameterUnit_Indexed) {
      CFArrayRef strings = nullptr;
      UInt32 strings_size = sizeof strings;
      if (AudioUnitGetProperty(unit(), kAudioUnitProperty_ParameterValueStrings,
                               kAudioUnitScope_Global, id, &strings, &strings_size) == noErr &&
          strings != nullptr) {
        // Owned from here and released at scope end, even when the value isn't an array.
        const Ref owned = Ref::adopt(strings);
        if (CFGetTypeID(strings) == CFArrayGetTypeID()) {
          const CFIndex count = CFArrayGetCount(strings);
          for (CFIndex i = 0; i < count; ++i) {
            // The elements belong to the array, so they are not released.
            param.value_strings.push_back(take_text(CFArrayGetValueAtIndex(strings, i), false));
          }
        }
      }
    }

    param.range = make_range(id, info.minValue, info.maxValue, info.flags, info.unit);
    param.flags = info.flags;
    param.param_unit = info.unit;
    param.info.id = id;
    // The default is normalised against the range built just above.
    param.info.default_value = to_normal(param.range, info.defaultValue);
    param.info.steps = steps(param.range);
    const bool writable = (info.flags & kAudioUnitParameterFlag_IsWritable) != 0;
    // Automatable needs writable and not non-real-time; hidden covers read-only and meter
    // parameters.
    param.info.automatable = writable && !(info.flags & kAudioUnitParameterFlag_NonRealTime);
    param.info.hidden = !writable || (info.flags & kAudioUnitParameterFlag_MeterReadOnly);
    param.info.bypass = false;
    params.push_back(std::move(param));
  }

  params_ = std::move(params);
  index_.clear();
  // If ids repeat, the index points at the later position.
  for (std::size_t i = 0; i < params_.size(); ++i) index_[params_[i].info.id] = i;
  listen_params(true);

  auto ranges = std::make_unique<std::vector<Range>>();
  ranges->reserve(params_.size());
  for (const Param& param : params_) ranges->push_back(param.range);
  // Sorted by id; stable_sort keeps list order among equal ids.
  std::stable_sort(ranges->begin(), ranges->end(),
                   [](const Range& a, const Range& b) { return a.id < b.id; });
  unit_->inner().ranges.publish(std::move(ranges));
}

void AuPlugin::listen_params(bool add) {
  // Nothing is registered or removed without parameters or a listener.
  if (params_.empty() || listener_ == nullptr) return;
  for (const Param& param : params_) {
    for (const AudioUnitEventType type :
         {kAudioUnitEvent_ParameterValueChange, kAudioUnitEvent_BeginParameterChangeGesture,
          kAudioUnitEvent_EndParameterChangeGesture}) {
      const AudioUnitEvent event = parameter_event(unit(), type, param.info.id);
      if (add) {
        AUEventListenerAddEventType(listener_, nullptr, &event);
      } else {
        AUEventListenerRemoveEventType(listener_, nullptr, &event);
      }
    }
  }
}

std::vector<ParamInfo> AuPlugin::params() {
  std::vector<ParamInfo> out;
  out.reserve(params_.size());
  for (const Param& param : params_) out.push_back(param.info);
  return out;
}

double AuPlugin::value(std::uint32_t id) {
  const Param* param = find(id);
  // Unknown ids and failed reads both give 0.
  if (param == nullptr) return 0.0;
  AudioUnitParameterValue plain = 0;
  if (AudioUnitGetParameter(unit(), id, kAudioUnitScope_Global, 0, &plain) != noErr) return 0.0;
  return to_normal(param->range, plain);
}

void AuPlugin::set_value(std::uint32_t id, double value) {
  const Param* param = find(id);
  if (param == nullptr) return;
  const AudioUnitParameter target{unit(), id, kAudioUnitScope_Global, 0};
  // Sent as our own listener, so the change does not come back to us as an event.
  AUParameterSet(listener_, nullptr, &target, from_normal(param->range, value), 0);
}

std::string AuPlugin::format_value(std::uint32_t id, double value) {
  const Param* param = find(id);
  if (param == nullptr) return {};
  const AudioUnitParameterValue plain = from_normal(param->range, value);
  // When the unit offers strings its own text is used; value_text covers the other cases and a
  // null string.
  if (param->flags & kAudioUnitParameterFlag_ValuesHaveStrings) {
    AudioUnitParameterStringFromValue request{id, &plain, nullptr};
    UInt32 size = sizeof request;
    if (AudioUnitGetProperty(unit(), kAudioUnitProperty_ParameterStringFromValue,
                             kAudioUnitScope_Global, 0, &request, &size) == noErr &&
        request.outString != nullptr) {
      // outString is handed over retained and released here.
      return take_text(request.outString, true);
    }
  }
  return value_text(*param, plain);
}

std::optional<double> AuPlugin::parse_value(std::uint32_t id, std::string_view text) {
  const Param* param = find(id);
  if (param == nullptr) return std::nullopt;
  // The trimmed text goes to both the unit and the fallback.
  const std::string_view trimmed = trim_white_space(text);
  if (param->flags & kAudioUnitParameterFlag_ValuesHaveStrings) {
    const Ref string = platform::cf::make_string(trimmed);
    AudioUnitParameterValueFromString request{id, string.as<CFStringRef>(), 0.0f};
    UInt32 size = sizeof request;
    // If the string can't be made or the unit can't parse it, text_value decides.
    if (string && AudioUnitGetProperty(unit(), kAudioUnitProperty_ParameterValueFromString,
                                       kAudioUnitScope_Global, 0, &request, &size) == noErr) {
      return to_normal(param->range, request.outValue);
    }
  }
  return text_value(*param, trimmed);
}

// ---- Latency and notices ----------------------------------------------------------

std::uint32_t AuPlugin::compute_latency() const {
  Float64 seconds = 0;
  UInt32 size = sizeof seconds;
  if (AudioUnitGetProperty(unit(), kAudioUnitProperty_Latency, kAudioUnitScope_Global, 0, &seconds,
                           &size) != noErr) {
    return 0;
  }
  // Seconds times rate: 0.005 s at 48000 Hz gives 240 samples. Negative results clamp to 0 and
  // huge ones to the largest uint32.
  const std::int64_t samples = round_nearest(seconds * sample_rate_);
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(samples, 0, std::numeric_limits<std::uint32_t>::max()));
}

std::vector<Notice> AuPlugin::idle(WindowHost& windows) {
  // The editor size is followed before any events are handled.
  follow_editor_size(windows);
  std::vector<Raw> raws;
  {
    std::lock_guard lock(events_->mutex);
    // The queue is emptied under the lock and handled outside it, so on_event never waits on
    // notice work.
    raws = events_->raws.take();
  }
  unit_->inner().ranges.collect();

  std::vector<Notice> notices;
  for (const Raw& raw : raws) {
    switch (raw.kind) {
      case Raw::Kind::Property:
        if (raw.id == kAudioUnitProperty_ParameterList) {
          // The list is rebuilt at once, so later raws in this batch are looked up in the new
          // list.
          refresh_params();
          append_once(notices, Notice::params_changed());
        } else if (raw.id == kAudioUnitProperty_Latency) {
          const std::uint32_t latency = compute_latency();
          // A latency notice goes out only when the sample count actually changed.
          if (latency != latency_) {
            latency_ = latency;
            append_once(notices, Notice::latency_changed(latency));
          }
        } else {
          // The remaining listened properties, PresentPreset and ClassInfo, both mean the state
          // changed.
          append_once(notices, Notice::state_dirty());
        }
        break;
      case Raw::Kind::Gesture:
        // Raws for ids no longer listed are dropped.
        if (const Param* param = find(raw.id)) {
          AudioUnitParameterValue plain = 0;
          const double value =
              AudioUnitGetParameter(unit(), raw.id, kAudioUnitScope_Global, 0, &plain) == noErr
                  ? to_normal(param->range, plain)
                  : 0.0;
          // The value is read now, not when the gesture happened; a failed read reports 0.
          notices.push_back(Notice::param_changed(raw.id, value, raw.begin));
        }
        break;
      case Raw::Kind::Value:
        if (const Param* param = find(raw.id)) {
          notices.push_back(Notice::param_changed(raw.id, to_normal(param->range, raw.value)));
        }
        break;
    }
  }
  return notices;
}

// ---- State ------------------------------------------------------------------------

Result<std::vector<std::uint8_t>> AuPlugin::save_state() {
  CFPropertyListRef list = nullptr;
  UInt32 size = sizeof list;
  const OSStatus status = AudioUnitGetProperty(unit(), kAudioUnitProperty_ClassInfo,
                                               kAudioUnitScope_Global, 0, &list, &size);
  // Adopted only on success, so a failed call takes no ownership.
  const Ref owned = Ref::adopt(status == noErr ? list : nullptr);
  if (!owned) return fail("the unit has no state (ClassInfo)");
  // Measured before it is copied and written: a unit can hand over a small tree that
  // holds one large value many times, which writing out would multiply.
  const platform::cf::PlistExtent extent = platform::cf::plist_extent(owned.get(), kStateExtent);
  if (extent.bytes > kStateExtent.bytes) return fail(state_too_large());
  if (extent.values > kStateExtent.values) {
    return fail("the unit's state holds more than " + std::to_string(kStateExtent.values) +
                " values");
  }
  CFErrorRef error = nullptr;
  const Ref data = Ref::adopt(
      CFPropertyListCreateData(nullptr, owned.get(), kCFPropertyListBinaryFormat_v1_0, 0, &error));
  // Adopted so the error is released on every return below, after error_text has read it.
  const Ref error_owned = Ref::adopt(error);
  if (!data) return fail("serializing the unit's state: " + platform::cf::error_text(error));
  const auto bytes = data.as<CFDataRef>();
  const UInt8* begin = CFDataGetBytePtr(bytes);
  const CFIndex length = CFDataGetLength(bytes);
  // An empty serialization yields empty bytes, not a failure.
  if (begin == nullptr || length <= 0) return std::vector<std::uint8_t>{};
  // Checked again on the real byte count, because the binary form's size can differ from the
  // measured extent.
  if (static_cast<std::uint64_t>(length) > kMaxStateBytes) return fail(state_too_large());
  return std::vector<std::uint8_t>(begin, begin + length);
}

Result<void> AuPlugin::load_state(std::span<const std::uint8_t> bytes) {
  const Ref data =
      Ref::adopt(CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size())));
  CFErrorRef error = nullptr;
  const Ref list = Ref::adopt(CFPropertyListCreateWithData(
      nullptr, data.as<CFDataRef>(), kCFPropertyListImmutable, nullptr, &error));
  const Ref error_owned = Ref::adopt(error);
  if (!list) return fail("reading Audio Unit state: " + platform::cf::error_text(error));
  CFPropertyListRef value = list.get();
  const OSStatus status = AudioUnitSetProperty(unit(), kAudioUnitProperty_ClassInfo,
                                               kAudioUnitScope_Global, 0, &value, sizeof value);
  if (status != noErr) {
    return fail("setting the unit's state failed (OSStatus " + status_text(status) + ")");
  }
  const AudioUnitParameter any{unit(), kAUParameterListener_AnyParameter, kAudioUnitScope_Global,
                               0};
  // Tells listeners that any parameter may have changed, since a loaded state can change them all
  // at once.
  AUParameterListenerNotify(listener_, nullptr, &any);
  return {};
}

// ---- Editor -----------------------------------------------------------------------

bool AuPlugin::has_editor() {
  return unit_has_editor(unit(), is_v3_);
}

Result<void> AuPlugin::open_editor(WindowHost& windows) {
  // A second open keeps the editor that is already open.
  if (editor_) return {};
  const std::string title = info_.plugin.name + " \u2014 " + info_.plugin.vendor;
  const Editor editor = ORVANE_TRY(make_editor(unit()));
  // A view that can't be measured gets a 1 x 1 window, and follow_editor_size grows it once the
  // view reports a size.
  const ViewSize size = view_size(editor).value_or(ViewSize{});
  auto window = windows.create(title, static_cast<std::uint32_t>(size.width),
                               static_cast<std::uint32_t>(size.height), false);
  if (!window) return fail(std::move(window).error());
  // Only an X11 parent can hold the view, so any other window is closed again.
  if (window->parent.kind != ParentHandle::Kind::X11) {
    windows.close(window->id);
    return fail("Audio Unit editors need a native window");
  }
  set_view_origin(editor);
  attach_view(editor, static_cast<unsigned long>(window->parent.handle));
  editor_ = OpenEditor{editor, size.width, size.height, window->id};
  return {};
}

void AuPlugin::close_editor(WindowHost& windows) {
  if (!editor_) return;
  // editor_ is cleared before detaching, so a repeated call does nothing.
  const OpenEditor open = *std::exchange(editor_, std::nullopt);
  detach_view(open.editor);
  windows.close(open.window);
}

void AuPlugin::follow_editor_size(WindowHost& windows) {
  if (!editor_) return;
  const auto measured = view_size(editor_->editor);
  if (!measured) return;
  const ViewSize size = *measured;
  // Exact comparison works because view_size rounds each side to whole pixels.
  if (size.width == editor_->width && size.height == editor_->height) return;
  editor_->width = size.width;
  editor_->height = size.height;
  windows.resize(editor_->window, static_cast<std::uint32_t>(size.width),
                 static_cast<std::uint32_t>(size.height));
  // After the window resize, the view is moved back to the top-left corner.
  set_view_origin(editor_->editor);
}

}  // namespace orvane::au
