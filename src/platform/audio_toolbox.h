/*
 * The Audio Unit services of this host: the component registry, units driven through
 * the component plug-in interface, parameter and event listeners, and the calls a host
 * makes on a unit. Published names and layouts of the version-2 Audio Unit component
 * model, declared here from their documented sizes and values.
 *
 * This header is the whole contract for a component: a `<Name>.component` bundle whose
 * executable exports the factory function its Info.plist names compiles against this
 * header (which includes the CoreFoundation value header), and nothing else. docs/audio-units.md
 * describes how to write one.
 *
 * Threads: registry calls, instance creation and disposal, listener creation and
 * disposal and the run-loop calls belong on the main thread. Listener callbacks and the
 * completions of asynchronous creation run on the main thread when it turns its task
 * queue. Unit calls go straight to the unit on the calling thread; the unit states
 * which of them it accepts where (render on the audio thread).
 */
#ifndef ORVANE_PLATFORM_AUDIO_TOOLBOX_H
#define ORVANE_PLATFORM_AUDIO_TOOLBOX_H

#include <stdint.h>

/* The CoreFoundation values and the scalar types they share with this header. */
#include "core_foundation.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Scalar types (LP64) beyond the CoreFoundation header's ------------------------ */

typedef int8_t SInt8;
typedef uint16_t UInt16;
typedef int16_t SInt16;
typedef uint64_t UInt64;
typedef UInt8 Byte;
typedef SInt32 OSStatus;
typedef UInt32 FourCharCode;
typedef FourCharCode OSType;

typedef struct CFOpaqueRunLoop* CFRunLoopRef;
typedef double CFTimeInterval;

typedef struct OpaqueAudioComponent* AudioComponent;
typedef struct ComponentInstanceRecord* AudioComponentInstance;
typedef AudioComponentInstance AudioUnit;
typedef AudioComponentInstance MusicDeviceComponent;

typedef UInt32 AudioUnitPropertyID;
typedef UInt32 AudioUnitScope;
typedef UInt32 AudioUnitElement;
typedef UInt32 AudioUnitParameterID;
typedef Float32 AudioUnitParameterValue;
typedef UInt32 AudioUnitRenderActionFlags;
typedef UInt32 AudioUnitParameterUnit;
typedef UInt32 AudioUnitParameterOptions;
typedef UInt32 AudioFormatID;
typedef UInt32 AudioFormatFlags;
typedef UInt32 AudioTimeStampFlags;
typedef UInt32 AudioComponentFlags;
typedef UInt32 AudioComponentInstantiationOptions;
typedef UInt32 AudioUnitEventType;
typedef UInt64 MIDITimeStamp;
typedef UInt32 MusicDeviceInstrumentID;
typedef UInt32 MusicDeviceGroupID;
typedef UInt32 NoteInstanceID;

#define ORVANE_AU_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#ifdef __cplusplus
#undef ORVANE_AU_STATIC_ASSERT
#define ORVANE_AU_STATIC_ASSERT(condition, message) static_assert(condition, message)
#endif

/* ---- Components ---------------------------------------------------------------------- */

/* Type, subtype and manufacturer are four-character codes, first character in the most
 * significant byte. In a search a 0 code matches any. */
typedef struct AudioComponentDescription {
  OSType componentType;
  OSType componentSubType;
  OSType componentManufacturer;
  UInt32 componentFlags;
  UInt32 componentFlagsMask;
} AudioComponentDescription;

enum {
  kAudioComponentFlag_Unsearchable = 1,
  kAudioComponentFlag_SandboxSafe = 2,
  kAudioComponentFlag_IsV3AudioUnit = 4,
  kAudioComponentFlag_RequiresAsyncInstantiation = 8,
  kAudioComponentFlag_CanLoadInProcess = 0x10
};

enum {
  kAudioComponentInstantiation_LoadOutOfProcess = 1,
  kAudioComponentInstantiation_LoadInProcess = 2
};

enum {
  kAudioUnitType_Output = 0x61756F75,          /* 'auou' */
  kAudioUnitType_MusicDevice = 0x61756D75,     /* 'aumu' */
  kAudioUnitType_MusicEffect = 0x61756D66,     /* 'aumf' */
  kAudioUnitType_FormatConverter = 0x61756663, /* 'aufc' */
  kAudioUnitType_Effect = 0x61756678,          /* 'aufx' */
  kAudioUnitType_Mixer = 0x61756D78,           /* 'aumx' */
  kAudioUnitType_Panner = 0x6175706E,          /* 'aupn' */
  kAudioUnitType_Generator = 0x6175676E,       /* 'augn' */
  kAudioUnitType_OfflineEffect = 0x61756F6C,   /* 'auol' */
  kAudioUnitType_MIDIProcessor = 0x61756D69    /* 'aumi' */
};

/* A method of a unit, found by selector. Declared variadic as published; every method
 * has a fixed prototype, and a caller casts to it before calling (a variadic call would
 * pass a Float32 argument as a double). */
typedef OSStatus (*AudioComponentMethod)(void* self, ...);

/* What a component's factory returns for each new unit: `self` of every method. */
typedef struct AudioComponentPlugInInterface {
  OSStatus (*Open)(void* self, AudioComponentInstance instance);
  OSStatus (*Close)(void* self);
  AudioComponentMethod (*Lookup)(SInt16 selector);
  void* reserved;
} AudioComponentPlugInInterface;

typedef AudioComponentPlugInInterface* (*AudioComponentFactoryFunction)(
    const AudioComponentDescription* inDesc);

