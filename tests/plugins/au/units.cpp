// The test Audio Units: one executable, four factories (see test_units.h).
//   effect      a gain effect with rich parameters, state, latency, a Cocoa-route view
//   instrument  a sine synth taking MIDI, echoing it to its MIDI output, with a view
//               delivered through the view controller
//   async       the effect, registered as needing asynchronous creation
//   failing     Open fails
// Written only against the published component interface and the CoreFoundation
// values, as a component from elsewhere would be.

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_toolbox.h"
#include "platform/core_foundation.h"
#include "test_units.h"

// Marks the factory and query functions as C-linkage symbols visible outside the shared object, so
// a loader can find them by name.
#define EXPORT extern "C" __attribute__((visibility("default")))

using namespace orvane::au_test;

namespace {

// Chosen by the factory that made the unit: Effect and Instrument differ in buses, views and
// rendering, and Failing units refuse Open.
enum class Kind { Effect, Instrument, Failing };

// Static description of one parameter slot, copied into AudioUnitParameterInfo by fill_info;
// unit_name is non-null only for the custom-unit parameter, where it becomes the info's unitName
// string.
struct ParamDef {
  const char* name;
  AudioUnitParameterUnit unit;
  Float32 min, max, initial;
  UInt32 flags;
  const char* unit_name;
};

// Shorthand for a parameter the host may both read and write; Meter omits the writable flag.
constexpr UInt32 kRW = kAudioUnitParameterFlag_IsReadable | kAudioUnitParameterFlag_IsWritable;

const ParamDef PARAMS[kParameterSlots] = {
    {"Gain", kAudioUnitParameterUnit_Decibels, -60, 12, 0, kRW, nullptr},
    {"Cutoff", kAudioUnitParameterUnit_Hertz, 20, 20000, 1000,
     kRW | kAudioUnitParameterFlag_DisplayLogarithmic | kAudioUnitParameterFlag_HasClump, nullptr},
    {"Resonance", kAudioUnitParameterUnit_Generic, 0, 1, 0.5f,
     kRW | kAudioUnitParameterFlag_DisplaySquared | kAudioUnitParameterFlag_HasClump, nullptr},
    {"Mode", kAudioUnitParameterUnit_Indexed, 0, 2, 0, kRW, nullptr},
    {"Bypass", kAudioUnitParameterUnit_Boolean, 0, 1, 0, kRW, nullptr},
    {"Mix", kAudioUnitParameterUnit_Percent, 0, 100, 100,
     kRW | kAudioUnitParameterFlag_ValuesHaveStrings, nullptr},
    {"Stages", kAudioUnitParameterUnit_CustomUnit, 1, 8, 2,
     kRW | kAudioUnitParameterFlag_DisplayCubeRoot | kAudioUnitParameterFlag_NonRealTime, "stages"},
    {"Meter", kAudioUnitParameterUnit_Generic, 0, 1, 0,
     kAudioUnitParameterFlag_IsReadable | kAudioUnitParameterFlag_MeterReadOnly, nullptr},
    {"Extra", kAudioUnitParameterUnit_Generic, 0, 1, 0.25f, kRW, nullptr},
};

// Display names for the Mode values 0, 1 and 2, returned as the Mode parameter's value strings.
const char* const MODE_NAMES[] = {"Clean", "Warm", "Hot"};

// Returns a new CFString that the caller owns and must release.
CFStringRef make_string(const char* text) {
  return CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
}

// Copies a CFString through a fixed 256-byte buffer. It returns an empty string for null or when
// conversion fails, which includes text whose UTF-8 form with its terminator does not fit in 256
// bytes.
std::string text_of(CFStringRef string) {
  char buffer[256];
  if (string == nullptr ||
      !CFStringGetCString(string, buffer, sizeof buffer, kCFStringEncodingUTF8)) {
    return {};
  }
  return buffer;
}

// New CFNumber owned by the caller; component codes are stored widened to 64 bits.
CFNumberRef make_number(SInt64 value) {
  return CFNumberCreate(nullptr, kCFNumberSInt64Type, &value);
}

// One registration from AddPropertyListener; removal matches on all three fields.
struct PropertyListener {
  AudioUnitPropertyID id;
  AudioUnitPropertyListenerProc proc;
  void* user_data;
};

// Whole state of one instance. The factory returns the address of `interface`, and because that
// field comes first, the `self` pointer the host passes back can be cast straight to Unit by
// unit_of.
struct Unit {
  AudioComponentPlugInInterface interface;  // first: the factory's result is `self`
  Kind kind = Kind::Effect;
  AudioComponentDescription description{};
  AudioComponentInstance instance = nullptr;

  // Parameter values indexed by ID, atomic so host threads can read and write them while render
  // uses them.
  std::atomic<Float32> values[kParameterSlots];
  // While true, Extra appears in the parameter list and is accepted by get and set; toggled by
  // kTestProperty_ExtraParameter.
  std::atomic<bool> extra_listed{false};
  // Reported as kAudioUnitProperty_Latency; changed through kTestProperty_Latency, which also
  // notifies listeners.
  std::atomic<Float64> latency{kDefaultLatency};
  // Shape of the nested "bulk" entry copy_state adds to ClassInfo; a depth of 0 adds no entry.
  TestSharedState shared_state{};  // main thread

  // Guards only the listener vector; tell copies it under the lock and calls listeners without the
  // lock held, so a listener may add or remove listeners without deadlocking.
  std::mutex listeners_mutex;
  std::vector<PropertyListener> listeners;

  // Audio setup, changed only while uninitialized (as the published model asks).
  Float64 sample_rate = 44100;
  // Upper bound on frames per render call: render refuses more, and Initialize sizes scratch from
  // it.
  UInt32 max_frames = 1156;
  // Input bus channel count; 0 for the instrument, which has no input bus.
  UInt32 input_channels = 2;
  UInt32 output_channels = 2;
  // Input source set through SetRenderCallback; the effect pulls its input through it during
  // render.
  AURenderCallbackStruct input{};
  // Host callbacks queried by ask_host at the start of every render.
  HostCallbackInfo host{};
  // Destination for the instrument's MIDI echo.
  AUMIDIOutputCallbackStruct midi_output{};
  // Four regions of max_frames floats each: regions 0 and 1 receive pulled input, and regions 2
  // and 3 back output buffers the host leaves with null data.
  std::vector<Float32> scratch;  // input and own output memory, made by Initialize

