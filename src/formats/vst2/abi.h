/*
 * Declares the VST2 binary layout so the host can read plug-in records and call their function
 * pointers directly. The static_asserts pin each record's size and key offsets for LP64, where
 * pointers and intptr_t are 8 bytes, so a layout mismatch fails the build rather than misreading
 * memory. The dispatcher and the host callback share one shape: an opcode plus index, value,
 * pointer and float arguments, whose meaning depends on the opcode enums below.
 */
#pragma once
// Our own declarations of the VST2 (2.4) binary interface on LP64 Linux: the effect
// structure, the callback shapes, the opcodes we use and the event and time records.
// Sizes and offsets are checked below; every name is the published one.

#include <cstddef>
#include <cstdint>

namespace orvane::vst2::abi {

using VstInt32 = std::int32_t;
using VstIntPtr = std::intptr_t;

// Forward-declared because the callback types take an AEffect pointer while AEffect holds those
// same callbacks.
struct AEffect;

using audioMasterCallback = VstIntPtr (*)(AEffect* effect, VstInt32 opcode, VstInt32 index,
                                          VstIntPtr value, void* ptr, float opt);
using AEffectDispatcherProc = VstIntPtr (*)(AEffect* effect, VstInt32 opcode, VstInt32 index,
                                            VstIntPtr value, void* ptr, float opt);
using AEffectProcessProc = void (*)(AEffect* effect, float** inputs, float** outputs,
                                    VstInt32 sampleFrames);
using AEffectProcessDoubleProc = void (*)(AEffect* effect, double** inputs, double** outputs,
                                          VstInt32 sampleFrames);
using AEffectSetParameterProc = void (*)(AEffect* effect, VstInt32 index, float value);
using AEffectGetParameterProc = float (*)(AEffect* effect, VstInt32 index);
using VstEntryProc = AEffect* (*)(audioMasterCallback host);

inline constexpr VstInt32 kEffectMagic = 0x56737450;  // 'VstP'
// The host reports this to plug-ins as its version through audioMasterVersion.
inline constexpr VstInt32 kVstVersion = 2400;

// Field order and types must stay exactly as written, since the plug-in reads them at fixed
// offsets. magic is followed by 4 bytes of padding, which puts dispatcher at 8, and the four
// pointers then end at 40, where numPrograms begins.
struct AEffect {
  VstInt32 magic;
  AEffectDispatcherProc dispatcher;
  AEffectProcessProc process;
  AEffectSetParameterProc setParameter;
  AEffectGetParameterProc getParameter;
  VstInt32 numPrograms;
  VstInt32 numParams;
  VstInt32 numInputs;
  VstInt32 numOutputs;
  VstInt32 flags;
  // flags ends at 60, so 4 bytes of padding align resvd1 to 64. After resvd1 and resvd2 (8 bytes
  // each), initialDelay lands at 80.
  VstIntPtr resvd1;
  VstIntPtr resvd2;
  VstInt32 initialDelay;
  VstInt32 realQualities;
  VstInt32 offQualities;
  float ioRatio;
  void* object;
  // Holds the HostState address; the callback recovers the state from it through HostState::from.
  void* user;
  VstInt32 uniqueID;
  VstInt32 version;
  AEffectProcessProc processReplacing;
  AEffectProcessDoubleProc processDoubleReplacing;
  // Trailing reserve: processDoubleReplacing ends at 136, and these 56 bytes bring the record to
  // 192.
  char future[56];
};
// These checks fail the build if padding or type widths differ from the assumed LP64 layout.
static_assert(sizeof(AEffect) == 192);
static_assert(offsetof(AEffect, dispatcher) == 8);
static_assert(offsetof(AEffect, numPrograms) == 40);
static_assert(offsetof(AEffect, flags) == 56);
static_assert(offsetof(AEffect, initialDelay) == 80);
static_assert(offsetof(AEffect, user) == 104);
static_assert(offsetof(AEffect, uniqueID) == 112);
static_assert(offsetof(AEffect, processReplacing) == 120);
static_assert(offsetof(AEffect, future) == 136);

// effFlags
inline constexpr VstInt32 effFlagsHasEditor = 1 << 0;
inline constexpr VstInt32 effFlagsCanReplacing = 1 << 4;
inline constexpr VstInt32 effFlagsProgramChunks = 1 << 5;
inline constexpr VstInt32 effFlagsIsSynth = 1 << 8;
inline constexpr VstInt32 effFlagsNoSoundInStop = 1 << 9;
inline constexpr VstInt32 effFlagsCanDoubleReplacing = 1 << 12;

// Dispatcher opcodes (host to plug-in).
enum : VstInt32 {
  // The numbering has gaps where opcodes are not listed, so each value must stay exactly as given
  // rather than be renumbered.
  effOpen = 0,
  effClose = 1,
  effSetProgram = 2,
  effGetProgram = 3,
  effGetParamLabel = 6,
  effGetParamDisplay = 7,
  effGetParamName = 8,
  effSetSampleRate = 10,
  effSetBlockSize = 11,
  effMainsChanged = 12,
  effEditGetRect = 13,
  effEditOpen = 14,
  effEditClose = 15,
  effEditIdle = 19,
  effGetChunk = 23,
  effSetChunk = 24,
  effProcessEvents = 25,
  effCanBeAutomated = 26,
  effString2Parameter = 27,
  effGetPlugCategory = 35,
  effGetEffectName = 45,
  effGetVendorString = 47,
  effGetProductString = 48,
  effGetVendorVersion = 49,
  effCanDo = 51,
  effIdle = 53,
  effGetParameterProperties = 56,
  effBeginSetProgram = 67,
  effEndSetProgram = 68,
  effShellGetNextPlugin = 70,
  effStartProcess = 71,
  effStopProcess = 72,
};

// Host callback opcodes (plug-in to host).
enum : VstInt32 {
  // Each of these is handled by a case in the host callback; any opcode not listed there returns
  // 0.
  audioMasterAutomate = 0,
  audioMasterVersion = 1,
  audioMasterCurrentId = 2,
  audioMasterIdle = 3,
  audioMasterPinConnected = 4,
  audioMasterWantMidi = 6,
  audioMasterGetTime = 7,
  audioMasterProcessEvents = 8,
  audioMasterIOChanged = 13,
  audioMasterNeedIdle = 14,
  audioMasterSizeWindow = 15,
  audioMasterGetSampleRate = 16,
  audioMasterGetBlockSize = 17,
  audioMasterWillReplaceOrAccumulate = 22,
  audioMasterGetCurrentProcessLevel = 23,
  audioMasterGetAutomationState = 24,
  audioMasterGetVendorString = 32,
  audioMasterGetProductString = 33,
  audioMasterGetVendorVersion = 34,
  audioMasterCanDo = 37,
  audioMasterGetLanguage = 38,
  audioMasterUpdateDisplay = 42,
  audioMasterBeginEdit = 43,
  audioMasterEndEdit = 44,
};

// VstPlugCategory
enum : VstInt32 {
  kPlugCategUnknown = 0,
  kPlugCategEffect = 1,
  kPlugCategSynth = 2,
  kPlugCategAnalysis = 3,
  kPlugCategMastering = 4,
  kPlugCategSpacializer = 5,
  kPlugCategRoomFx = 6,
  kPlugSurroundFx = 7,
  kPlugCategRestoration = 8,
  kPlugCategOfflineProcess = 9,
  kPlugCategShell = 10,
  kPlugCategGenerator = 11,
};

// The host's MIDI intake skips any event whose type is not this value.
inline constexpr VstInt32 kVstMidiType = 1;
inline constexpr VstInt32 kVstMidiEventIsRealtime = 1;

// The generic event header, padded by data to 32 bytes so that it is the same size as
// VstMidiEvent. That equal size lets a typed event be copied out whole from an event pointer.
struct VstEvent {
  VstInt32 type;
  VstInt32 byteSize;
  VstInt32 deltaFrames;
  VstInt32 flags;
  char data[16];
};
static_assert(sizeof(VstEvent) == 32);

struct VstMidiEvent {
  VstInt32 type;
  VstInt32 byteSize;
  VstInt32 deltaFrames;
  VstInt32 flags;
  VstInt32 noteLength;
  VstInt32 noteOffset;
  char midiData[4];
  std::int8_t detune;
  std::uint8_t noteOffVelocity;
  std::int8_t reserved1;
  std::int8_t reserved2;
};
static_assert(sizeof(VstMidiEvent) == 32);
// Six int32 fields (24 bytes) precede midiData, which holds status, data1 and data2 in order.
static_assert(offsetof(VstMidiEvent, midiData) == 24);

// Variable length: `events` really holds numEvents pointers.
struct VstEvents {
  VstInt32 numEvents;
  VstIntPtr reserved;
  VstEvent* events[2];
};
static_assert(sizeof(VstEvents) == 32);
static_assert(offsetof(VstEvents, events) == 16);

// Eight doubles fill 64 bytes and six int32 fields add 24. The total of 88 is a multiple of 8, so
// there is no tail padding.
struct VstTimeInfo {
  double samplePos;
  double sampleRate;
  double nanoSeconds;
  double ppqPos;
  double tempo;
  double barStartPos;
  double cycleStartPos;
  double cycleEndPos;
  VstInt32 timeSigNumerator;
  VstInt32 timeSigDenominator;
  VstInt32 smpteOffset;
  VstInt32 smpteFrameRate;
  VstInt32 samplesToNextClock;
  VstInt32 flags;
};
static_assert(sizeof(VstTimeInfo) == 88);
static_assert(offsetof(VstTimeInfo, timeSigNumerator) == 64);
static_assert(offsetof(VstTimeInfo, flags) == 84);

// VstTimeInfo flags
inline constexpr VstInt32 kVstTransportChanged = 1 << 0;
inline constexpr VstInt32 kVstTransportPlaying = 1 << 1;
inline constexpr VstInt32 kVstTransportCycleActive = 1 << 2;
inline constexpr VstInt32 kVstTransportRecording = 1 << 3;
inline constexpr VstInt32 kVstPpqPosValid = 1 << 9;
inline constexpr VstInt32 kVstTempoValid = 1 << 10;
inline constexpr VstInt32 kVstBarsValid = 1 << 11;
inline constexpr VstInt32 kVstCyclePosValid = 1 << 12;
inline constexpr VstInt32 kVstTimeSigValid = 1 << 13;

// Each coordinate is int16, limiting it to the range -32768 to 32767.
struct ERect {
  std::int16_t top;
  std::int16_t left;
  std::int16_t bottom;
  std::int16_t right;
};
static_assert(sizeof(ERect) == 8);

// Three floats and the 64-byte label put flags at 76. Five int32 fields, shortLabel and four int16
// fields reach 112 for categoryLabel, and its 24 bytes plus future's 16 end at 152.
struct VstParameterProperties {
  float stepFloat;
  float smallStepFloat;
  float largeStepFloat;
  char label[64];
  VstInt32 flags;
  VstInt32 minInteger;
  VstInt32 maxInteger;
  VstInt32 stepInteger;
  VstInt32 largeStepInteger;
  char shortLabel[8];
  std::int16_t displayIndex;
  std::int16_t category;
  std::int16_t numParametersInCategory;
  std::int16_t reserved;
  char categoryLabel[24];
  char future[16];
};
static_assert(sizeof(VstParameterProperties) == 152);
static_assert(offsetof(VstParameterProperties, flags) == 76);
static_assert(offsetof(VstParameterProperties, categoryLabel) == 112);

// VstParameterProperties flags
inline constexpr VstInt32 kVstParameterIsSwitch = 1 << 0;
inline constexpr VstInt32 kVstParameterUsesIntegerMinMax = 1 << 1;
inline constexpr VstInt32 kVstParameterSupportsDisplayCategory = 1 << 5;

}  // namespace orvane::vst2::abi