/* ---- Selectors ------------------------------------------------------------------------- */

enum {
  kAudioUnitRange = 0x0000,
  kAudioUnitInitializeSelect = 0x0001,
  kAudioUnitUninitializeSelect = 0x0002,
  kAudioUnitGetPropertyInfoSelect = 0x0003,
  kAudioUnitGetPropertySelect = 0x0004,
  kAudioUnitSetPropertySelect = 0x0005,
  kAudioUnitGetParameterSelect = 0x0006,
  kAudioUnitSetParameterSelect = 0x0007,
  kAudioUnitResetSelect = 0x0009,
  kAudioUnitAddPropertyListenerSelect = 0x000A,
  kAudioUnitRemovePropertyListenerSelect = 0x000B,
  kAudioUnitRenderSelect = 0x000E,
  kAudioUnitAddRenderNotifySelect = 0x000F,
  kAudioUnitRemoveRenderNotifySelect = 0x0010,
  kAudioUnitScheduleParametersSelect = 0x0011,
  kAudioUnitRemovePropertyListenerWithUserDataSelect = 0x0012,
  kAudioUnitComplexRenderSelect = 0x0013,
  kAudioUnitProcessSelect = 0x0014,
  kAudioUnitProcessMultipleSelect = 0x0015
};

enum {
  kMusicDeviceRange = 0x0100,
  kMusicDeviceMIDIEventSelect = 0x0101,
  kMusicDeviceSysExSelect = 0x0102,
  kMusicDevicePrepareInstrumentSelect = 0x0103,
  kMusicDeviceReleaseInstrumentSelect = 0x0104,
  kMusicDeviceStartNoteSelect = 0x0105,
  kMusicDeviceStopNoteSelect = 0x0106,
  kMusicDeviceMIDIEventListSelect = 0x0107
};

/* ---- Status codes ------------------------------------------------------------------------ */

enum {
  noErr = 0,
  kAudio_UnimplementedError = -4,
  kAudio_FileNotFoundError = -43,
  kAudio_ParamError = -50,
  kAudio_MemFullError = -108,
  invalidComponentID = -3000,
  badComponentInstance = -2147450879, /* 0x80008001 */
  badComponentSelector = -2147450878, /* 0x80008002 */
  kAudioUnitErr_InvalidProperty = -10879,
  kAudioUnitErr_InvalidParameter = -10878,
  kAudioUnitErr_InvalidElement = -10877,
  kAudioUnitErr_NoConnection = -10876,
  kAudioUnitErr_FailedInitialization = -10875,
  kAudioUnitErr_TooManyFramesToProcess = -10874,
  kAudioUnitErr_InvalidFile = -10871,
  kAudioUnitErr_UnknownFileType = -10870,
  kAudioUnitErr_FileNotSpecified = -10869,
  kAudioUnitErr_FormatNotSupported = -10868,
  kAudioUnitErr_Uninitialized = -10867,
  kAudioUnitErr_InvalidScope = -10866,
  kAudioUnitErr_PropertyNotWritable = -10865,
  kAudioUnitErr_CannotDoInCurrentContext = -10863,
  kAudioUnitErr_InvalidPropertyValue = -10851,
  kAudioUnitErr_PropertyNotInUse = -10850,
  kAudioUnitErr_Initialized = -10849,
  kAudioUnitErr_InvalidOfflineRender = -10848,
  kAudioUnitErr_Unauthorized = -10847,
  kAudioUnitErr_MIDIOutputBufferFull = -66753,
  kAudioUnitErr_InvalidParameterValue = -66743,
  kAudioUnitErr_ExtensionNotFound = -66744,
  kAudioUnitErr_RenderTimeout = -66745,
  kAudioComponentErr_InstanceTimedOut = -66754,
  kAudioComponentErr_DuplicateDescription = -66752,
  kAudioComponentErr_UnsupportedType = -66751,
  kAudioComponentErr_TooManyInstances = -66750,
  kAudioComponentErr_InstanceInvalidated = -66749,
  kAudioComponentErr_NotPermitted = -66748,
  kAudioComponentErr_InitializationTimedOut = -66747,
  kAudioComponentErr_InvalidFormat = -66746
};

/* ---- Scopes, render flags, stream formats, time stamps ------------------------------------ */

enum {
  kAudioUnitScope_Global = 0,
  kAudioUnitScope_Input = 1,
  kAudioUnitScope_Output = 2,
  kAudioUnitScope_Group = 3,
  kAudioUnitScope_Part = 4,
  kAudioUnitScope_Note = 5,
  kAudioUnitScope_Layer = 6,
  kAudioUnitScope_LayerItem = 7
};

enum {
  kAudioUnitRenderAction_PreRender = 1 << 2,
  kAudioUnitRenderAction_PostRender = 1 << 3,
  kAudioUnitRenderAction_OutputIsSilence = 1 << 4,
  kAudioOfflineUnitRenderAction_Preflight = 1 << 5,
  kAudioOfflineUnitRenderAction_Render = 1 << 6,
  kAudioOfflineUnitRenderAction_Complete = 1 << 7,
  kAudioUnitRenderAction_PostRenderError = 1 << 8,
  kAudioUnitRenderAction_DoNotCheckRenderArgs = 1 << 9
};

enum { kAudioFormatLinearPCM = 0x6C70636D /* 'lpcm' */ };

