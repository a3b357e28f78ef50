// Units: creation through a component's factory, disposal, and every unit call, each
// forwarded to the unit's method for its selector.
#include <new>
#include <utility>

#include "platform/au_detail.h"
#include "platform/audio_toolbox.h"
#include "platform/main_queue.h"

namespace orvane::platform::au {
namespace {

// First index in `methods` for the music-device selectors; they are packed after it in selector
// order, so each selector of either range gets its own entry.
constexpr std::size_t kMusicDeviceSlot = 0x16;

// Maps a selector to its entry in `methods`. AudioUnit selectors use their own value as the index,
// and music-device selectors are offset from `kMusicDeviceSlot`: `kMusicDeviceMIDIEventSelect`
// gives `kMusicDeviceSlot`, and the selector after it gives `kMusicDeviceSlot + 1`. Any other
// selector gives nullopt, meaning it has no cached entry.
std::optional<std::size_t> method_slot(SInt16 selector) {
  if (selector >= kAudioUnitInitializeSelect && selector <= kAudioUnitProcessMultipleSelect) {
    return static_cast<std::size_t>(selector);
  }
  if (selector >= kMusicDeviceMIDIEventSelect && selector <= kMusicDeviceMIDIEventListSelect) {
    return kMusicDeviceSlot + static_cast<std::size_t>(selector - kMusicDeviceMIDIEventSelect);
  }
  return std::nullopt;
}

// Treats the opaque handle as its record and accepts it only while `magic` holds `kAlive`. Callers
// turn the null result into `kAudio_ParamError`, a null component or 0.
ComponentInstanceRecord* record_of(AudioComponentInstance instance) {
  if (instance == nullptr) return nullptr;
  if (instance->magic.load(std::memory_order_relaxed) != ComponentInstanceRecord::kAlive) {
    return nullptr;
  }
  return instance;
}

// Factory, method cache, Open. On failure nothing is left behind.
OSStatus create_instance(AudioComponent component, AudioComponentInstance* out) {
  // A component without a factory can't be instantiated at all, so nothing is allocated or opened.
  AudioComponentFactoryFunction factory = component_factory(*component);
  if (factory == nullptr) return invalidComponentID;
  AudioComponentPlugInInterface* plugin = factory(&component->description);
  // A plugin missing any of Open, Close or Lookup is refused. Close still runs when it exists, so
  // the factory's object isn't left open.
  if (plugin == nullptr || plugin->Open == nullptr || plugin->Close == nullptr ||
      plugin->Lookup == nullptr) {
    if (plugin != nullptr && plugin->Close != nullptr) plugin->Close(plugin);
    return kAudio_MemFullError;
  }
  // Non-throwing allocation lets an out-of-memory condition come back as a status across the C
  // boundary. The plugin is closed because no record will own it.
  auto* record = new (std::nothrow) ComponentInstanceRecord;
  if (record == nullptr) {
    plugin->Close(plugin);
    return kAudio_MemFullError;
  }
  record->component = component;
  record->plugin = plugin;
  // The method table is filled once, before Open, so every later `call` reads it without asking
  // the plugin's Lookup again.
  cache_methods(*record);
  if (const OSStatus status = plugin->Open(plugin, record); status != noErr) {
    plugin->Close(plugin);
    // The magic is cleared the same way Dispose clears it, so the record is never seen as alive
    // once it is deleted.
    record->magic.store(0, std::memory_order_relaxed);
    delete record;
    return status;
  }
  *out = record;
  return noErr;
}

// Calls the unit's method for `selector` with the exact prototype `Method`.
template <class Method, class... Args>
OSStatus call(AudioComponentInstance instance, SInt16 selector, Args... args) {
  // Every forwarded call checks the handle and looks up the cached method. A selector outside both
  // ranges, or one the plugin had no method for, gives `badComponentSelector`.
  ComponentInstanceRecord* record = record_of(instance);
  if (record == nullptr) return kAudio_ParamError;
  AudioComponentMethod method = cached_method(*record, selector);
  if (method == nullptr) return badComponentSelector;
  // The unit's method receives the plugin pointer first and then the caller's arguments unchanged.
  // `Method` must match the prototype the unit uses for that selector.
  return reinterpret_cast<Method>(method)(record->plugin, args...);
}

}  // namespace

// Returns null both for selectors that have no slot and for selectors whose Lookup returned null,
// so callers can't tell the two apart.
AudioComponentMethod cached_method(const ComponentInstanceRecord& record, SInt16 selector) {
  const auto slot = method_slot(selector);
  return slot ? record.methods[*slot] : nullptr;
}

// Walks every selector value from the first AudioUnit selector through the last music-device
// selector. Values that fall between the two ranges are skipped by `method_slot`, and each
// remaining selector costs one Lookup. `record.plugin` must already be set.
void cache_methods(ComponentInstanceRecord& record) {
  for (SInt16 selector = kAudioUnitInitializeSelect; selector <= kMusicDeviceMIDIEventListSelect;
       ++selector) {
    if (const auto slot = method_slot(selector)) {
      record.methods[*slot] = record.plugin->Lookup(selector);
    }
  }
}

}  // namespace orvane::platform::au