  // Counters and captured host values returned by kTestProperty_Probe; the setup fields in the
  // returned copy are overwritten from live fields at read time.
  TestProbe probe{};

  // MIDI waiting for the next render.
  TestMidi pending[64];
  // Number of valid entries in pending; events beyond 64 are dropped, and the count goes back to 0
  // after each successful render.
  UInt32 pending_count = 0;
  // Instrument voice.
  int note = -1;
  // The instrument's current note is -1 when silent; phase is in radians. Reset clears both.
  Float64 phase = 0;

  // The view: a window on the unit's own display connection.
  Display* display = nullptr;
  // Made by make_view at most once per unit; 0 means no window yet.
  Window view = 0;
  // Joined before another request starts it and by the destructor, so at most one delivery thread
  // exists per unit.
  std::thread controller;  // delivers the view-controller view
  // Thread that ran Open; close counts a close from any other thread as foreign.
  std::thread::id opened_on;
  // Set by the factory for the kMonoOnly subtype: output is then one channel, and output-scope
  // formats with other channel counts are refused.
  bool mono_only = false;

  // Seeds parameter values from PARAMS; the instrument gets no input channels.
  explicit Unit(Kind k) {
    for (UInt32 i = 0; i < kParameterSlots; ++i) values[i] = PARAMS[i].initial;
    if (k == Kind::Instrument) input_channels = 0;
    kind = k;
  }

  // Calls every listener registered for `id`, on the calling thread, with the given scope and
  // element. For example, setting kTestProperty_Latency calls tell(kAudioUnitProperty_Latency),
  // which reaches each latency listener with global scope and element 0.
  void tell(AudioUnitPropertyID id, AudioUnitScope scope = kAudioUnitScope_Global,
            AudioUnitElement element = 0) {
    std::vector<PropertyListener> copy;
    {
      std::lock_guard lock(listeners_mutex);
      copy = listeners;
    }
    for (const auto& l : copy) {
      if (l.id == id) l.proc(l.user_data, instance, id, scope, element);
    }
  }

  // IDs 0 through kExtra-1 always, with kExtra appended only while extra_listed is set; both the
  // size and the contents of ParameterList come from here, so they agree.
  std::vector<AudioUnitParameterID> parameter_list() const {
    std::vector<AudioUnitParameterID> ids;
    for (UInt32 i = 0; i < kExtra; ++i) ids.push_back(i);
    if (extra_listed) ids.push_back(kExtra);
    return ids;
  }

  // Same rule as parameter_list, applied to one ID; any ID above kExtra is never listed.
  bool listed(AudioUnitParameterID id) const {
    return id < kExtra || (id == kExtra && extra_listed);
  }

  // Creates the window on the first call and returns that same window afterwards, ignoring later
  // sizes. It opens this unit's own X display connection lazily and returns 0 if no display can be
  // opened. XSync makes the window exist on the server before the handle is handed out. Both the
  // controller thread and the view function reach this.
  Window make_view(UInt32 width, UInt32 height) {
    if (view != 0) return view;
    if (display == nullptr) display = XOpenDisplay(nullptr);
    if (display == nullptr) return 0;
    view = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, width, height, 0, 0,
                               0x204060);
    XSync(display, False);
    probe.view = view;
    return view;
  }

  // Joins any pending view delivery first, since that thread uses this unit, then destroys the
  // window on the display it was made on and closes that display.
  ~Unit() {
    if (controller.joinable()) controller.join();
    if (display != nullptr) {
      if (view != 0) XDestroyWindow(display, view);
      XCloseDisplay(display);
    }
  }
};

// Valid only because interface is the first member of Unit; see make.
Unit* unit_of(void* self) {
  return static_cast<Unit*>(self);
}

// The open units by their instance handles, for the view factory, which is given the
// handle only.
std::mutex UNITS_MUTEX;
// Filled by open and emptied by close; read by unit_by_instance and OrvaneTestLiveUnits, always
// under UNITS_MUTEX.
std::vector<Unit*> UNITS;

// Linear search by the handle given to Open; null when no open unit has it.
Unit* unit_by_instance(AudioUnit instance) {
  std::lock_guard lock(UNITS_MUTEX);
  for (Unit* u : UNITS) {
    if (u->instance == instance) return u;
  }
  return nullptr;
}

// ---- Parameters

// kTestProperty_HoldReads, for every unit of the process.
std::atomic<bool> HOLD_READS{false};
// While HOLD_READS is set, each get_parameter call blocks, and HELD_READS counts the calls
// currently blocked; the probe reports that count.
std::atomic<UInt32> HELD_READS{0};