enum {
  kAudioFormatFlagIsFloat = 1 << 0,
  kAudioFormatFlagIsBigEndian = 1 << 1,
  kAudioFormatFlagIsSignedInteger = 1 << 2,
  kAudioFormatFlagIsPacked = 1 << 3,
  kAudioFormatFlagIsAlignedHigh = 1 << 4,
  kAudioFormatFlagIsNonInterleaved = 1 << 5,
  kAudioFormatFlagIsNonMixable = 1 << 6,
  kAudioFormatFlagsNativeEndian = 0,
  kAudioFormatFlagsNativeFloatPacked = (1 << 0) | (1 << 3)
};

enum {
  kAudioTimeStampSampleTimeValid = 1 << 0,
  kAudioTimeStampHostTimeValid = 1 << 1,
  kAudioTimeStampRateScalarValid = 1 << 2,
  kAudioTimeStampWordClockTimeValid = 1 << 3,
  kAudioTimeStampSMPTETimeValid = 1 << 4,
  kAudioTimeStampSampleHostTimeValid = (1 << 0) | (1 << 1)
};

typedef struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  AudioFormatID mFormatID;
  AudioFormatFlags mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
} AudioStreamBasicDescription;

typedef struct AudioBuffer {
  UInt32 mNumberChannels;
  UInt32 mDataByteSize;
  void* mData;
} AudioBuffer;

/* Variable length: mNumberBuffers entries follow (size 8 + 16 * n). */
typedef struct AudioBufferList {
  UInt32 mNumberBuffers;
  AudioBuffer mBuffers[1];
} AudioBufferList;

typedef struct SMPTETime {
  SInt16 mSubframes;
  SInt16 mSubframeDivisor;
  UInt32 mCounter;
  UInt32 mType;
  UInt32 mFlags;
  SInt16 mHours;
  SInt16 mMinutes;
  SInt16 mSeconds;
  SInt16 mFrames;
} SMPTETime;

typedef struct AudioTimeStamp {
  Float64 mSampleTime;
  UInt64 mHostTime;
  Float64 mRateScalar;
  UInt64 mWordClockTime;
  SMPTETime mSMPTETime;
  AudioTimeStampFlags mFlags;
  UInt32 mReserved;
} AudioTimeStamp;

typedef struct AudioStreamPacketDescription {
  SInt64 mStartOffset;
  UInt32 mVariableFramesInPacket;
  UInt32 mDataByteSize;
} AudioStreamPacketDescription;

/* ---- MIDI ---------------------------------------------------------------------------------- */

#pragma pack(push, 4)
/* `length` bytes of complete MIDI messages; a list built on the fly may hold more than
 * 256. The next packet starts right after data[length] (rounded up to 4 bytes on ARM). */
typedef struct MIDIPacket {
  MIDITimeStamp timeStamp;
  UInt16 length;
  Byte data[256];
} MIDIPacket;

typedef struct MIDIPacketList {
  UInt32 numPackets;
  MIDIPacket packet[1];
} MIDIPacketList;
#pragma pack(pop)

/* MIDI 2.0 event lists are passed through, never looked into. */
typedef struct MIDIEventList MIDIEventList;

typedef struct NoteParamsControlValue {
  AudioUnitParameterID mID;
  AudioUnitParameterValue mValue;
} NoteParamsControlValue;

typedef struct MusicDeviceNoteParams {
  UInt32 argCount;
  Float32 mPitch;
  Float32 mVelocity;
  NoteParamsControlValue mControls[1];
} MusicDeviceNoteParams;

typedef struct MusicDeviceStdNoteParams {
  UInt32 argCount;
  Float32 mPitch;
  Float32 mVelocity;
} MusicDeviceStdNoteParams;

/* Values above INT_MAX are macros: a C enumerator must fit an int. */
#define kMusicNoteEvent_UseGroupInstrument 0xFFFFFFFFu
#define kMusicNoteEvent_Unused 0xFFFFFFFFu

/* ---- Callbacks ------------------------------------------------------------------------------ */

typedef OSStatus (*AURenderCallback)(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                                     const AudioTimeStamp* inTimeStamp, UInt32 inBusNumber,
                                     UInt32 inNumberFrames, AudioBufferList* ioData);

typedef void (*AudioUnitPropertyListenerProc)(void* inRefCon, AudioUnit inUnit,
                                              AudioUnitPropertyID inID, AudioUnitScope inScope,
                                              AudioUnitElement inElement);

/* Host callbacks: every out pointer may be null; a unit calls them only while rendering. */
typedef OSStatus (*HostCallback_GetBeatAndTempo)(void* inHostUserData, Float64* outCurrentBeat,
                                                 Float64* outCurrentTempo);
typedef OSStatus (*HostCallback_GetMusicalTimeLocation)(void* inHostUserData,
                                                        UInt32* outDeltaSampleOffsetToNextBeat,
                                                        Float32* outTimeSig_Numerator,
                                                        UInt32* outTimeSig_Denominator,
                                                        Float64* outCurrentMeasureDownBeat);
typedef OSStatus (*HostCallback_GetTransportState)(void* inHostUserData, Boolean* outIsPlaying,
                                                   Boolean* outTransportStateChanged,
                                                   Float64* outCurrentSampleInTimeLine,
                                                   Boolean* outIsCycling,
                                                   Float64* outCycleStartBeat,
                                                   Float64* outCycleEndBeat);
typedef OSStatus (*HostCallback_GetTransportState2)(
    void* inHostUserData, Boolean* outIsPlaying, Boolean* outIsRecording,
    Boolean* outTransportStateChanged, Float64* outCurrentSampleInTimeLine, Boolean* outIsCycling,
    Float64* outCycleStartBeat, Float64* outCycleEndBeat);