using namespace orvane::platform::au;

extern "C" {

OSStatus AudioComponentInstanceNew(AudioComponent inComponent,
                                   AudioComponentInstance* outInstance) {
  // `*outInstance` is cleared before any further check, so every failure path below leaves it
  // null.
  if (inComponent == nullptr || outInstance == nullptr) return kAudio_ParamError;
  *outInstance = nullptr;
  // Components flagged for asynchronous instantiation are refused here; they can be created only
  // through `AudioComponentInstantiate`.
  if (inComponent->description.componentFlags & kAudioComponentFlag_RequiresAsyncInstantiation) {
    return kAudioComponentErr_NotPermitted;
  }
  return create_instance(inComponent, outInstance);
}

// The options are ignored. Without a completion nothing is created, since no caller could receive
// or dispose of the instance.
void AudioComponentInstantiate(AudioComponent inComponent, AudioComponentInstantiationOptions,
                               AudioComponentInstantiateCompletion completion, void* context) {
  if (completion == nullptr) return;
  // Creation runs later on the main queue, never on the caller's stack, and the completion is
  // invoked there. A null component is reported through the completion with `kAudio_ParamError`
  // rather than returned.
  orvane::platform::post_main([inComponent, completion, context] {
    AudioComponentInstance instance = nullptr;
    const OSStatus status =
        inComponent == nullptr ? kAudio_ParamError : create_instance(inComponent, &instance);
    // On failure the completion gets a null instance together with the status, so it never sees a
    // partly created unit.
    completion(context, status == noErr ? instance : nullptr, status);
  });
}

OSStatus AudioComponentInstanceDispose(AudioComponentInstance inInstance) {
  ComponentInstanceRecord* record = record_of(inInstance);
  if (record == nullptr) return kAudio_ParamError;
  // Clearing the magic first makes every later forwarded call on this handle fail with
  // `kAudio_ParamError` instead of reaching a unit that is being closed.
  record->magic.store(0, std::memory_order_relaxed);
  // Before Close: a listener call on another thread may be reading the unit.
  const std::shared_ptr<void> registrations = forget_unit_listeners(inInstance);
  // `registrations` stays alive until the function returns, past Close and past the delete.
  // Whatever it holds outlives the unit. The record is deleted whatever status Close returns.
  const OSStatus status = record->plugin->Close(record->plugin);
  delete record;
  return status;
}

AudioComponent AudioComponentInstanceGetComponent(AudioComponentInstance inInstance) {
  ComponentInstanceRecord* record = record_of(inInstance);
  return record == nullptr ? nullptr : record->component;
}

Boolean AudioComponentInstanceCanDo(AudioComponentInstance inInstance, SInt16 inSelectorID) {
  ComponentInstanceRecord* record = record_of(inInstance);
  if (record == nullptr) return 0;
  // Cached selectors are answered from the table without calling into the plugin. Any other
  // selector is put to the plugin's Lookup on each query.
  if (method_slot(inSelectorID)) return cached_method(*record, inSelectorID) != nullptr;
  return record->plugin->Lookup(inSelectorID) != nullptr;
}

OSStatus AudioUnitInitialize(AudioUnit inUnit) {
  // Each wrapper from here on is a thin forward through `call`, typed with that selector's
  // prototype. An invalid handle gives `kAudio_ParamError`, and a method the unit lacks gives
  // `badComponentSelector`.
  return call<OSStatus (*)(void*)>(inUnit, kAudioUnitInitializeSelect);
}

OSStatus AudioUnitUninitialize(AudioUnit inUnit) {
  return call<OSStatus (*)(void*)>(inUnit, kAudioUnitUninitializeSelect);
}

OSStatus AudioUnitGetPropertyInfo(AudioUnit inUnit, AudioUnitPropertyID inID,
                                  AudioUnitScope inScope, AudioUnitElement inElement,
                                  UInt32* outDataSize, Boolean* outWritable) {
  // The size and writability outputs are passed through untouched; whether they may be null is up
  // to the unit's method.
  return call<OSStatus (*)(void*, AudioUnitPropertyID, AudioUnitScope, AudioUnitElement, UInt32*,
                           Boolean*)>(inUnit, kAudioUnitGetPropertyInfoSelect, inID, inScope,
                                      inElement, outDataSize, outWritable);
}

OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, void* outData, UInt32* ioDataSize) {
  return call<OSStatus (*)(void*, AudioUnitPropertyID, AudioUnitScope, AudioUnitElement, void*,
                           UInt32*)>(inUnit, kAudioUnitGetPropertySelect, inID, inScope, inElement,
                                     outData, ioDataSize);
}

OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, const void* inData, UInt32 inDataSize) {
  return call<OSStatus (*)(void*, AudioUnitPropertyID, AudioUnitScope, AudioUnitElement,
                           const void*, UInt32)>(inUnit, kAudioUnitSetPropertySelect, inID, inScope,
                                                 inElement, inData, inDataSize);
}

OSStatus AudioUnitAddPropertyListener(AudioUnit inUnit, AudioUnitPropertyID inID,
                                      AudioUnitPropertyListenerProc inProc, void* inProcUserData) {
  return call<OSStatus (*)(void*, AudioUnitPropertyID, AudioUnitPropertyListenerProc, void*)>(
      inUnit, kAudioUnitAddPropertyListenerSelect, inID, inProc, inProcUserData);
}

OSStatus AudioUnitRemovePropertyListenerWithUserData(AudioUnit inUnit, AudioUnitPropertyID inID,
                                                     AudioUnitPropertyListenerProc inProc,
                                                     void* inProcUserData) {
  return call<OSStatus (*)(void*, AudioUnitPropertyID, AudioUnitPropertyListenerProc, void*)>(
      inUnit, kAudioUnitRemovePropertyListenerWithUserDataSelect, inID, inProc, inProcUserData);
}

OSStatus AudioUnitAddRenderNotify(AudioUnit inUnit, AURenderCallback inProc, void* inProcUserData) {
  return call<OSStatus (*)(void*, AURenderCallback, void*)>(inUnit, kAudioUnitAddRenderNotifySelect,
                                                            inProc, inProcUserData);
}

OSStatus AudioUnitRemoveRenderNotify(AudioUnit inUnit, AURenderCallback inProc,
                                     void* inProcUserData) {
  return call<OSStatus (*)(void*, AURenderCallback, void*)>(
      inUnit, kAudioUnitRemoveRenderNotifySelect, inProc, inProcUserData);
}

OSStatus AudioUnitGetParameter(AudioUnit inUnit, AudioUnitParameterID inID, AudioUnitScope inScope,
                               AudioUnitElement inElement, AudioUnitParameterValue* outValue) {
  return call<OSStatus (*)(void*, AudioUnitParameterID, AudioUnitScope, AudioUnitElement,
                           AudioUnitParameterValue*)>(inUnit, kAudioUnitGetParameterSelect, inID,
                                                      inScope, inElement, outValue);
}

// The frame offset is forwarded as given, and nothing here checks it against a render cycle.
OSStatus AudioUnitSetParameter(AudioUnit inUnit, AudioUnitParameterID inID, AudioUnitScope inScope,
                               AudioUnitElement inElement, AudioUnitParameterValue inValue,
                               UInt32 inBufferOffsetInFrames) {
  return call<OSStatus (*)(void*, AudioUnitParameterID, AudioUnitScope, AudioUnitElement,
                           AudioUnitParameterValue, UInt32)>(inUnit, kAudioUnitSetParameterSelect,
                                                             inID, inScope, inElement, inValue,
                                                             inBufferOffsetInFrames);
}

OSStatus AudioUnitScheduleParameters(AudioUnit inUnit,
                                     const AudioUnitParameterEvent* inParameterEvent,
                                     UInt32 inNumParamEvents) {
  return call<OSStatus (*)(void*, const AudioUnitParameterEvent*, UInt32)>(
      inUnit, kAudioUnitScheduleParametersSelect, inParameterEvent, inNumParamEvents);
}

OSStatus AudioUnitRender(AudioUnit inUnit, AudioUnitRenderActionFlags* ioActionFlags,
                         const AudioTimeStamp* inTimeStamp, UInt32 inOutputBusNumber,
                         UInt32 inNumberFrames, AudioBufferList* ioData) {
  // The render flags, time stamp and buffer list pass straight through, so the unit reads and
  // writes the caller's buffers directly.
  return call<OSStatus (*)(void*, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32,
                           UInt32, AudioBufferList*)>(inUnit, kAudioUnitRenderSelect, ioActionFlags,
                                                      inTimeStamp, inOutputBusNumber,
                                                      inNumberFrames, ioData);
}