// A held read waits in 1 ms sleeps for at most 10000 rounds, so roughly ten seconds or more, then
// proceeds even if still held. After that, only global scope and listed IDs are accepted; element
// is ignored.
OSStatus get_parameter(void* self, AudioUnitParameterID id, AudioUnitScope scope, AudioUnitElement,
                       AudioUnitParameterValue* out) {
  if (HOLD_READS.load()) {
    ++HELD_READS;
    for (int waited = 0; HOLD_READS.load() && waited < 10000; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    --HELD_READS;
  }
  Unit* u = unit_of(self);
  if (scope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
  if (!u->listed(id)) return kAudioUnitErr_InvalidParameter;
  if (out == nullptr) return kAudio_ParamError;
  *out = u->values[id];
  return noErr;
}

// Stores the value as given, with no clamping to the parameter's range; the trailing buffer-offset
// argument is ignored.
OSStatus set_parameter(void* self, AudioUnitParameterID id, AudioUnitScope scope, AudioUnitElement,
                       AudioUnitParameterValue value, UInt32) {
  Unit* u = unit_of(self);
  if (scope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
  if (!u->listed(id)) return kAudioUnitErr_InvalidParameter;
  u->values[id] = value;
  return noErr;
}

// Zeroes info, then fills it from PARAMS. Meter's name goes only into the fixed char array. Every
// other parameter gets a new CFString with the release flag set, so the host releases it.
// Parameters flagged HasClump get kFilterClump.
void fill_info(AudioUnitParameterID id, AudioUnitParameterInfo& info) {
  const ParamDef& param = PARAMS[id];
  std::memset(&info, 0, sizeof info);
  info.unit = param.unit;
  info.minValue = param.min;
  info.maxValue = param.max;
  info.defaultValue = param.initial;
  info.flags = param.flags;
  if (id == kMeter) {
    std::snprintf(info.name, sizeof info.name, "%s", param.name);
  } else {
    info.cfNameString = make_string(param.name);
    info.flags |= kAudioUnitParameterFlag_HasCFNameString | kAudioUnitParameterFlag_CFNameRelease;
  }
  if (param.flags & kAudioUnitParameterFlag_HasClump) info.clumpID = kFilterClump;
  if (param.unit_name != nullptr) info.unitName = make_string(param.unit_name);
}

// ---- State (ClassInfo)

CFDictionaryRef copy_state(Unit* u) {
  // The dictionary retains keys and values; put releases its own references, so the dictionary
  // holds the only ones, and the caller owns the returned dictionary.
  CFMutableDictionaryRef state = CFDictionaryCreateMutable(
      nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  const auto put = [&](const char* key, CFTypeRef value) {
    CFStringRef k = make_string(key);
    CFDictionarySetValue(state, k, value);
    CFRelease(k);
    CFRelease(value);
  };
  put("version", make_number(0));
  put("type", make_number(u->description.componentType));
  put("subtype", make_number(u->description.componentSubType));
  put("manufacturer", make_number(u->description.componentManufacturer));
  put("name", make_string("Untitled"));
  Float32 values[kParameterSlots];
  for (UInt32 i = 0; i < kParameterSlots; ++i) values[i] = u->values[i];
  // Parameter values as raw native Float32 bytes, kParameterSlots of them; restore_state demands
  // exactly this length.
  put("data", CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(values), sizeof values));
  // Builds `depth` levels. The bottom level is a CFData of `bytes` zero bytes, and each level
  // above is an array holding `copies` references to the level below. For example, depth 2 with
  // copies 3 gives an array of three references to one array, which holds three references to the
  // data. Arrays retain their elements, so releasing the lower level keeps it alive.
  if (u->shared_state.depth > 0) {
    const std::vector<UInt8> bytes(u->shared_state.bytes);
    CFTypeRef level = CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size()));
    for (UInt32 i = 0; i < u->shared_state.depth; ++i) {
      std::vector<const void*> copies(u->shared_state.copies, level);
      CFTypeRef above = CFArrayCreate(nullptr, copies.data(), static_cast<CFIndex>(copies.size()),
                                      &kCFTypeArrayCallBacks);
      CFRelease(level);
      level = above;
    }
    put("bulk", level);
  }
  return state;
}

// Reads only the "data" entry; type, subtype and name are not checked. A list that is not a
// dictionary, or whose data is missing, not CFData or of the wrong length, is refused with values
// unchanged. Restoring is allowed while initialized, and no listener is told.
OSStatus restore_state(Unit* u, CFPropertyListRef list) {
  if (list == nullptr || CFGetTypeID(list) != CFDictionaryGetTypeID()) {
    return kAudioUnitErr_InvalidPropertyValue;
  }
  CFStringRef key = make_string("data");
  const void* data = CFDictionaryGetValue(static_cast<CFDictionaryRef>(list), key);
  CFRelease(key);
  if (data == nullptr || CFGetTypeID(data) != CFDataGetTypeID() ||
      CFDataGetLength(static_cast<CFDataRef>(data)) != sizeof(Float32) * kParameterSlots) {
    return kAudioUnitErr_InvalidPropertyValue;
  }
  Float32 values[kParameterSlots];
  std::memcpy(values, CFDataGetBytePtr(static_cast<CFDataRef>(data)), sizeof values);
  for (UInt32 i = 0; i < kParameterSlots; ++i) u->values[i] = values[i];
  return noErr;
}

// ---- Properties

bool good_format(const Unit& u, AudioUnitScope scope, const AudioStreamBasicDescription& f) {
  // Accepts only 32-bit native-float, packed, non-interleaved linear PCM with 1 or 2 channels; a
  // mono-only unit also refuses anything but 1 channel on the output scope. Sample rate and byte
  // counts are not examined.
  if (u.mono_only && scope == kAudioUnitScope_Output && f.mChannelsPerFrame != 1) return false;
  return f.mFormatID == kAudioFormatLinearPCM &&
         f.mFormatFlags ==
             (kAudioFormatFlagsNativeFloatPacked | kAudioFormatFlagIsNonInterleaved) &&
         f.mBitsPerChannel == 32 && (f.mChannelsPerFrame == 1 || f.mChannelsPerFrame == 2);
}

// The one format this unit reports: each buffer holds one channel, so bytes per packet and per
// frame are 4 and frames per packet is 1.
AudioStreamBasicDescription format_of(Float64 rate, UInt32 channels) {
  return {rate,
          kAudioFormatLinearPCM,
          kAudioFormatFlagsNativeFloatPacked | kAudioFormatFlagIsNonInterleaved,
          4,
          1,
          4,
          channels,
          32,
          0};
}

// Size and writability of a property, or a status.
OSStatus property_info(Unit* u, AudioUnitPropertyID id, AudioUnitScope scope,
                       AudioUnitElement element, UInt32* size, Boolean* writable) {
  // Both get_property and set_property validate through here first, so a property refused for this
  // scope, element or kind is neither readable nor writable. Sizes are the exact structure sizes
  // the getters copy.
  UInt32 s = 0;
  Boolean w = 0;
  const bool global = scope == kAudioUnitScope_Global;
  switch (id) {
    case kAudioUnitProperty_ClassInfo:
      s = sizeof(CFPropertyListRef);
      w = 1;
      break;
    case kAudioUnitProperty_SampleRate:
      s = sizeof(Float64);
      w = 1;
      break;
    case kAudioUnitProperty_ParameterList:
      // Outside global scope the list is empty, so its size is 0.
      s = global ? sizeof(AudioUnitParameterID) * u->parameter_list().size() : 0;
      break;
    case kAudioUnitProperty_ParameterInfo:
      if (!global) return kAudioUnitErr_InvalidScope;
      // For this property the element carries the parameter ID.
      if (!u->listed(element)) return kAudioUnitErr_InvalidParameter;
      s = sizeof(AudioUnitParameterInfo);
      break;
    case kAudioUnitProperty_StreamFormat:
      // The instrument has no input bus, so it has no input-scope format; any other non-global
      // scope passes with element 0.
      if (scope == kAudioUnitScope_Input && u->kind == Kind::Instrument) {
        return kAudioUnitErr_InvalidScope;
      }
      if (global || element != 0) return kAudioUnitErr_InvalidElement;
      s = sizeof(AudioStreamBasicDescription);
      w = 1;
      break;
    case kAudioUnitProperty_ElementCount:
      s = sizeof(UInt32);
      break;
    case kAudioUnitProperty_Latency:
    case kAudioUnitProperty_TailTime:
      s = sizeof(Float64);
      break;
    case kAudioUnitProperty_MaximumFramesPerSlice:
      s = sizeof(UInt32);
      w = 1;
      break;
    case kAudioUnitProperty_ParameterValueStrings:
      // Only the Mode parameter has value strings.
      if (element != kMode) return kAudioUnitErr_InvalidProperty;
      s = sizeof(CFArrayRef);
      break;
    case kAudioUnitProperty_SetRenderCallback:
      // Only the effect pulls input.
      if (u->kind == Kind::Instrument) return kAudioUnitErr_InvalidProperty;
      s = sizeof(AURenderCallbackStruct);
      w = 1;
      break;
    case kAudioUnitProperty_HostCallbacks:
      s = sizeof(HostCallbackInfo);
      w = 1;
      break;
    case kAudioUnitProperty_CocoaUI:
      // Only the effect names a Cocoa view; the instrument hands its view over through
      // RequestViewController.
      if (u->kind != Kind::Effect) return kAudioUnitErr_InvalidProperty;
      s = sizeof(AudioUnitCocoaViewInfo);
      break;
    // Request-style properties are filled in place by get_property; they report a size but are not
    // writable.
    case kAudioUnitProperty_ParameterStringFromValue:
      s = sizeof(AudioUnitParameterStringFromValue);
      break;
    case kAudioUnitProperty_ParameterClumpName:
      s = sizeof(AudioUnitParameterNameInfo);
      break;
    case kAudioUnitProperty_PresentPreset:
      s = sizeof(AUPreset);
      w = 1;
      break;
    case kAudioUnitProperty_ParameterValueFromString:
      s = sizeof(AudioUnitParameterValueFromString);
      break;
    case kAudioUnitProperty_MIDIOutputCallbackInfo:
      if (u->kind != Kind::Instrument) return kAudioUnitErr_InvalidProperty;
      s = sizeof(CFArrayRef);
      break;
    case kAudioUnitProperty_MIDIOutputCallback:
      if (u->kind != Kind::Instrument) return kAudioUnitErr_InvalidProperty;
      s = sizeof(AUMIDIOutputCallbackStruct);
      w = 1;
      break;
    case kAudioUnitProperty_RequestViewController:
      if (u->kind != Kind::Instrument) return kAudioUnitErr_InvalidProperty;
      s = sizeof(AUViewControllerRequest);
      w = 1;
      break;
    // Test-only properties follow; all but Probe are writable, and several of them are write-only
    // triggers.
    case kTestProperty_RaiseChange:
      s = sizeof(UInt32);
      w = 1;
      break;
    case kTestProperty_Latency:
      s = sizeof(Float64);
      w = 1;
      break;
    case kTestProperty_ExtraParameter:
      s = sizeof(UInt32);
      w = 1;
      break;
    case kTestProperty_ViewSize:
      s = sizeof(TestViewSize);
      w = 1;
      break;
    case kTestProperty_Touch:
      s = sizeof(TestTouch);
      w = 1;
      break;
    case kTestProperty_HoldReads:
      s = sizeof(UInt32);
      w = 1;
      break;
    // Read-only snapshot; see get_property.
    case kTestProperty_Probe:
      s = sizeof(TestProbe);
      break;
    case kTestProperty_SharedState:
      s = sizeof(TestSharedState);
      w = 1;
      break;
    default:
      return kAudioUnitErr_InvalidProperty;
  }
  // Either output pointer may be null; get_property and set_property each pass only the one they
  // need.
  if (size != nullptr) *size = s;
  if (writable != nullptr) *writable = w;
  return noErr;
}

OSStatus get_property_info(void* self, AudioUnitPropertyID id, AudioUnitScope scope,
                           AudioUnitElement element, UInt32* size, Boolean* writable) {
  return property_info(unit_of(self), id, scope, element, size, writable);
}

// Copies one T into the caller's buffer when it holds at least sizeof(T) bytes and sets the size
// written; a smaller buffer is left untouched.
template <class T>
OSStatus give(void* out, UInt32* size, const T& value) {
  if (*size < sizeof(T)) return kAudio_ParamError;
  std::memcpy(out, &value, sizeof(T));
  *size = sizeof(T);
  return noErr;
}

// Checks the property through property_info before touching out, so an unknown property fails with
// that status even when out is null. Every CF object returned is a new reference the caller owns.
OSStatus get_property(void* self, AudioUnitPropertyID id, AudioUnitScope scope,
                      AudioUnitElement element, void* out, UInt32* size) {
  Unit* u = unit_of(self);
  UInt32 needed = 0;
  // needed is the exact size, which ParameterList uses because its length varies.
  if (const OSStatus status = property_info(u, id, scope, element, &needed, nullptr)) {
    return status;
  }
  if (out == nullptr || size == nullptr) return kAudio_ParamError;
  switch (id) {
    case kAudioUnitProperty_ClassInfo:
      return give<CFPropertyListRef>(out, size, copy_state(u));
    case kAudioUnitProperty_SampleRate:
      return give(out, size, u->sample_rate);
    case kAudioUnitProperty_ParameterList: {
      const auto ids = u->parameter_list();
      // Outside global scope needed is 0, so nothing is copied and size becomes 0.
      if (*size < needed) return kAudio_ParamError;
      if (scope == kAudioUnitScope_Global) std::memcpy(out, ids.data(), needed);
      *size = needed;
      return noErr;
    }
    case kAudioUnitProperty_ParameterInfo: {
      if (*size < sizeof(AudioUnitParameterInfo)) return kAudio_ParamError;
      // element is the parameter ID, already checked as listed by property_info.
      fill_info(element, *static_cast<AudioUnitParameterInfo*>(out));
      *size = sizeof(AudioUnitParameterInfo);
      return noErr;
    }
    case kAudioUnitProperty_StreamFormat:
      return give(out, size,
                  format_of(u->sample_rate, scope == kAudioUnitScope_Input ? u->input_channels
                                                                           : u->output_channels));
    case kAudioUnitProperty_ElementCount: {
      // Global and output scopes have one element; input has one for the effect and none for the
      // instrument; any other scope has none.
      const UInt32 count = scope == kAudioUnitScope_Global   ? 1
                           : scope == kAudioUnitScope_Input  ? (u->kind == Kind::Instrument ? 0 : 1)
                           : scope == kAudioUnitScope_Output ? 1
                                                             : 0;
      return give(out, size, count);
    }
    case kAudioUnitProperty_Latency:
      return give(out, size, u->latency.load());
    case kAudioUnitProperty_TailTime:
      return give(out, size, Float64{0});
    case kAudioUnitProperty_MaximumFramesPerSlice:
      return give(out, size, u->max_frames);
    case kAudioUnitProperty_ParameterValueStrings: {
      const void* names[3];
      // Three new strings; the array retains them, so they are released at once and the caller
      // releases only the array.
      for (int i = 0; i < 3; ++i) names[i] = make_string(MODE_NAMES[i]);
      CFArrayRef array = CFArrayCreate(nullptr, names, 3, &kCFTypeArrayCallBacks);
      for (auto* name : names) CFRelease(name);
      return give(out, size, array);
    }
    case kAudioUnitProperty_CocoaUI: {
      // The bundle location becomes a directory URL built from TEST_VIEW_BUNDLE, and the single
      // class named is kViewClass; the remaining class slots stay null.
      const std::string bundle = TEST_VIEW_BUNDLE;
      AudioUnitCocoaViewInfo info{};
      info.mCocoaAUViewBundleLocation = CFURLCreateFromFileSystemRepresentation(
          nullptr, reinterpret_cast<const UInt8*>(bundle.data()),
          static_cast<CFIndex>(bundle.size()), 1);
      info.mCocoaAUViewClass[0] = make_string(kViewClass);
      return give(out, size, info);
    }
    case kAudioUnitProperty_ParameterStringFromValue: {
      // The input is in the caller's buffer, filled in place. Only Mix has custom text, and for
      // other IDs outString stays null and the call succeeds. Without inValue the current Mix
      // value is used; for example, 42.4 becomes "42 % wet".
      auto* request = static_cast<AudioUnitParameterStringFromValue*>(out);
      request->outString = nullptr;
      if (request->inParamID != kMix) return noErr;  // no special text
      const Float32 v = request->inValue ? *request->inValue : u->values[kMix].load();
      char text[64];
      std::snprintf(text, sizeof text, "%.0f %% wet", v);
      request->outString = make_string(text);
      return noErr;
    }
    case kAudioUnitProperty_ParameterValueFromString: {
      // Parses the leading number only, so "75 % wet" gives 75, while text without a leading
      // number fails; only Mix is accepted.
      auto* request = static_cast<AudioUnitParameterValueFromString*>(out);
      if (request->inParamID != kMix) return kAudioUnitErr_InvalidPropertyValue;
      const std::string text = text_of(request->inString);
      float v = 0;
      if (std::sscanf(text.c_str(), "%f", &v) != 1) return kAudioUnitErr_InvalidPropertyValue;
      request->outValue = v;
      return noErr;
    }
    case kAudioUnitProperty_ParameterClumpName: {
      auto* request = static_cast<AudioUnitParameterNameInfo*>(out);
      // Only the filter clump has a name.
      if (request->inID != kFilterClump) return kAudioUnitErr_InvalidPropertyValue;
      request->outName = make_string("Filter");
      return noErr;
    }
    case kAudioUnitProperty_PresentPreset:
      // The preset name is a new string owned by the caller.
      return give(out, size, AUPreset{0, make_string("Untitled")});
    case kAudioUnitProperty_MIDIOutputCallbackInfo: {
      // One MIDI output, named Echo; the caller owns the array.
      const void* names[1] = {make_string("Echo")};
      CFArrayRef array = CFArrayCreate(nullptr, names, 1, &kCFTypeArrayCallBacks);
      CFRelease(names[0]);
      return give(out, size, array);
    }
    case kTestProperty_Probe: {
      // Copies the accumulated counters, then overwrites the setup fields with current values, so
      // they reflect the latest property writes.
      TestProbe probe = u->probe;
      probe.output_channels = u->output_channels;
      probe.input_channels = u->input_channels;
      probe.max_frames = u->max_frames;
      probe.sample_rate = u->sample_rate;
      probe.has_render_callback = u->input.inputProc != nullptr;
      probe.has_host_callbacks = u->host.hostUserData != nullptr;
      probe.has_midi_output = u->midi_output.midiOutputCallback != nullptr;
      probe.held_reads = HELD_READS.load();
      return give(out, size, probe);
    }
    default:
      // Reached by properties property_info knows but that have no getter, which are the
      // write-only ones.
      return kAudioUnitErr_PropertyNotWritable;  // write-only ones
  }
}

// Gives data as a T when it holds at least sizeof(T) bytes, else null; every setter checks size
// this way.
template <class T>
const T* taken(const void* data, UInt32 size) {
  return data != nullptr && size >= sizeof(T) ? static_cast<const T*>(data) : nullptr;
}

// property_info supplies both validation and writability, so unknown, wrong-scope and read-only
// properties are refused before any case runs.
OSStatus set_property(void* self, AudioUnitPropertyID id, AudioUnitScope scope,
                      AudioUnitElement element, const void* data, UInt32 size) {
  Unit* u = unit_of(self);
  Boolean writable = 0;
  if (const OSStatus status = property_info(u, id, scope, element, nullptr, &writable)) {
    return status;
  }
  if (!writable) return kAudioUnitErr_PropertyNotWritable;
  // Sample rate, stream format and maximum frames may change only while uninitialized; other
  // properties are accepted at any time.
  const bool initialized = u->probe.initialized != 0;
  switch (id) {
    case kAudioUnitProperty_ClassInfo: {
      const auto* list = taken<CFPropertyListRef>(data, size);
      // data points at a CFPropertyListRef, not at the dictionary itself.
      return list ? restore_state(u, *list) : kAudio_ParamError;
    }
    case kAudioUnitProperty_SampleRate: {
      const auto* rate = taken<Float64>(data, size);
      // The value is checked before the initialized state, so a bad rate reports a parameter error
      // even while initialized.
      if (rate == nullptr || *rate <= 0) return kAudio_ParamError;
      if (initialized) return kAudioUnitErr_Initialized;
      u->sample_rate = *rate;
      return noErr;
    }
    case kAudioUnitProperty_StreamFormat: {
      const auto* format = taken<AudioStreamBasicDescription>(data, size);
      if (format == nullptr) return kAudio_ParamError;
      if (initialized) return kAudioUnitErr_Initialized;
      // On success the channel count goes to input_channels for the input scope and to
      // output_channels for any other accepted scope; the format's sample rate is not taken.
      if (!good_format(*u, scope, *format)) return kAudioUnitErr_FormatNotSupported;
      (scope == kAudioUnitScope_Input ? u->input_channels : u->output_channels) =
          format->mChannelsPerFrame;
      return noErr;
    }
    case kAudioUnitProperty_MaximumFramesPerSlice: {
      const auto* frames = taken<UInt32>(data, size);
      if (frames == nullptr || *frames == 0) return kAudio_ParamError;
      if (initialized) return kAudioUnitErr_Initialized;
      u->max_frames = *frames;
      return noErr;
    }
    case kAudioUnitProperty_SetRenderCallback: {
      const auto* input = taken<AURenderCallbackStruct>(data, size);
      if (input == nullptr) return kAudio_ParamError;
      // Stored by value; render calls it for element 0, passing the effect's own input buffers.
      u->input = *input;
      return noErr;
    }
    case kAudioUnitProperty_HostCallbacks: {
      const auto* host = taken<HostCallbackInfo>(data, size);
      if (host == nullptr) return kAudio_ParamError;
      u->host = *host;
      return noErr;
    }
    case kAudioUnitProperty_PresentPreset: {
      const auto* preset = taken<AUPreset>(data, size);
      // Accepted and discarded; the present preset always reads back as Untitled.
      return preset ? noErr : kAudio_ParamError;
    }
    case kAudioUnitProperty_MIDIOutputCallback: {
      const auto* output = taken<AUMIDIOutputCallbackStruct>(data, size);
      if (output == nullptr) return kAudio_ParamError;
      u->midi_output = *output;
      return noErr;
    }
    case kAudioUnitProperty_RequestViewController: {
      const auto* request = taken<AUViewControllerRequest>(data, size);
      // done is required, because the view is delivered only through it.
      if (request == nullptr || request->done == nullptr) return kAudio_ParamError;
      // Waits for an earlier delivery thread before replacing it, since assigning over a joinable
      // std::thread calls std::terminate.
      if (u->controller.joinable()) u->controller.join();
      // The view arrives later, from the unit's own thread.
      u->controller = std::thread([u, request = *request] {
        request.done(request.context, u->make_view(kControllerViewWidth, kControllerViewHeight));
      });
      return noErr;
    }
    case kTestProperty_HoldReads: {
      const auto* hold = taken<UInt32>(data, size);
      if (hold == nullptr) return kAudio_ParamError;
      // Affects every unit in the process, not just this one.
      HOLD_READS.store(*hold != 0);
      return noErr;
    }
    case kTestProperty_RaiseChange: {
      const auto* changed = taken<UInt32>(data, size);
      if (changed == nullptr) return kAudio_ParamError;
      // Notifies listeners of any property ID the test chooses, with global scope and element 0,
      // on the calling thread.
      u->tell(*changed);
      return noErr;
    }
    case kTestProperty_Latency: {
      const auto* latency = taken<Float64>(data, size);
      if (latency == nullptr) return kAudio_ParamError;
      u->latency = *latency;
      u->tell(kAudioUnitProperty_Latency);
      return noErr;
    }
    case kTestProperty_SharedState: {
      const auto* shared = taken<TestSharedState>(data, size);
      if (shared == nullptr) return kAudio_ParamError;
      u->shared_state = *shared;
      return noErr;
    }
    case kTestProperty_ExtraParameter: {
      const auto* listed = taken<UInt32>(data, size);
      if (listed == nullptr) return kAudio_ParamError;
      u->extra_listed = *listed != 0;
      // Listeners learn that the parameter list changed.
      u->tell(kAudioUnitProperty_ParameterList);
      return noErr;
    }
    case kTestProperty_ViewSize: {
      const auto* view_size = taken<TestViewSize>(data, size);
      // Needs a view already made; XSync makes the resize reach the X server before returning.
      if (view_size == nullptr || u->view == 0) return kAudio_ParamError;
      XResizeWindow(u->display, u->view, view_size->width, view_size->height);
      XSync(u->display, False);
      return noErr;
    }
    case kTestProperty_Touch: {
      const auto* touch = taken<TestTouch>(data, size);
      // Simulates a user gesture on another thread: a begin-gesture notification, a parameter set
      // through the utility API, then an end-gesture notification. The join makes the whole
      // gesture finish before this call returns.
      if (touch == nullptr || !u->listed(touch->parameter)) return kAudio_ParamError;
      const TestTouch t = *touch;
      AudioComponentInstance instance = u->instance;
      std::thread([instance, t] {
        AudioUnitEvent event{};
        event.mArgument.mParameter = {instance, t.parameter, kAudioUnitScope_Global, 0};
        event.mEventType = kAudioUnitEvent_BeginParameterChangeGesture;
        AUEventListenerNotify(nullptr, nullptr, &event);
        AUParameterSet(nullptr, nullptr, &event.mArgument.mParameter, t.value, 0);
        event.mEventType = kAudioUnitEvent_EndParameterChangeGesture;
        AUEventListenerNotify(nullptr, nullptr, &event);
      }).join();
      return noErr;
    }
    default:
      return kAudioUnitErr_PropertyNotWritable;
  }
}

// Duplicates are kept, so a listener registered twice is called twice per change.
OSStatus add_listener(void* self, AudioUnitPropertyID id, AudioUnitPropertyListenerProc proc,
                      void* user_data) {
  Unit* u = unit_of(self);
  if (proc == nullptr) return kAudio_ParamError;
  std::lock_guard lock(u->listeners_mutex);
  u->listeners.push_back({id, proc, user_data});
  return noErr;
}

// Erases every matching entry and succeeds even when none match.
OSStatus remove_listener(void* self, AudioUnitPropertyID id, AudioUnitPropertyListenerProc proc,
                         void* user_data) {
  Unit* u = unit_of(self);
  std::lock_guard lock(u->listeners_mutex);
  std::erase_if(u->listeners, [&](const PropertyListener& l) {
    return l.id == id && l.proc == proc && l.user_data == user_data;
  });
  return noErr;
}

// ---- Lifecycle and rendering

OSStatus initialize(void* self) {
  // Fails when there are no output channels. Otherwise it sizes scratch to four max_frames regions
  // for render; each Initialize reallocates for the current max_frames.
  Unit* u = unit_of(self);
  if (u->output_channels == 0) return kAudioUnitErr_FailedInitialization;
  u->scratch.assign(static_cast<std::size_t>(u->max_frames) * 4, 0.0f);
  u->probe.initialized = 1;
  return noErr;
}

// Only clears the flag; scratch is kept.
OSStatus uninitialize(void* self) {
  unit_of(self)->probe.initialized = 0;
  return noErr;
}

// Counts resets for the probe and silences the voice; scope, element and pending MIDI are left
// alone.
OSStatus reset(void* self, AudioUnitScope, AudioUnitElement) {
  Unit* u = unit_of(self);
  ++u->probe.resets;
  u->note = -1;
  u->phase = 0;
  return noErr;
}

// Records up to 64 events in the probe over the unit's whole life, since nothing resets that
// count, and queues up to 64 for the next render. Status and data bytes are truncated to 8 bits.
OSStatus midi_event(void* self, UInt32 status, UInt32 data1, UInt32 data2, UInt32 offset) {
  Unit* u = unit_of(self);
  const TestMidi midi{static_cast<UInt8>(status), static_cast<UInt8>(data1),
                      static_cast<UInt8>(data2), offset};
  if (u->probe.midi_count < 64) u->probe.midi[u->probe.midi_count++] = midi;
  if (u->pending_count < 64) u->pending[u->pending_count++] = midi;
  return noErr;
}

// Writes the host's answers straight into probe fields so tests can read what the host reported;
// each callback is optional, and cycle start and end are read then discarded.
void ask_host(Unit* u) {
  const HostCallbackInfo& h = u->host;
  TestProbe& p = u->probe;
  if (h.beatAndTempoProc) h.beatAndTempoProc(h.hostUserData, &p.beat, &p.tempo);
  if (h.musicalTimeLocationProc) {
    h.musicalTimeLocationProc(h.hostUserData, &p.samples_to_next_beat, &p.time_sig_numerator,
                              &p.time_sig_denominator, &p.measure_downbeat);
  }
  if (h.transportStateProc2) {
    Float64 start = 0, end = 0;
    h.transportStateProc2(h.hostUserData, &p.playing, &p.recording, &p.transport_changed,
                          &p.sample_in_time_line, &p.cycling, &start, &end);
  }
}

// Sends the MIDI that arrived for this render back out, each message at its offset.
void echo_midi(Unit* u, const AudioTimeStamp* time) {
  // Packs a MIDIPacketList into a local buffer. Each packet is an 8-byte timestamp holding the
  // frame offset, a 2-byte length of 3 and three data bytes, which makes 13 bytes, written back to
  // back. 64 packets take 832 bytes, leaving room in the buffer for the list header.
  if (u->midi_output.midiOutputCallback == nullptr || u->pending_count == 0) return;
  alignas(8) Byte storage[64 * 16 + 8] = {};
  auto* list = reinterpret_cast<MIDIPacketList*>(storage);
  list->numPackets = u->pending_count;
  Byte* at = reinterpret_cast<Byte*>(&list->packet[0]);
  for (UInt32 i = 0; i < u->pending_count; ++i) {
    const TestMidi& m = u->pending[i];
    const MIDITimeStamp stamp = m.offset;
    const UInt16 length = 3;
    std::memcpy(at, &stamp, sizeof stamp);
    std::memcpy(at + 8, &length, sizeof length);
    at[10] = m.status;
    at[11] = m.data1;
    at[12] = m.data2;
    at += 10 + length;
  }
  // The whole list goes out in one call with the render's timestamp; it lives only for that call.
  u->midi_output.midiOutputCallback(u->midi_output.userData, time, 0, list);
}

// Order: check the initialized flag and frame count, query the host, supply unit memory for null
// output buffers, produce audio, then drop pending MIDI. At most two output buffers are written.
OSStatus render(void* self, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time,
                UInt32 bus, UInt32 frames, AudioBufferList* io) {
  Unit* u = unit_of(self);
  if (!u->probe.initialized) return kAudioUnitErr_Uninitialized;
  if (frames > u->max_frames) return kAudioUnitErr_TooManyFramesToProcess;
  if (bus != 0 || io == nullptr || time == nullptr) return kAudio_ParamError;
  ask_host(u);
  const UInt32 channels = std::min(io->mNumberBuffers, 2u);
  // Fallback output memory is scratch regions 2 and 3, apart from the input regions 0 and 1.
  Float32* own[2] = {u->scratch.data() + 2 * u->max_frames, u->scratch.data() + 3 * u->max_frames};
  for (UInt32 c = 0; c < channels; ++c) {
    if (io->mBuffers[c].mData == nullptr) {
      io->mBuffers[c].mData = own[c];
      // Only buffers with null data get the unit's memory; buffers the host supplies are written
      // in place.
      io->mBuffers[c].mDataByteSize = frames * 4;
    }
  }
  Float32* out[2] = {static_cast<Float32*>(io->mBuffers[0].mData),
                     channels > 1 ? static_cast<Float32*>(io->mBuffers[1].mData) : nullptr};

  if (u->kind == Kind::Effect) {
    // Pull the input into the first two scratch regions.
    alignas(8) Byte storage[sizeof(AudioBufferList) + sizeof(AudioBuffer)] = {};
    auto* in = reinterpret_cast<AudioBufferList*>(storage);
    in->mNumberBuffers = u->input_channels;
    for (UInt32 c = 0; c < u->input_channels; ++c) {
      in->mBuffers[c] = {1, frames * 4, u->scratch.data() + c * u->max_frames};
    }
    // Zeroed so that with no input callback, or one that writes nothing, the effect outputs
    // silence.
    std::fill_n(u->scratch.data(), 2 * u->max_frames, 0.0f);
    if (u->input.inputProc != nullptr) {
      AudioUnitRenderActionFlags pull = 0;
      if (const OSStatus status =
              u->input.inputProc(u->input.inputProcRefCon, &pull, time, 0, frames, in)) {
        return status;
      }
    }
    // Bypass passes input unchanged. Otherwise decibels become a linear factor: 0 dB gives 1.0, -6
    // dB about 0.501 and +12 dB about 3.98.
    const Float32 gain =
        u->values[kBypass] >= 0.5f ? 1.0f : std::pow(10.0f, u->values[kGain].load() / 20.0f);
    for (UInt32 c = 0; c < channels; ++c) {
      // Output channels beyond the input count reuse the last input channel, so mono input feeds
      // both stereo outputs.
      const Float32* source = static_cast<const Float32*>(
          in->mBuffers[std::min(c, u->input_channels ? u->input_channels - 1 : 0)].mData);
      for (UInt32 i = 0; i < frames; ++i) out[c][i] = source[i] * gain;
    }
  } else {
    // One sine voice; note on and off take effect at their offsets.
    UInt32 next = 0;
    // The instrument ignores Bypass.
    const Float32 gain = std::pow(10.0f, u->values[kGain].load() / 20.0f);
    for (UInt32 i = 0; i < frames; ++i) {
      // Applies each pending event whose offset is at or before this frame before computing the
      // frame. Events are taken in arrival order, so an event with an earlier offset than one
      // queued before it takes effect no sooner than that one.
      for (; next < u->pending_count && u->pending[next].offset <= i; ++next) {
        const TestMidi& m = u->pending[next];
        // A note on with velocity above 0 replaces the voice; a note off, or a note on with
        // velocity 0, silences it only when it names the current note.
        if ((m.status & 0xF0) == 0x90 && m.data2 > 0) u->note = m.data1;
        if (((m.status & 0xF0) == 0x80 || ((m.status & 0xF0) == 0x90 && m.data2 == 0)) &&
            m.data1 == u->note) {
          u->note = -1;
        }
      }
      Float32 sample = 0;
      if (u->note >= 0) {
        // Equal-tempered pitch with note 69 at 440 Hz, so note 81 gives 880 Hz; the amplitude is
        // 0.25 before gain, and the phase grows without wrapping.
        const Float64 hz = 440.0 * std::pow(2.0, (u->note - 69) / 12.0);
        sample = static_cast<Float32>(0.25 * std::sin(u->phase)) * gain;
        u->phase += 2 * M_PI * hz / u->sample_rate;
      }
      out[0][i] = sample;
      if (out[1] != nullptr) out[1][i] = sample;
    }
    // Only the instrument echoes, after rendering its audio; the effect's pending MIDI is simply
    // discarded below.
    echo_midi(u, time);
  }
  u->pending_count = 0;
  // Clears the silence flag because output was written, even when it is all zeros.
  if (flags != nullptr) *flags &= ~static_cast<UInt32>(kAudioUnitRenderAction_OutputIsSilence);
  ++u->probe.renders;
  return noErr;
}

// ---- The component interface

OSStatus open(void* self, AudioComponentInstance instance) {
  // Failing units stop here, before registration.
  Unit* u = unit_of(self);
  if (u->kind == Kind::Failing) return kAudioUnitErr_FailedInitialization;
  // Registers the unit for the view lookup and the live count, and keeps the opening thread for
  // close's check.
  u->instance = instance;
  u->opened_on = std::this_thread::get_id();
  std::lock_guard lock(UNITS_MUTEX);
  UNITS.push_back(u);
  return noErr;
}

// Units closed on a thread other than the one that opened them; read by OrvaneTestForeignCloses.
std::atomic<int> FOREIGN_CLOSES{0};

OSStatus close(void* self) {
  Unit* u = unit_of(self);
  // A unit never opened keeps a default thread id and is never counted.
  if (u->opened_on != std::thread::id() && u->opened_on != std::this_thread::get_id()) {
    ++FOREIGN_CLOSES;
  }
  {
    std::lock_guard lock(UNITS_MUTEX);
    std::erase(UNITS, u);
  }
  // Close frees the Unit; its destructor joins the view thread and closes the unit's display.
  delete u;
  return noErr;
}

// Maps selectors to this file's functions. The cast hides signature mismatches, so each function
// must match what the selector expects. Unlisted selectors yield null, and the MIDI event selector
// is offered by every kind, effect included.
AudioComponentMethod lookup(SInt16 selector) {
  const auto method = [](auto f) { return reinterpret_cast<AudioComponentMethod>(f); };
  switch (selector) {
    case kAudioUnitInitializeSelect:
      return method(&initialize);
    case kAudioUnitUninitializeSelect:
      return method(&uninitialize);
    case kAudioUnitGetPropertyInfoSelect:
      return method(&get_property_info);
    case kAudioUnitGetPropertySelect:
      return method(&get_property);
    case kAudioUnitSetPropertySelect:
      return method(&set_property);
    case kAudioUnitGetParameterSelect:
      return method(&get_parameter);
    case kAudioUnitSetParameterSelect:
      return method(&set_parameter);
    case kAudioUnitResetSelect:
      return method(&reset);
    case kAudioUnitAddPropertyListenerSelect:
      return method(&add_listener);
    case kAudioUnitRemovePropertyListenerWithUserDataSelect:
      return method(&remove_listener);
    case kAudioUnitRenderSelect:
      return method(&render);
    case kMusicDeviceMIDIEventSelect:
      return method(&midi_event);
    default:
      return nullptr;
  }
}

// Heap-allocates a Unit and returns its interface; only close frees it. The description is copied
// so copy_state can report type, subtype and manufacturer, and the kMonoOnly subtype turns on
// mono-only output before Open.
AudioComponentPlugInInterface* make(Kind kind, const AudioComponentDescription* description) {
  auto* u = new Unit(kind);
  u->interface = {&open, &close, &lookup, nullptr};
  if (description != nullptr) u->description = *description;
  if (u->description.componentSubType == kMonoOnly) {
    u->mono_only = true;
    u->output_channels = 1;
  }
  return &u->interface;
}

}  // namespace