typedef OSStatus (*AUMIDIOutputCallback)(void* userData, const AudioTimeStamp* timeStamp,
                                         UInt32 midiOutNum, const MIDIPacketList* pktlist);

typedef struct AURenderCallbackStruct {
  AURenderCallback inputProc;
  void* inputProcRefCon;
} AURenderCallbackStruct;

typedef struct HostCallbackInfo {
  void* hostUserData;
  HostCallback_GetBeatAndTempo beatAndTempoProc;
  HostCallback_GetMusicalTimeLocation musicalTimeLocationProc;
  HostCallback_GetTransportState transportStateProc;
  HostCallback_GetTransportState2 transportStateProc2;
} HostCallbackInfo;

typedef struct AUMIDIOutputCallbackStruct {
  AUMIDIOutputCallback midiOutputCallback;
  void* userData;
} AUMIDIOutputCallbackStruct;

/* ---- Properties ------------------------------------------------------------------------------ */

/* Every CoreFoundation value a unit hands out through a property is owned by the caller,
 * who releases it; values are passed by reference (the address of a CFStringRef). */
enum {
  kAudioUnitProperty_ClassInfo = 0,
  kAudioUnitProperty_MakeConnection = 1,
  kAudioUnitProperty_SampleRate = 2,
  kAudioUnitProperty_ParameterList = 3,
  kAudioUnitProperty_ParameterInfo = 4,
  kAudioUnitProperty_FastDispatch = 5,
  kAudioUnitProperty_CPULoad = 6,
  kAudioUnitProperty_StreamFormat = 8,
  kAudioUnitProperty_ElementCount = 11,
  kAudioUnitProperty_Latency = 12,
  kAudioUnitProperty_SupportedNumChannels = 13,
  kAudioUnitProperty_MaximumFramesPerSlice = 14,
  kAudioUnitProperty_ParameterValueStrings = 16,
  kAudioUnitProperty_AudioChannelLayout = 19,
  kAudioUnitProperty_TailTime = 20,
  kAudioUnitProperty_BypassEffect = 21,
  kAudioUnitProperty_LastRenderError = 22,
  kAudioUnitProperty_SetRenderCallback = 23,
  kAudioUnitProperty_FactoryPresets = 24,
  kAudioUnitProperty_ContextName = 25,
  kAudioUnitProperty_RenderQuality = 26,
  kAudioUnitProperty_HostCallbacks = 27,
  kAudioUnitProperty_InPlaceProcessing = 29,
  kAudioUnitProperty_ElementName = 30,
  kAudioUnitProperty_CocoaUI = 31,
  kAudioUnitProperty_SupportedChannelLayoutTags = 32,
  kAudioUnitProperty_ParameterStringFromValue = 33,
  kAudioUnitProperty_ParameterIDName = 34,
  kAudioUnitProperty_ParameterClumpName = 35,
  kAudioUnitProperty_PresentPreset = 36,
  kAudioUnitProperty_OfflineRender = 37,
  kAudioUnitProperty_ParameterValueFromString = 38,
  kAudioUnitProperty_IconLocation = 39,
  kAudioUnitProperty_PresentationLatency = 40,
  kAudioUnitProperty_DependentParameters = 45,
  kAudioUnitProperty_AUHostIdentifier = 46,
  kAudioUnitProperty_MIDIOutputCallbackInfo = 47,
  kAudioUnitProperty_MIDIOutputCallback = 48,
  kAudioUnitProperty_ClassInfoFromDocument = 50,
  kAudioUnitProperty_NickName = 54,
  kAudioUnitProperty_RequestViewController = 56,
  kAudioUnitProperty_ParametersForOverview = 57,
  kAudioUnitProperty_SupportsMPE = 58,
  kAudioUnitProperty_LastRenderSampleTime = 61,
  kAudioUnitProperty_LoadedOutOfProcess = 62,
  kAudioUnitProperty_MIDIOutputEventListCallback = 63,
  kAudioUnitProperty_AudioUnitMIDIProtocol = 64,
  kAudioUnitProperty_HostMIDIProtocol = 65
};

enum {
  kRenderQuality_Max = 127,
  kRenderQuality_High = 96,
  kRenderQuality_Medium = 64,
  kRenderQuality_Low = 32,
  kRenderQuality_Min = 0
};

/* ---- Parameters --------------------------------------------------------------------------------
 */

enum {
  kAudioUnitParameterUnit_Generic = 0,
  kAudioUnitParameterUnit_Indexed = 1,
  kAudioUnitParameterUnit_Boolean = 2,
  kAudioUnitParameterUnit_Percent = 3,
  kAudioUnitParameterUnit_Seconds = 4,
  kAudioUnitParameterUnit_SampleFrames = 5,
  kAudioUnitParameterUnit_Phase = 6,
  kAudioUnitParameterUnit_Rate = 7,
  kAudioUnitParameterUnit_Hertz = 8,
  kAudioUnitParameterUnit_Cents = 9,
  kAudioUnitParameterUnit_RelativeSemiTones = 10,
  kAudioUnitParameterUnit_MIDINoteNumber = 11,
  kAudioUnitParameterUnit_MIDIController = 12,
  kAudioUnitParameterUnit_Decibels = 13,
  kAudioUnitParameterUnit_LinearGain = 14,
  kAudioUnitParameterUnit_Degrees = 15,
  kAudioUnitParameterUnit_EqualPowerCrossfade = 16,
  kAudioUnitParameterUnit_MixerFaderCurve1 = 17,
  kAudioUnitParameterUnit_Pan = 18,
  kAudioUnitParameterUnit_Meters = 19,
  kAudioUnitParameterUnit_AbsoluteCents = 20,
  kAudioUnitParameterUnit_Octaves = 21,
  kAudioUnitParameterUnit_BPM = 22,
  kAudioUnitParameterUnit_Beats = 23,
  kAudioUnitParameterUnit_Milliseconds = 24,
  kAudioUnitParameterUnit_Ratio = 25,
  kAudioUnitParameterUnit_CustomUnit = 26,
  kAudioUnitParameterUnit_MIDI2Controller = 27
};