OSStatus AudioUnitProcess(AudioUnit inUnit, AudioUnitRenderActionFlags* ioActionFlags,
                          const AudioTimeStamp* inTimeStamp, UInt32 inNumberFrames,
                          AudioBufferList* ioData) {
  return call<OSStatus (*)(void*, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32,
                           AudioBufferList*)>(inUnit, kAudioUnitProcessSelect, ioActionFlags,
                                              inTimeStamp, inNumberFrames, ioData);
}

OSStatus AudioUnitProcessMultiple(AudioUnit inUnit, AudioUnitRenderActionFlags* ioActionFlags,
                                  const AudioTimeStamp* inTimeStamp, UInt32 inNumberFrames,
                                  UInt32 inNumberInputBufferLists,
                                  const AudioBufferList** inInputBufferLists,
                                  UInt32 inNumberOutputBufferLists,
                                  AudioBufferList** ioOutputBufferLists) {
  // Both buffer-list arrays and their counts go through as given; their lengths are not checked
  // against the counts here.
  return call<OSStatus (*)(void*, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32,
                           UInt32, const AudioBufferList**, UInt32, AudioBufferList**)>(
      inUnit, kAudioUnitProcessMultipleSelect, ioActionFlags, inTimeStamp, inNumberFrames,
      inNumberInputBufferLists, inInputBufferLists, inNumberOutputBufferLists, ioOutputBufferLists);
}

OSStatus AudioUnitReset(AudioUnit inUnit, AudioUnitScope inScope, AudioUnitElement inElement) {
  return call<OSStatus (*)(void*, AudioUnitScope, AudioUnitElement)>(inUnit, kAudioUnitResetSelect,
                                                                     inScope, inElement);
}

OSStatus MusicDeviceMIDIEvent(MusicDeviceComponent inUnit, UInt32 inStatus, UInt32 inData1,
                              UInt32 inData2, UInt32 inOffsetSampleFrame) {
  // Music-device calls use the slots after `kMusicDeviceSlot`. A unit whose Lookup had no MIDI
  // method reports `badComponentSelector` here, just as for the AudioUnit selectors.
  return call<OSStatus (*)(void*, UInt32, UInt32, UInt32, UInt32)>(
      inUnit, kMusicDeviceMIDIEventSelect, inStatus, inData1, inData2, inOffsetSampleFrame);
}

OSStatus MusicDeviceSysEx(MusicDeviceComponent inUnit, const UInt8* inData, UInt32 inLength) {
  return call<OSStatus (*)(void*, const UInt8*, UInt32)>(inUnit, kMusicDeviceSysExSelect, inData,
                                                         inLength);
}

OSStatus MusicDeviceStartNote(MusicDeviceComponent inUnit, MusicDeviceInstrumentID inInstrument,
                              MusicDeviceGroupID inGroupID, NoteInstanceID* outNoteInstanceID,
                              UInt32 inOffsetSampleFrame, const MusicDeviceNoteParams* inParams) {
  return call<OSStatus (*)(void*, MusicDeviceInstrumentID, MusicDeviceGroupID, NoteInstanceID*,
                           UInt32, const MusicDeviceNoteParams*)>(
      inUnit, kMusicDeviceStartNoteSelect, inInstrument, inGroupID, outNoteInstanceID,
      inOffsetSampleFrame, inParams);
}

OSStatus MusicDeviceStopNote(MusicDeviceComponent inUnit, MusicDeviceGroupID inGroupID,
                             NoteInstanceID inNoteInstanceID, UInt32 inOffsetSampleFrame) {
  return call<OSStatus (*)(void*, MusicDeviceGroupID, NoteInstanceID, UInt32)>(
      inUnit, kMusicDeviceStopNoteSelect, inGroupID, inNoteInstanceID, inOffsetSampleFrame);
}

OSStatus MusicDeviceMIDIEventList(MusicDeviceComponent inUnit, UInt32 inOffsetSampleFrame,
                                  const MIDIEventList* evtList) {
  // This is the last selector in the range that `cache_methods` walks.
  return call<OSStatus (*)(void*, UInt32, const MIDIEventList*)>(
      inUnit, kMusicDeviceMIDIEventListSelect, inOffsetSampleFrame, evtList);
}

}  // extern "C"