// Each factory call creates a fresh, unopened unit of its kind.
EXPORT AudioComponentPlugInInterface* OrvaneTestEffectFactory(const AudioComponentDescription* d) {
  return make(Kind::Effect, d);
}
EXPORT AudioComponentPlugInInterface* OrvaneTestInstrumentFactory(
    const AudioComponentDescription* d) {
  return make(Kind::Instrument, d);
}
EXPORT AudioComponentPlugInInterface* OrvaneTestFailingFactory(const AudioComponentDescription* d) {
  return make(Kind::Failing, d);
}

// Count of units opened and not yet closed.
EXPORT int OrvaneTestLiveUnits() {
  std::lock_guard lock(UNITS_MUTEX);
  return static_cast<int>(UNITS.size());
}

// Reads the foreign-close counter kept by close.
EXPORT int OrvaneTestForeignCloses() {
  return FOREIGN_CLOSES;
}

// The Cocoa-route view class the effect names.
EXPORT unsigned long OrvaneTestView_uiViewForAudioUnit(AudioUnit unit, double, double) {
  // Maps the handle to an open unit, and unknown handles give 0. The size arguments are ignored:
  // the window is made at kViewWidth by kViewHeight, or the existing one is returned.
  Unit* u = unit_by_instance(unit);
  return u == nullptr ? 0 : u->make_view(kViewWidth, kViewHeight);
}