enum {
  kAudioUnitParameterFlag_Global = 1u << 0,
  kAudioUnitParameterFlag_Input = 1u << 1,
  kAudioUnitParameterFlag_Output = 1u << 2,
  kAudioUnitParameterFlag_CFNameRelease = 1u << 4,
  kAudioUnitParameterFlag_OmitFromPresets = 1u << 13,
  kAudioUnitParameterFlag_PlotHistory = 1u << 14,
  kAudioUnitParameterFlag_MeterReadOnly = 1u << 15,
  kAudioUnitParameterFlag_DisplayMask = (7u << 16) | (1u << 22),
  kAudioUnitParameterFlag_DisplaySquareRoot = 1u << 16,
  kAudioUnitParameterFlag_DisplaySquared = 2u << 16,
  kAudioUnitParameterFlag_DisplayCubed = 3u << 16,
  kAudioUnitParameterFlag_DisplayCubeRoot = 4u << 16,
  kAudioUnitParameterFlag_DisplayExponential = 5u << 16,
  kAudioUnitParameterFlag_HasClump = 1u << 20,
  kAudioUnitParameterFlag_ValuesHaveStrings = 1u << 21,
  kAudioUnitParameterFlag_HasName = 1u << 21,
  kAudioUnitParameterFlag_DisplayLogarithmic = 1u << 22,
  kAudioUnitParameterFlag_IsHighResolution = 1u << 23,
  kAudioUnitParameterFlag_NonRealTime = 1u << 24,
  kAudioUnitParameterFlag_CanRamp = 1u << 25,
  kAudioUnitParameterFlag_ExpertMode = 1u << 26,
  kAudioUnitParameterFlag_HasCFNameString = 1u << 27,
  kAudioUnitParameterFlag_IsGlobalMeta = 1u << 28,
  kAudioUnitParameterFlag_IsElementMeta = 1u << 29,
  kAudioUnitParameterFlag_IsReadable = 1u << 30
};
#define kAudioUnitParameterFlag_IsWritable (1u << 31)

enum { kAudioUnitClumpID_System = 0 };
enum { kAudioUnitParameterName_Full = -1 };

typedef struct AudioUnitParameterInfo {
  char name[52]; /* legacy; unused */
  CFStringRef unitName;
  UInt32 clumpID;
  CFStringRef cfNameString;
  AudioUnitParameterUnit unit;
  AudioUnitParameterValue minValue;
  AudioUnitParameterValue maxValue;
  AudioUnitParameterValue defaultValue;
  AudioUnitParameterOptions flags;
} AudioUnitParameterInfo;

typedef struct AudioUnitParameterValueFromString {
  AudioUnitParameterID inParamID;
  CFStringRef inString;
  AudioUnitParameterValue outValue;
} AudioUnitParameterValueFromString;

/* inValue null means the current value; outString is +1, or null (no special text). */
typedef struct AudioUnitParameterStringFromValue {
  AudioUnitParameterID inParamID;
  const AudioUnitParameterValue* inValue;
  CFStringRef outString;
} AudioUnitParameterStringFromValue;

/* inID is the parameter id, or the clump id for ParameterClumpName; outName is +1. */
typedef struct AudioUnitParameterNameInfo {
  AudioUnitParameterID inID;
  SInt32 inDesiredLength;
  CFStringRef outName;
} AudioUnitParameterNameInfo;
typedef AudioUnitParameterNameInfo AudioUnitParameterIDName;

enum { kParameterEvent_Immediate = 1, kParameterEvent_Ramped = 2 };

typedef struct AudioUnitParameterEvent {
  AudioUnitScope scope;
  AudioUnitElement element;
  AudioUnitParameterID parameter;
  UInt32 eventType;
  union {
    struct {
      SInt32 startBufferOffset;
      UInt32 durationInFrames;
      AudioUnitParameterValue startValue;
      AudioUnitParameterValue endValue;
    } ramp;
    struct {
      UInt32 bufferOffset;
      AudioUnitParameterValue value;
    } immediate;
  } eventValues;
} AudioUnitParameterEvent;

typedef struct AUDependentParameter {
  AudioUnitScope mScope;
  AudioUnitParameterID mParameterID;
} AUDependentParameter;

/* ---- Other property values ---------------------------------------------------------------------
 */

/* Variable length: the view bundle's location, then (size - 8) / 8 class names. */
typedef struct AudioUnitCocoaViewInfo {
  CFURLRef mCocoaAUViewBundleLocation;
  CFStringRef mCocoaAUViewClass[1];
} AudioUnitCocoaViewInfo;

typedef struct AUPreset {
  SInt32 presetNumber;
  CFStringRef presetName;
} AUPreset;

typedef struct AUChannelInfo {
  SInt16 inChannels;
  SInt16 outChannels;
} AUChannelInfo;

typedef struct AudioUnitConnection {
  AudioUnit sourceAudioUnit;
  UInt32 sourceOutputNumber;
  UInt32 destInputNumber;
} AudioUnitConnection;

typedef struct AUHostVersionIdentifier {
  CFStringRef hostName;
  UInt32 hostVersion;
} AUHostVersionIdentifier;

/* ---- Views
 * --------------------------------------------------------------------------------------- */

/* A unit's view is an X11 window the unit creates on the display named by DISPLAY,
 * handed around as its window id (0: no view). The unit owns the window and destroys it
 * when the unit is disposed.
 *
 * Cocoa-view route: kAudioUnitProperty_CocoaUI gives a view bundle's location and class
 * names; the class named N exists when the view bundle's executable exports
 *   unsigned long N_uiViewForAudioUnit(AudioUnit unit, double width, double height);
 * (AUCocoaViewFactoryFunction), which makes the view and returns its window id.
 *
 * View-controller route: kAudioUnitProperty_RequestViewController is set with an
 * AUViewControllerRequest; the unit calls `done` once, on any thread, with its view's
 * window id (0: no view). */
typedef unsigned long (*AUCocoaViewFactoryFunction)(AudioUnit unit, double width, double height);
#define kAUCocoaViewFactorySuffix "_uiViewForAudioUnit"

typedef struct AUViewControllerRequest {
  void (*done)(void* context, unsigned long window_id);
  void* context;
} AUViewControllerRequest;

/* ---- Listeners
 * ------------------------------------------------------------------------------------ */

typedef struct AUListenerBase* AUParameterListenerRef;
typedef AUParameterListenerRef AUEventListenerRef;

enum {
  kAudioUnitEvent_ParameterValueChange = 0,
  kAudioUnitEvent_BeginParameterChangeGesture = 1,
  kAudioUnitEvent_EndParameterChangeGesture = 2,
  kAudioUnitEvent_PropertyChange = 3
};

#define kAUParameterListener_AnyParameter 0xFFFFFFFFu

typedef struct AudioUnitParameter {
  AudioUnit mAudioUnit;
  AudioUnitParameterID mParameterID;
  AudioUnitScope mScope;
  AudioUnitElement mElement;
} AudioUnitParameter;

typedef struct AudioUnitProperty {
  AudioUnit mAudioUnit;
  AudioUnitPropertyID mPropertyID;
  AudioUnitScope mScope;
  AudioUnitElement mElement;
} AudioUnitProperty;

typedef struct AudioUnitEvent {
  AudioUnitEventType mEventType;
  union {
    AudioUnitParameter mParameter;
    AudioUnitProperty mProperty;
  } mArgument;
} AudioUnitEvent;

/* inObject is the object the event type was added with; inParameterValue is the new
 * value of a value change (the current value for gestures, 0 for properties). */
typedef void (*AUEventListenerProc)(void* inUserData, void* inObject, const AudioUnitEvent* inEvent,
                                    UInt64 inEventHostTime,
                                    AudioUnitParameterValue inParameterValue);

/* ---- Layout checks
 * ----------------------------------------------------------------------------------- */

ORVANE_AU_STATIC_ASSERT(sizeof(AudioComponentDescription) == 20, "AudioComponentDescription");
ORVANE_AU_STATIC_ASSERT(sizeof(AudioComponentPlugInInterface) == 32, "plug-in interface");
ORVANE_AU_STATIC_ASSERT(sizeof(AudioStreamBasicDescription) == 40, "stream description");
ORVANE_AU_STATIC_ASSERT(sizeof(AudioBuffer) == 16, "AudioBuffer");
ORVANE_AU_STATIC_ASSERT(sizeof(AudioBufferList) == 24, "AudioBufferList");
ORVANE_AU_STATIC_ASSERT(sizeof(SMPTETime) == 24, "SMPTETime");
ORVANE_AU_STATIC_ASSERT(sizeof(AudioTimeStamp) == 64, "AudioTimeStamp");
ORVANE_AU_STATIC_ASSERT(sizeof(AudioStreamPacketDescription) == 16, "packet description");
ORVANE_AU_STATIC_ASSERT(sizeof(AURenderCallbackStruct) == 16, "render callback");
ORVANE_AU_STATIC_ASSERT(sizeof(HostCallbackInfo) == 40, "host callbacks");
ORVANE_AU_STATIC_ASSERT(sizeof(AUMIDIOutputCallbackStruct) == 16, "MIDI output callback");
ORVANE_AU_STATIC_ASSERT(sizeof(MIDIPacket) == 268, "MIDIPacket");
ORVANE_AU_STATIC_ASSERT(sizeof(MIDIPacketList) == 272, "MIDIPacketList");
ORVANE_AU_STATIC_ASSERT(sizeof(AudioUnitParameterInfo) == 104, "parameter info");
ORVANE_AU_STATIC_ASSERT(sizeof(AudioUnitCocoaViewInfo) == 16, "Cocoa view info");
ORVANE_AU_STATIC_ASSERT(sizeof(AudioUnitParameterValueFromString) == 24, "value from string");
ORVANE_AU_STATIC_ASSERT(sizeof(AudioUnitParameterStringFromValue) == 24, "string from value");
ORVANE_AU_STATIC_ASSERT(sizeof(AudioUnitParameterNameInfo) == 16, "parameter name info");
ORVANE_AU_STATIC_ASSERT(sizeof(AUPreset) == 16, "AUPreset");
ORVANE_AU_STATIC_ASSERT(sizeof(AUChannelInfo) == 4, "AUChannelInfo");
ORVANE_AU_STATIC_ASSERT(sizeof(AudioUnitConnection) == 16, "AudioUnitConnection");
ORVANE_AU_STATIC_ASSERT(sizeof(AudioUnitParameterEvent) == 32, "parameter event");
ORVANE_AU_STATIC_ASSERT(sizeof(AudioUnitParameter) == 24, "AudioUnitParameter");
ORVANE_AU_STATIC_ASSERT(sizeof(AudioUnitProperty) == 24, "AudioUnitProperty");
ORVANE_AU_STATIC_ASSERT(sizeof(AudioUnitEvent) == 32, "AudioUnitEvent");
ORVANE_AU_STATIC_ASSERT(sizeof(MusicDeviceStdNoteParams) == 12, "note parameters");

/* ---- Registry
 * ------------------------------------------------------------------------------------------ */

/* The registry is built at first use from the `.component` bundles in
 * /Library/Audio/Plug-Ins/Components, $HOME/Library/Audio/Plug-Ins/Components and
 * /System/Library/Components, in that order. */

/* The next registered component after `inComponent` (null: from the first) that matches
 * `inDesc`: 0 codes match any, and flags match where componentFlagsMask has bits. Null
 * when there is none. */
AudioComponent AudioComponentFindNext(AudioComponent inComponent,
                                      const AudioComponentDescription* inDesc);
/* How many registered components match `inDesc`. */
UInt32 AudioComponentCount(const AudioComponentDescription* inDesc);
/* The registered name ("Vendor: Name" by convention), +1; kAudio_ParamError when the
 * component has none. */
OSStatus AudioComponentCopyName(AudioComponent inComponent, CFStringRef* outName);
OSStatus AudioComponentGetDescription(AudioComponent inComponent,
                                      AudioComponentDescription* outDesc);
/* 0xMMMMmmbb: major << 16 | minor << 8 | bug fix. */
OSStatus AudioComponentGetVersion(AudioComponent inComponent, UInt32* outVersion);
/* Registers a component whose factory lives in the calling process. `inName` is copied
 * (may be null). Returns null when the description has a 0 code. */
AudioComponent AudioComponentRegister(const AudioComponentDescription* inDesc, CFStringRef inName,
                                      UInt32 inVersion, AudioComponentFactoryFunction inFactory);

/* ---- Instances
 * ------------------------------------------------------------------------------------------- */

/* Creates a unit: the factory, then Open. A component flagged
 * kAudioComponentFlag_RequiresAsyncInstantiation answers kAudioComponentErr_NotPermitted
 * here; a component whose executable or factory cannot be found, invalidComponentID; a
 * factory that returns nothing, kAudio_MemFullError; a failing Open, its status. */
OSStatus AudioComponentInstanceNew(AudioComponent inComponent, AudioComponentInstance* outInstance);

/* The completion of AudioComponentInstantiate: the unit, or null with a non-zero status. */
typedef void (*AudioComponentInstantiateCompletion)(void* context, AudioComponentInstance instance,
                                                    OSStatus status);
/* Creates a unit asynchronously: the creation runs on the main thread the next time it
 * turns its task queue, and `completion` is called once, with the result, right after. */
void AudioComponentInstantiate(AudioComponent inComponent,
                               AudioComponentInstantiationOptions inOptions,
                               AudioComponentInstantiateCompletion completion, void* context);
/* Close, then forget the unit; its listener registrations are dropped. */
OSStatus AudioComponentInstanceDispose(AudioComponentInstance inInstance);
AudioComponent AudioComponentInstanceGetComponent(AudioComponentInstance inInstance);
Boolean AudioComponentInstanceCanDo(AudioComponentInstance inInstance, SInt16 inSelectorID);

/* ---- Unit calls: each is the unit's method for the selector, or badComponentSelector
 * ---------------------- */

OSStatus AudioUnitInitialize(AudioUnit inUnit);
OSStatus AudioUnitUninitialize(AudioUnit inUnit);
OSStatus AudioUnitGetPropertyInfo(AudioUnit inUnit, AudioUnitPropertyID inID,
                                  AudioUnitScope inScope, AudioUnitElement inElement,
                                  UInt32* outDataSize, Boolean* outWritable);
OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, void* outData, UInt32* ioDataSize);
OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, const void* inData, UInt32 inDataSize);
OSStatus AudioUnitAddPropertyListener(AudioUnit inUnit, AudioUnitPropertyID inID,
                                      AudioUnitPropertyListenerProc inProc, void* inProcUserData);
OSStatus AudioUnitRemovePropertyListenerWithUserData(AudioUnit inUnit, AudioUnitPropertyID inID,
                                                     AudioUnitPropertyListenerProc inProc,
                                                     void* inProcUserData);
OSStatus AudioUnitAddRenderNotify(AudioUnit inUnit, AURenderCallback inProc, void* inProcUserData);
OSStatus AudioUnitRemoveRenderNotify(AudioUnit inUnit, AURenderCallback inProc,
                                     void* inProcUserData);
OSStatus AudioUnitGetParameter(AudioUnit inUnit, AudioUnitParameterID inID, AudioUnitScope inScope,
                               AudioUnitElement inElement, AudioUnitParameterValue* outValue);
OSStatus AudioUnitSetParameter(AudioUnit inUnit, AudioUnitParameterID inID, AudioUnitScope inScope,
                               AudioUnitElement inElement, AudioUnitParameterValue inValue,
                               UInt32 inBufferOffsetInFrames);
OSStatus AudioUnitScheduleParameters(AudioUnit inUnit,
                                     const AudioUnitParameterEvent* inParameterEvent,
                                     UInt32 inNumParamEvents);
OSStatus AudioUnitRender(AudioUnit inUnit, AudioUnitRenderActionFlags* ioActionFlags,
                         const AudioTimeStamp* inTimeStamp, UInt32 inOutputBusNumber,
                         UInt32 inNumberFrames, AudioBufferList* ioData);
OSStatus AudioUnitProcess(AudioUnit inUnit, AudioUnitRenderActionFlags* ioActionFlags,
                          const AudioTimeStamp* inTimeStamp, UInt32 inNumberFrames,
                          AudioBufferList* ioData);
OSStatus AudioUnitProcessMultiple(AudioUnit inUnit, AudioUnitRenderActionFlags* ioActionFlags,
                                  const AudioTimeStamp* inTimeStamp, UInt32 inNumberFrames,
                                  UInt32 inNumberInputBufferLists,
                                  const AudioBufferList** inInputBufferLists,
                                  UInt32 inNumberOutputBufferLists,
                                  AudioBufferList** ioOutputBufferLists);
OSStatus AudioUnitReset(AudioUnit inUnit, AudioUnitScope inScope, AudioUnitElement inElement);

OSStatus MusicDeviceMIDIEvent(MusicDeviceComponent inUnit, UInt32 inStatus, UInt32 inData1,
                              UInt32 inData2, UInt32 inOffsetSampleFrame);
OSStatus MusicDeviceSysEx(MusicDeviceComponent inUnit, const UInt8* inData, UInt32 inLength);
OSStatus MusicDeviceStartNote(MusicDeviceComponent inUnit, MusicDeviceInstrumentID inInstrument,
                              MusicDeviceGroupID inGroupID, NoteInstanceID* outNoteInstanceID,
                              UInt32 inOffsetSampleFrame, const MusicDeviceNoteParams* inParams);
OSStatus MusicDeviceStopNote(MusicDeviceComponent inUnit, MusicDeviceGroupID inGroupID,
                             NoteInstanceID inNoteInstanceID, UInt32 inOffsetSampleFrame);
OSStatus MusicDeviceMIDIEventList(MusicDeviceComponent inUnit, UInt32 inOffsetSampleFrame,
                                  const MIDIEventList* evtList);

/* ---- Listeners and notifications
 * ---------------------------------------------------------------------------- */

/* Every listener callback runs on the main thread when it turns its task queue, whatever
 * run loop and mode are passed (both may be null). Events are delivered one by one in
 * the order they were raised; the interval and granularity are accepted and not used. */
OSStatus AUEventListenerCreate(AUEventListenerProc inProc, void* inUserData, CFRunLoopRef inRunLoop,
                               CFStringRef inRunLoopMode, Float32 inNotificationInterval,
                               Float32 inValueChangeGranularity, AUEventListenerRef* outListener);
/* Adds an event to listen for. Parameter events name a parameter (or
 * kAUParameterListener_AnyParameter) of a unit, scope and element; property events
 * install a property listener on the unit, so the unit's own changes reach the
 * listener, and fail with the unit's status. */
OSStatus AUEventListenerAddEventType(AUEventListenerRef inListener, void* inObject,
                                     const AudioUnitEvent* inEvent);
OSStatus AUEventListenerRemoveEventType(AUEventListenerRef inListener, void* inObject,
                                        const AudioUnitEvent* inEvent);
/* Tells every listener of the event except `inSendingListener` (may be null). A value
 * change carries the parameter's value read now. */
OSStatus AUEventListenerNotify(AUEventListenerRef inSendingListener, void* inSendingObject,
                               const AudioUnitEvent* inEvent);
/* Removes the listener's registrations; deliveries still queued for it are dropped. */
OSStatus AUListenerDispose(AUParameterListenerRef inListener);
/* Sets the parameter on its unit, then tells every listener of it except the sender. */
OSStatus AUParameterSet(AUParameterListenerRef inSendingListener, void* inSendingObject,
                        const AudioUnitParameter* inParameter, AudioUnitParameterValue inValue,
                        UInt32 inBufferOffsetInFrames);
/* Tells every listener of the parameter except the sender that its value changed; with
 * kAUParameterListener_AnyParameter, every listened parameter of the unit. */
OSStatus AUParameterListenerNotify(AUParameterListenerRef inSendingListener, void* inSendingObject,
                                   const AudioUnitParameter* inParameter);

/* ---- The main run loop
 * --------------------------------------------------------------------------------------- */

enum {
  kCFRunLoopRunFinished = 1,
  kCFRunLoopRunStopped = 2,
  kCFRunLoopRunTimedOut = 3,
  kCFRunLoopRunHandledSource = 4
};

/* The main thread's task queue. */
CFRunLoopRef CFRunLoopGetMain(void);
/* Turns the main thread's task queue for up to `seconds`; with
 * `returnAfterSourceHandled` it returns kCFRunLoopRunHandledSource after the first task,
 * otherwise it runs tasks until the time is up (kCFRunLoopRunTimedOut). The mode is not
 * used. Main thread; elsewhere it returns kCFRunLoopRunFinished at once. */
SInt32 CFRunLoopRunInMode(CFStringRef mode, CFTimeInterval seconds,
                          Boolean returnAfterSourceHandled);
/* Mode names, accepted and not looked at. */
extern const CFStringRef kCFRunLoopDefaultMode;
extern const CFStringRef kCFRunLoopCommonModes;

#ifdef __cplusplus
}
#endif

#endif /* ORVANE_PLATFORM_AUDIO_TOOLBOX_H */
