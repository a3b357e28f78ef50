/*
 * Gives the host typed views of the VST3 objects and records that cross a plug-in's shared-library
 * boundary. Scalar aliases fix each field's width. Each record is pinned by static_assert on size
 * and offsets, so a moved or resized member breaks the build. Each interface class carries a
 * static iid built by Uid::from_words, so code can compare the 16 bytes a plug-in passes against
 * T::iid with Uid::matches. Function-pointer types at the end describe the module's exported entry
 * points.
 */
#pragma once
// Our own declarations of the VST3 binary interface on LP64 Linux (x86_64, aarch64):
// result codes, interface ids, every interface the host implements or calls, and the
// records they exchange. Every name is the published one.
//
// Interfaces are abstract classes whose pure virtual functions stand in vtable slot
// order, with no virtual destructor: with the Itanium C++ ABI a call through one of
// them is exactly the published call. Slot numbers are checked by the test suite;
// record sizes and offsets are checked below.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orvane::vst3 {

// ---- scalar types --------------------------------------------------------------

using int8 = std::int8_t;
using uint8 = std::uint8_t;
using int16 = std::int16_t;
using uint16 = std::uint16_t;
using int32 = std::int32_t;
using uint32 = std::uint32_t;
using int64 = std::int64_t;
using uint64 = std::uint64_t;
using tresult = int32;
using TBool = uint8;
using char8 = char;
using char16 = char16_t;
using TChar = char16;
using String128 = TChar[128];
using FIDString = const char8*;
using CString = const char8*;
using TUID = char[16];
using TSize = int64;
using UCoord = int32;

using ParamID = uint32;
using ParamValue = double;
using MediaType = int32;
using BusDirection = int32;
using BusType = int32;
using IoMode = int32;
using UnitID = int32;
using ProgramListID = int32;
using CtrlNumber = int16;
using TQuarterNotes = double;
using TSamples = int64;
using SampleRate = double;
using Sample32 = float;
using Sample64 = double;
using SpeakerArrangement = uint64;
using Speaker = uint64;
using NoteExpressionTypeID = uint32;
using NoteExpressionValue = double;
using KnobMode = int32;
using AttrID = const char*;
using FileDescriptor = int;
using TimerInterval = uint64;

// All 32 bits set; because ParamID is unsigned, this equals ParamID(-1).
inline constexpr ParamID kNoParamId = 0xFFFFFFFFu;

// ---- result codes (the non-COM values of Linux and macOS) ----------------------

enum : tresult {
  // kNoInterface is the only negative code here.
  kNoInterface = -1,
  // kResultOk and kResultTrue share 0, and kResultFalse is 1, so treating every nonzero result as
  // failure also treats a "false" answer as failure.
  kResultOk = 0,
  kResultTrue = 0,
  kResultFalse = 1,
  kInvalidArgument = 2,
  kNotImplemented = 3,
  kInternalError = 4,
  kNotInitialized = 5,
  kOutOfMemory = 6,
};

// ---- ids -----------------------------------------------------------------------

/// A 16-byte interface or class id in memory order. On Linux the four declared
/// 32-bit words are stored big-endian one after the other.
struct Uid {
  // Raw bytes in the order a TUID carries them, with no terminator, so comparisons must cover
  // exactly 16 bytes.
  char bytes[16];

  // Constexpr, so every iid below is built at compile time. Each word is stored most significant
  // byte first: word 0x12345678 becomes bytes 12 34 56 78 at offsets w*4 to w*4+3.
  [[nodiscard]] static constexpr Uid from_words(uint32 w1, uint32 w2, uint32 w3, uint32 w4) {
    Uid uid{};
    const uint32 words[4] = {w1, w2, w3, w4};
    for (int w = 0; w < 4; ++w) {
      for (int b = 0; b < 4; ++b) {
        // For b = 0 the shift is 24 and takes the top byte; for b = 3 it is 0 and takes the low
        // byte. The char cast keeps the bit pattern of bytes above 127.
        uid.bytes[w * 4 + b] = static_cast<char>((words[w] >> (24 - 8 * b)) & 0xFF);
      }
    }
    return uid;
  }
  /// True when the 16 bytes at `id` are this id; a null `id` never matches.
  [[nodiscard]] bool matches(const char* id) const {
    // Reads 16 bytes from id without knowing its length, so a non-null id must point to a full
    // TUID.
    return id != nullptr && std::memcmp(id, bytes, sizeof bytes) == 0;
  }
  // Pointer to the 16 bytes, for parameters typed TUID or FIDString.
  [[nodiscard]] const char* data() const { return bytes; }
  // Byte-wise, so two ids built from the same four words compare equal.
  bool operator==(const Uid& other) const { return std::memcmp(bytes, other.bytes, 16) == 0; }
};

// Gives each interface class a static member named iid, so any interface type T supplies T::iid
// for queryInterface or createInstance. The macro is undefined after the last interface so the
// name does not leak.
#define ORVANE_VST3_IID(w1, w2, w3, w4) static constexpr Uid iid = Uid::from_words(w1, w2, w3, w4)

// ---- records -------------------------------------------------------------------

struct PFactoryInfo {
  // Bits combine by OR; bit 2 has no name here.
  enum : int32 {
    kNoFlags = 0,
    kClassesDiscardable = 1 << 0,
    kLicenseCheck = 1 << 1,
    kComponentNonDiscardable = 1 << 3,
    kUnicode = 1 << 4,
  };
  // Fixed char arrays: a string that fills its whole array may have no NUL, so read them with a
  // bounded length.
  char8 vendor[64];
  char8 url[256];
  char8 email[128];
  int32 flags;
};
// The three char arrays take 64 + 256 + 128 = 448 bytes, putting flags at 448; 448 + 4 = 452 needs
// no padding at 4-byte alignment.
static_assert(sizeof(PFactoryInfo) == 452 && alignof(PFactoryInfo) == 4);
static_assert(offsetof(PFactoryInfo, url) == 64 && offsetof(PFactoryInfo, email) == 320);
static_assert(offsetof(PFactoryInfo, flags) == 448);

struct PClassInfo {
  // The cardinality value for a class that can be instantiated any number of times, which is the
  // largest int32.
  enum : int32 { kManyInstances = 0x7FFFFFFF };
  // TUID is char[16], so cardinality starts at 16 with no padding.
  TUID cid;
  int32 cardinality;
  char8 category[32];
  char8 name[64];
};
// 16 + 4 + 32 + 64 = 116.
static_assert(sizeof(PClassInfo) == 116 && alignof(PClassInfo) == 4);
static_assert(offsetof(PClassInfo, cardinality) == 16 && offsetof(PClassInfo, category) == 20);
static_assert(offsetof(PClassInfo, name) == 52);

// Starts with the same four fields at the same offsets as PClassInfo, then adds flags and more
// text.
struct PClassInfo2 {
  TUID cid;
  int32 cardinality;
  char8 category[32];
  char8 name[64];
  uint32 classFlags;
  char8 subCategories[128];
  char8 vendor[64];
  char8 version[64];
  char8 sdkVersion[64];
};
// 116 + 4 + 128 + 3 * 64 = 440.
static_assert(sizeof(PClassInfo2) == 440 && alignof(PClassInfo2) == 4);
static_assert(offsetof(PClassInfo2, classFlags) == 116);
static_assert(offsetof(PClassInfo2, subCategories) == 120);
static_assert(offsetof(PClassInfo2, vendor) == 248 && offsetof(PClassInfo2, version) == 312);
static_assert(offsetof(PClassInfo2, sdkVersion) == 376);

// Same shape as PClassInfo2, but name, vendor, version and sdkVersion are UTF-16, which doubles
// their size. category and subCategories stay 8-bit.
struct PClassInfoW {
  TUID cid;
  int32 cardinality;
  char8 category[32];
  char16 name[64];
  uint32 classFlags;
  char8 subCategories[128];
  char16 vendor[64];
  char16 version[64];
  char16 sdkVersion[64];
};
// name takes 64 * 2 = 128 bytes from 52, so classFlags lands at 180. The three 128-byte UTF-16
// fields after subCategories end at 568 + 128 = 696.
static_assert(sizeof(PClassInfoW) == 696 && alignof(PClassInfoW) == 4);
static_assert(offsetof(PClassInfoW, name) == 52 && offsetof(PClassInfoW, classFlags) == 180);
static_assert(offsetof(PClassInfoW, subCategories) == 184);
static_assert(offsetof(PClassInfoW, vendor) == 312 && offsetof(PClassInfoW, version) == 440);
static_assert(offsetof(PClassInfoW, sdkVersion) == 568);

enum ComponentFlags : uint32 { kDistributable = 1 << 0, kSimpleModeSupported = 1 << 1 };

// Category texts as they appear in a class info record's 32-byte category field; compare them as
// NUL-terminated strings.
inline constexpr const char* kVstAudioEffectClass = "Audio Module Class";
inline constexpr const char* kVstComponentControllerClass = "Component Controller Class";

// Plain int32 enums, so the values pass straight into the int32 parameters of getBusCount,
// getBusInfo and activateBus.
enum MediaTypes : MediaType { kAudio = 0, kEvent = 1 };
enum BusDirections : BusDirection { kInput = 0, kOutput = 1 };
enum BusTypes : BusType { kMain = 0, kAux = 1 };
enum IoModes : IoMode { kSimple = 0, kAdvanced = 1, kOfflineProcessing = 2 };
// Values for the processMode field of ProcessSetup and ProcessData.
enum ProcessModes : int32 { kRealtime = 0, kPrefetch = 1, kOffline = 2 };
// Values for symbolicSampleSize: kSample32 selects the channelBuffers32 member of AudioBusBuffers,
// and kSample64 selects channelBuffers64.
enum SymbolicSampleSizes : int32 { kSample32 = 0, kSample64 = 1 };
enum KnobModes : KnobMode { kCircularMode = 0, kRelativCircularMode = 1, kLinearMode = 2 };

// Single bits, OR-ed into the flags argument of IComponentHandler::restartComponent. For example,
// kIoChanged | kLatencyChanged = 2 | 8 = 10.
enum RestartFlags : int32 {
  kReloadComponent = 1 << 0,
  kIoChanged = 1 << 1,
  kParamValuesChanged = 1 << 2,
  kLatencyChanged = 1 << 3,
  kParamTitlesChanged = 1 << 4,
  kMidiCCAssignmentChanged = 1 << 5,
  kNoteExpressionChanged = 1 << 6,
  kIoTitlesChanged = 1 << 7,
  kPrefetchableSupportChanged = 1 << 8,
  kRoutingInfoChanged = 1 << 9,
  kKeyswitchChanged = 1 << 10,
  kParamIDMappingChanged = 1 << 11,
};

// Pseudo controller numbers above the 0 to 127 MIDI CC range. kCountCtrlNumber and
// kCtrlProgramChange share 130, so a switch over this enum cannot list both.
enum ControllerNumbers : CtrlNumber {
  kAfterTouch = 128,
  kPitchBend = 129,
  kCountCtrlNumber = 130,
  kCtrlProgramChange = 130,
  kCtrlPolyPressure = 131,
  kCtrlQuarterFrame = 132,
};

// Special answers of IAudioProcessor::getTailSamples: 0 means no tail and all bits set means an
// endless tail.
inline constexpr uint32 kNoTail = 0;
inline constexpr uint32 kInfiniteTail = 0xFFFFFFFFu;
// The root unit is id 0. The -1 sentinels mark the root's missing parent and a unit without a
// program list.
inline constexpr UnitID kRootUnitId = 0;
inline constexpr UnitID kNoParentUnitId = -1;
inline constexpr ProgramListID kNoProgramListId = -1;

// Mode values for IBStream::seek, matching SEEK_SET, SEEK_CUR and SEEK_END.
enum IBSeekMode : int32 { kIBSeekSet = 0, kIBSeekCur = 1, kIBSeekEnd = 2 };

// Platform type string for IPlugView::isPlatformTypeSupported and attached. kEditor is a view name
// for IEditController::createView.
inline constexpr const char* kPlatformTypeX11EmbedWindowID = "X11EmbedWindowID";
inline constexpr const char* kEditor = "editor";

namespace SpeakerArr {
// Arrangements are bit masks with one bit per speaker. Stereo is bits 0 and 1, while mono is the
// single bit 19, so a mono mask is not a subset of stereo.
inline constexpr SpeakerArrangement kEmpty = 0;
inline constexpr SpeakerArrangement kMono = 1ull << 19;
inline constexpr SpeakerArrangement kStereo = 0x3;
}  // namespace SpeakerArr

// Filled through the reference parameter of IComponent::getBusInfo; name is a fixed array of 128
// UTF-16 units.
struct BusInfo {
  // Bits of the flags field at offset 272.
  enum BusFlags : uint32 { kDefaultActive = 1 << 0, kIsControlVoltage = 1 << 1 };
  MediaType mediaType;
  BusDirection direction;
  int32 channelCount;
  String128 name;
  BusType busType;
  uint32 flags;
};
// 12 + 128 * 2 = 268 for busType, 272 for flags, and 276 in total.
static_assert(sizeof(BusInfo) == 276 && alignof(BusInfo) == 4);
static_assert(offsetof(BusInfo, name) == 12 && offsetof(BusInfo, busType) == 268);
static_assert(offsetof(BusInfo, flags) == 272);

// Both arguments of IComponent::getRoutingInfo use this record.
struct RoutingInfo {
  MediaType mediaType;
  int32 busIndex;
  int32 channel;
};
static_assert(sizeof(RoutingInfo) == 12);

// Three 256-byte UTF-16 titles follow a 4-byte id, so stepCount sits at 772. The double
// defaultNormalizedValue falls at 776, already 8-aligned without padding.
struct ParameterInfo {
  // Bits 5 to 14 have no names here; kIsProgramChange and kIsBypass are bits 15 and 16.
  enum ParameterFlags : int32 {
    kNoFlags = 0,
    kCanAutomate = 1 << 0,
    kIsReadOnly = 1 << 1,
    kIsWrapAround = 1 << 2,
    kIsList = 1 << 3,
    kIsHidden = 1 << 4,
    kIsProgramChange = 1 << 15,
    kIsBypass = 1 << 16,
  };
  ParamID id;
  String128 title;
  String128 shortTitle;
  String128 units;
  int32 stepCount;
  ParamValue defaultNormalizedValue;
  UnitID unitId;
  int32 flags;
};
// 776 + 8 + 4 + 4 = 792. The alignment of 8 comes from the double, so arrays of this record step
// by 792 bytes.
static_assert(sizeof(ParameterInfo) == 792 && alignof(ParameterInfo) == 8);
static_assert(offsetof(ParameterInfo, title) == 4 && offsetof(ParameterInfo, shortTitle) == 260);
static_assert(offsetof(ParameterInfo, units) == 516 && offsetof(ParameterInfo, stepCount) == 772);
static_assert(offsetof(ParameterInfo, defaultNormalizedValue) == 776);
static_assert(offsetof(ParameterInfo, unitId) == 784 && offsetof(ParameterInfo, flags) == 788);

// Filled by IUnitInfo::getUnitInfo; parentUnitId and programListId use the -1 sentinels above.
struct UnitInfo {
  UnitID id;
  UnitID parentUnitId;
  String128 name;
  ProgramListID programListId;
};
// Two ids of 4 bytes each, then 256 bytes of name, put programListId at 264 and the total at 268.
static_assert(sizeof(UnitInfo) == 268 && offsetof(UnitInfo, name) == 8);
static_assert(offsetof(UnitInfo, programListId) == 264);

struct ProgramListInfo {
  ProgramListID id;
  String128 name;
  int32 programCount;
};
// 4 + 256 = 260 for programCount, 264 in total.
static_assert(sizeof(ProgramListInfo) == 264 && offsetof(ProgramListInfo, programCount) == 260);

// Three doubles then an int32 make 24 + 4 = 28 bytes, padded to 32 by the 8-byte alignment.
struct NoteExpressionValueDescription {
  NoteExpressionValue defaultValue;
  NoteExpressionValue minimum;
  NoteExpressionValue maximum;
  int32 stepCount;
};
static_assert(sizeof(NoteExpressionValueDescription) == 32);
static_assert(offsetof(NoteExpressionValueDescription, stepCount) == 24);

// Ids from kCustomStart to kCustomEnd are free for types the plug-in defines; kInvalidTypeID has
// all bits set.
enum NoteExpressionTypeIDs : NoteExpressionTypeID {
  kVolumeTypeID = 0,
  kPanTypeID = 1,
  kTuningTypeID = 2,
  kVibratoTypeID = 3,
  kExpressionTypeID = 4,
  kBrightnessTypeID = 5,
  kTextTypeID = 6,
  kPhonemeTypeID = 7,
  kCustomStart = 100000,
  kCustomEnd = 200000,
  kInvalidTypeID = 0xFFFFFFFFu,
};

// valueDesc sits at 776, so its doubles stay 8-aligned; associatedParameterId and flags then end
// at 808 + 4 + 4 = 816.
struct NoteExpressionTypeInfo {
  enum NoteExpressionTypeFlags : int32 {
    kIsBipolar = 1 << 0,
    kIsOneShot = 1 << 1,
    kIsAbsolute = 1 << 2,
    kAssociatedParameterIDValid = 1 << 3,
  };
  NoteExpressionTypeID typeId;
  String128 title;
  String128 shortTitle;
  String128 units;
  UnitID unitId;
  NoteExpressionValueDescription valueDesc;
  ParamID associatedParameterId;
  int32 flags;
};
static_assert(sizeof(NoteExpressionTypeInfo) == 816 && alignof(NoteExpressionTypeInfo) == 8);
static_assert(offsetof(NoteExpressionTypeInfo, title) == 4);
static_assert(offsetof(NoteExpressionTypeInfo, units) == 516);
static_assert(offsetof(NoteExpressionTypeInfo, unitId) == 772);
static_assert(offsetof(NoteExpressionTypeInfo, valueDesc) == 776);
static_assert(offsetof(NoteExpressionTypeInfo, associatedParameterId) == 808);
static_assert(offsetof(NoteExpressionTypeInfo, flags) == 812);

// Three int32 fields take 12 bytes, and the double sampleRate is padded to 16, making 24.
struct ProcessSetup {
  int32 processMode;
  int32 symbolicSampleSize;
  int32 maxSamplesPerBlock;
  SampleRate sampleRate;
};
static_assert(sizeof(ProcessSetup) == 24 && offsetof(ProcessSetup, sampleRate) == 16);

// numChannels is followed by 4 padding bytes, so silenceFlags lands at 8. The union holds one
// pointer to an array of channel pointers, read as float or double according to
// symbolicSampleSize.
struct AudioBusBuffers {
  int32 numChannels;
  // One bit per channel, bit n for channel n, so a 64-bit field covers at most 64 channels.
  uint64 silenceFlags;
  union {
    Sample32** channelBuffers32;
    Sample64** channelBuffers64;
  };
};
static_assert(sizeof(AudioBusBuffers) == 24 && offsetof(AudioBusBuffers, silenceFlags) == 8);
static_assert(offsetof(AudioBusBuffers, channelBuffers32) == 16);

// Four bytes, so it fits in ProcessContext at 88 between int32 fields without padding.
struct Chord {
  uint8 keyNote;
  uint8 rootNote;
  int16 chordMask;
};
static_assert(sizeof(Chord) == 4);

struct FrameRate {
  enum FrameRateFlags : uint32 { kPullDownRate = 1 << 0, kDropRate = 1 << 1 };
  uint32 framesPerSecond;
  uint32 flags;
};
static_assert(sizeof(FrameRate) == 8);

// state holds transport bits and bits saying which of the later fields carry a value. Four padding
// bytes follow it, so sampleRate sits at 8.
struct ProcessContext {
  // kPlaying starts at bit 1; bits 0, 4 to 7 and 16 have no names here.
  enum StatesAndFlags : uint32 {
    kPlaying = 1 << 1,
    kCycleActive = 1 << 2,
    kRecording = 1 << 3,
    kSystemTimeValid = 1 << 8,
    kProjectTimeMusicValid = 1 << 9,
    kTempoValid = 1 << 10,
    kBarPositionValid = 1 << 11,
    kCycleValid = 1 << 12,
    kTimeSigValid = 1 << 13,
    kSmpteValid = 1 << 14,
    kClockValid = 1 << 15,
    kContTimeValid = 1 << 17,
    kChordValid = 1 << 18,
  };
  uint32 state;
  double sampleRate;
  TSamples projectTimeSamples;
  int64 systemTime;
  TSamples continousTimeSamples;
  TQuarterNotes projectTimeMusic;
  TQuarterNotes barPositionMusic;
  TQuarterNotes cycleStartMusic;
  TQuarterNotes cycleEndMusic;
  double tempo;
  int32 timeSigNumerator;
  int32 timeSigDenominator;
  Chord chord;
  int32 smpteOffsetSubframes;
  FrameRate frameRate;
  int32 samplesToNextClock;
};
// Eight 8-byte fields end at 80. The int32s and Chord reach 96, FrameRate reaches 104, and
// samplesToNextClock reaches 108, padded to 112.
static_assert(sizeof(ProcessContext) == 112 && alignof(ProcessContext) == 8);
static_assert(offsetof(ProcessContext, sampleRate) == 8);
static_assert(offsetof(ProcessContext, projectTimeSamples) == 16);
static_assert(offsetof(ProcessContext, systemTime) == 24);
static_assert(offsetof(ProcessContext, continousTimeSamples) == 32);
static_assert(offsetof(ProcessContext, projectTimeMusic) == 40);
static_assert(offsetof(ProcessContext, barPositionMusic) == 48);
static_assert(offsetof(ProcessContext, cycleStartMusic) == 56);
static_assert(offsetof(ProcessContext, cycleEndMusic) == 64);
static_assert(offsetof(ProcessContext, tempo) == 72);
static_assert(offsetof(ProcessContext, timeSigNumerator) == 80);
static_assert(offsetof(ProcessContext, timeSigDenominator) == 84);
static_assert(offsetof(ProcessContext, chord) == 88);
static_assert(offsetof(ProcessContext, smpteOffsetSubframes) == 92);
static_assert(offsetof(ProcessContext, frameRate) == 96);
static_assert(offsetof(ProcessContext, samplesToNextClock) == 104);

// 2 + 2 + 4 + 4 + 4 + 4 = 20 bytes with no padding; noteId is also carried by the note-off,
// pressure and expression events.
struct NoteOnEvent {
  int16 channel;
  int16 pitch;
  float tuning;
  float velocity;
  int32 length;
  int32 noteId;
};
static_assert(sizeof(NoteOnEvent) == 20 && offsetof(NoteOnEvent, noteId) == 16);

// Starts with the same two fields as NoteOnEvent, but velocity comes before noteId and tuning
// comes last, so one cannot be read through the other.
struct NoteOffEvent {
  int16 channel;
  int16 pitch;
  float velocity;
  int32 noteId;
  float tuning;
};
static_assert(sizeof(NoteOffEvent) == 16 && offsetof(NoteOffEvent, tuning) == 12);

// A uint32 size and type fill 8 bytes, then the pointer, for 16 bytes in all; size counts the
// bytes behind bytes.
struct DataEvent {
  enum DataTypes : uint32 { kMidiSysEx = 0 };
  uint32 size;
  uint32 type;
  const uint8* bytes;
};
static_assert(sizeof(DataEvent) == 16 && offsetof(DataEvent, bytes) == 8);

struct PolyPressureEvent {
  int16 channel;
  int16 pitch;
  float pressure;
  int32 noteId;
};
static_assert(sizeof(PolyPressureEvent) == 12);

// typeId and noteId fill 8 bytes, so the double value is aligned at 8.
struct NoteExpressionValueEvent {
  NoteExpressionTypeID typeId;
  int32 noteId;
  NoteExpressionValue value;
};
static_assert(sizeof(NoteExpressionValueEvent) == 16 &&
              offsetof(NoteExpressionValueEvent, value) == 8);

// textLen is followed by 4 padding bytes before the pointer at 16.
struct NoteExpressionTextEvent {
  NoteExpressionTypeID typeId;
  int32 noteId;
  uint32 textLen;
  const TChar* text;
};
static_assert(sizeof(NoteExpressionTextEvent) == 24 &&
              offsetof(NoteExpressionTextEvent, text) == 16);

// Three int16 fields and a uint16 fill exactly 8 bytes, so text needs no padding.
struct ChordEvent {
  int16 root;
  int16 bassNote;
  int16 mask;
  uint16 textLen;
  const TChar* text;
};
static_assert(sizeof(ChordEvent) == 16 && offsetof(ChordEvent, text) == 8);

// Only 6 bytes of fields come before text, so 2 padding bytes put it at 8.
struct ScaleEvent {
  int16 root;
  int16 mask;
  uint16 textLen;
  const TChar* text;
};
static_assert(sizeof(ScaleEvent) == 16 && offsetof(ScaleEvent, text) == 8);

struct LegacyMIDICCOutEvent {
  uint8 controlNumber;
  int8 channel;
  int8 value;
  int8 value2;
};
static_assert(sizeof(LegacyMIDICCOutEvent) == 4);

// A header of busIndex, sampleOffset, ppqPosition, flags and type, then a union of payloads at 24;
// type says which union member holds the data.
struct Event {
  enum EventFlags : uint16 { kIsLive = 1 << 0, kUserReserved1 = 1 << 14, kUserReserved2 = 1 << 15 };
  // kLegacyMIDICCOutEvent is 65535, the largest uint16, far from the other values.
  enum EventTypes : uint16 {
    kNoteOnEvent = 0,
    kNoteOffEvent = 1,
    kDataEvent = 2,
    kPolyPressureEvent = 3,
    kNoteExpressionValueEvent = 4,
    kNoteExpressionTextEvent = 5,
    kChordEvent = 6,
    kScaleEvent = 7,
    kLegacyMIDICCOutEvent = 65535,
  };
  int32 busIndex;
  int32 sampleOffset;
  TQuarterNotes ppqPosition;
  // flags and type take offsets 16 and 18, leaving 4 padding bytes before the union at 24.
  uint16 flags;
  uint16 type;
  union {
    NoteOnEvent noteOn;
    NoteOffEvent noteOff;
    DataEvent data;
    PolyPressureEvent polyPressure;
    NoteExpressionValueEvent noteExpressionValue;
    NoteExpressionTextEvent noteExpressionText;
    ChordEvent chord;
    ScaleEvent scale;
    LegacyMIDICCOutEvent midiCCOut;
  };
};
// The largest payload, NoteExpressionTextEvent at 24 bytes, makes the union 24 bytes and the
// record 24 + 24 = 48.
static_assert(sizeof(Event) == 48 && alignof(Event) == 8);
static_assert(offsetof(Event, ppqPosition) == 8 && offsetof(Event, flags) == 16);
static_assert(offsetof(Event, type) == 18 && offsetof(Event, noteOn) == 24);

// Edges, not a size: the width of left 10, right 110 is 100, and right less than left gives a
// negative width.
struct ViewRect {
  int32 left;
  int32 top;
  int32 right;
  int32 bottom;
  [[nodiscard]] int32 getWidth() const { return right - left; }
  [[nodiscard]] int32 getHeight() const { return bottom - top; }
};
static_assert(sizeof(ViewRect) == 16 && offsetof(ViewRect, bottom) == 12);

// ---- interfaces ----------------------------------------------------------------
// Slot numbers in the comments count from the start of each vtable.

class FUnknown {
 public:
  // Every interface below derives from this one, so slots 0 to 2 of each vtable are
  // queryInterface, addRef and release.
  ORVANE_VST3_IID(0x00000000, 0x00000000, 0xC0000000, 0x00000046);
  // Takes the 16-byte id, for example IComponent::iid.data(), and writes the object pointer
  // through obj.
  virtual tresult queryInterface(const TUID iid, void** obj) = 0;  // 0
  virtual uint32 addRef() = 0;                                     // 1
  virtual uint32 release() = 0;                                    // 2
};

// Adds slots 3 and 4; IComponent and IEditController inherit it, so their own methods start at
// slot 5.
class IPluginBase : public FUnknown {
 public:
  ORVANE_VST3_IID(0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625);
  virtual tresult initialize(FUnknown* context) = 0;  // 3
  virtual tresult terminate() = 0;                    // 4
};

// createInstance takes both the class id and the interface id as raw 16-byte pointers.
class IPluginFactory : public FUnknown {
 public:
  ORVANE_VST3_IID(0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F);
  virtual tresult getFactoryInfo(PFactoryInfo* info) = 0;                        // 3
  virtual int32 countClasses() = 0;                                              // 4
  virtual tresult getClassInfo(int32 index, PClassInfo* info) = 0;               // 5
  virtual tresult createInstance(FIDString cid, FIDString iid, void** obj) = 0;  // 6
};

// A single inheritance chain runs IPluginFactory3 to IPluginFactory2 to IPluginFactory, so a
// factory3 pointer also works as either earlier factory.
class IPluginFactory2 : public IPluginFactory {
 public:
  ORVANE_VST3_IID(0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB);
  virtual tresult getClassInfo2(int32 index, PClassInfo2* info) = 0;  // 7
};

class IPluginFactory3 : public IPluginFactory2 {
 public:
  ORVANE_VST3_IID(0x4555A2AB, 0xC1234E57, 0x9B122910, 0x36878931);
  // Fills the UTF-16 PClassInfoW; setHostContext follows at slot 9.
  virtual tresult getClassInfoUnicode(int32 index, PClassInfoW* info) = 0;  // 8
  virtual tresult setHostContext(FUnknown* context) = 0;                    // 9
};

// Counts are int32 per call, so a transfer above 2^31 - 1 bytes must be split; numBytesRead and
// numBytesWritten report the part done.
class IBStream : public FUnknown {
 public:
  ORVANE_VST3_IID(0xC3BF6EA2, 0x30994752, 0x9B6BF990, 0x1EE33E9B);
  virtual tresult read(void* buffer, int32 numBytes, int32* numBytesRead) = 0;      // 3
  virtual tresult write(void* buffer, int32 numBytes, int32* numBytesWritten) = 0;  // 4
  // mode takes an IBSeekMode value, and result receives the new position.
  virtual tresult seek(int64 pos, int32 mode, int64* result) = 0;                   // 5
  virtual tresult tell(int64* pos) = 0;                                             // 6
};

// Not derived from IBStream, so a stream object offers it under its own iid through
// queryInterface.
class ISizeableStream : public FUnknown {
 public:
  ORVANE_VST3_IID(0x04F9549E, 0xE02F4E6E, 0x87E86A87, 0x47F4E17F);
  // Takes a reference, unlike the pointer out-parameters of IBStream.
  virtual tresult getStreamSize(int64& size) = 0;  // 3
  virtual tresult setStreamSize(int64 size) = 0;   // 4
};

// getControllerClassId writes 16 bytes into classId. activateBus and setActive take TBool, a uint8
// where 0 is false.
class IComponent : public IPluginBase {
 public:
  ORVANE_VST3_IID(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);
  virtual tresult getControllerClassId(TUID classId) = 0;                                       // 5
  virtual tresult setIoMode(IoMode mode) = 0;                                                   // 6
  // Counts buses for one MediaType and BusDirection pair; getBusInfo and activateBus index within
  // that same pair.
  virtual int32 getBusCount(MediaType type, BusDirection dir) = 0;                              // 7
  virtual tresult getBusInfo(MediaType type, BusDirection dir, int32 index, BusInfo& bus) = 0;  // 8
  virtual tresult getRoutingInfo(RoutingInfo& inInfo, RoutingInfo& outInfo) = 0;                // 9
  virtual tresult activateBus(MediaType type, BusDirection dir, int32 index,
                              TBool state) = 0;   // 10
  virtual tresult setActive(TBool state) = 0;     // 11
  virtual tresult setState(IBStream* state) = 0;  // 12
  virtual tresult getState(IBStream* state) = 0;  // 13
};

// One parameter's points within a block, each a sample offset and a normalized value; addPoint
// reports the index it used.
class IParamValueQueue : public FUnknown {
 public:
  ORVANE_VST3_IID(0x01263A18, 0xED074F6F, 0x98C9D356, 0x4686F9BA);
  virtual ParamID getParameterId() = 0;                                               // 3
  virtual int32 getPointCount() = 0;                                                  // 4
  virtual tresult getPoint(int32 index, int32& sampleOffset, ParamValue& value) = 0;  // 5
  virtual tresult addPoint(int32 sampleOffset, ParamValue value, int32& index) = 0;   // 6
};

// Holds one queue per parameter; addParameterData returns the queue for id and writes its index.
class IParameterChanges : public FUnknown {
 public:
  ORVANE_VST3_IID(0xA4779663, 0x0BB64A56, 0xB44384A8, 0x466FEB9D);
  virtual int32 getParameterCount() = 0;                                            // 3
  virtual IParamValueQueue* getParameterData(int32 index) = 0;                      // 4
  virtual IParamValueQueue* addParameterData(const ParamID& id, int32& index) = 0;  // 5
};

// getEvent copies into an Event the caller owns; addEvent takes a non-const reference.
class IEventList : public FUnknown {
 public:
  ORVANE_VST3_IID(0x3A2C4214, 0x346349FE, 0xB2C4F397, 0xB9695A44);
  virtual int32 getEventCount() = 0;                    // 3
  virtual tresult getEvent(int32 index, Event& e) = 0;  // 4
  virtual tresult addEvent(Event& e) = 0;               // 5
};

// Five int32 fields end at 20, and 4 padding bytes align the first pointer at 24. Six pointers
// follow in 8-byte steps to 72, for 80 bytes.
struct ProcessData {
  int32 processMode;
  int32 symbolicSampleSize;
  int32 numSamples;
  int32 numInputs;
  int32 numOutputs;
  // Arrays of numInputs and numOutputs AudioBusBuffers.
  AudioBusBuffers* inputs;
  AudioBusBuffers* outputs;
  IParameterChanges* inputParameterChanges;
  IParameterChanges* outputParameterChanges;
  IEventList* inputEvents;
  IEventList* outputEvents;
  ProcessContext* processContext;
};
static_assert(sizeof(ProcessData) == 80 && offsetof(ProcessData, numOutputs) == 16);
static_assert(offsetof(ProcessData, inputs) == 24 && offsetof(ProcessData, outputs) == 32);
static_assert(offsetof(ProcessData, inputParameterChanges) == 40);
static_assert(offsetof(ProcessData, outputParameterChanges) == 48);
static_assert(offsetof(ProcessData, inputEvents) == 56 &&
              offsetof(ProcessData, outputEvents) == 64);
static_assert(offsetof(ProcessData, processContext) == 72);

// setBusArrangements takes one SpeakerArrangement per bus; for example, a single stereo output
// passes {SpeakerArr::kStereo} with numOuts 1.
class IAudioProcessor : public FUnknown {
 public:
  ORVANE_VST3_IID(0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);
  virtual tresult setBusArrangements(SpeakerArrangement* inputs, int32 numIns,
                                     SpeakerArrangement* outputs, int32 numOuts) = 0;  // 3
  virtual tresult getBusArrangement(BusDirection dir, int32 index,
                                    SpeakerArrangement& arr) = 0;      // 4
  // Takes kSample32 or kSample64.
  virtual tresult canProcessSampleSize(int32 symbolicSampleSize) = 0;  // 5
  // getLatencySamples and getTailSamples return a plain uint32, not a tresult; the tail uses
  // kNoTail and kInfiniteTail.
  virtual uint32 getLatencySamples() = 0;                              // 6
  virtual tresult setupProcessing(ProcessSetup& setup) = 0;            // 7
  virtual tresult setProcessing(TBool state) = 0;                      // 8
  virtual tresult process(ProcessData& data) = 0;                      // 9
  virtual uint32 getTailSamples() = 0;                                 // 10
};

// Returns a bit mask as uint32 rather than a tresult.
class IProcessContextRequirements : public FUnknown {
 public:
  ORVANE_VST3_IID(0x2A654303, 0xEF764E3D, 0x95B5FE83, 0x730EF6D0);
  virtual uint32 getProcessContextRequirements() = 0;  // 3
};

// beginEdit, performEdit and endEdit take the parameter id; restartComponent takes RestartFlags
// bits.
class IComponentHandler : public FUnknown {
 public:
  ORVANE_VST3_IID(0x93A0BEA3, 0x0BD045DB, 0x8E890B0C, 0xC1E46AC6);
  virtual tresult beginEdit(ParamID id) = 0;                                // 3
  virtual tresult performEdit(ParamID id, ParamValue valueNormalized) = 0;  // 4
  virtual tresult endEdit(ParamID id) = 0;                                  // 5
  virtual tresult restartComponent(int32 flags) = 0;                        // 6
};

// Derived straight from FUnknown, so its methods also start at slot 3. An object implementing both
// handlers needs a distinct base for each, and queryInterface must return the pointer matching the
// iid asked for.
class IComponentHandler2 : public FUnknown {
 public:
  ORVANE_VST3_IID(0xF040B4B3, 0xA36045EC, 0xABCDC045, 0xB4D5A2CC);
  virtual tresult setDirty(TBool state) = 0;              // 3
  virtual tresult requestOpenEditor(FIDString name) = 0;  // 4
  virtual tresult startGroupEdit() = 0;                   // 5
  virtual tresult finishGroupEdit() = 0;                  // 6
};

// Takes the same four arguments as IComponent::activateBus.
class IComponentHandlerBusActivation : public FUnknown {
 public:
  ORVANE_VST3_IID(0x067D02C1, 0x5B4E274D, 0xA92D90FD, 0x6EAF7240);
  virtual tresult requestBusActivation(MediaType type, BusDirection dir, int32 index,
                                       TBool state) = 0;  // 3
};

// Forward declaration, so createView can return IPlugView* before that interface is declared.
class IPlugView;

// Shares IPluginBase with IComponent, so its own slots start at 5.
class IEditController : public IPluginBase {
 public:
  ORVANE_VST3_IID(0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E);
  virtual tresult setComponentState(IBStream* state) = 0;                       // 5
  virtual tresult setState(IBStream* state) = 0;                                // 6
  virtual tresult getState(IBStream* state) = 0;                                // 7
  virtual int32 getParameterCount() = 0;                                        // 8
  virtual tresult getParameterInfo(int32 paramIndex, ParameterInfo& info) = 0;  // 9
  virtual tresult getParamStringByValue(ParamID id, ParamValue valueNormalized,
                                        TChar* string) = 0;  // 10
  virtual tresult getParamValueByString(ParamID id, TChar* string,
                                        ParamValue& valueNormalized) = 0;                 // 11
  // Return the converted value directly, with no tresult to signal failure.
  virtual ParamValue normalizedParamToPlain(ParamID id, ParamValue valueNormalized) = 0;  // 12
  virtual ParamValue plainParamToNormalized(ParamID id, ParamValue plainValue) = 0;       // 13
  virtual ParamValue getParamNormalized(ParamID id) = 0;                                  // 14
  virtual tresult setParamNormalized(ParamID id, ParamValue value) = 0;                   // 15
  virtual tresult setComponentHandler(IComponentHandler* handler) = 0;                    // 16
  virtual IPlugView* createView(FIDString name) = 0;                                      // 17
};

// A separate FUnknown-derived interface reached through queryInterface, not an extension of
// IEditController's vtable.
class IEditController2 : public FUnknown {
 public:
  ORVANE_VST3_IID(0x7F4EFE59, 0xF3204967, 0xAC27A3AE, 0xAFB63038);
  // Takes a KnobModes value.
  virtual tresult setKnobMode(KnobMode mode) = 0;     // 3
  virtual tresult openHelp(TBool onlyCheck) = 0;      // 4
  virtual tresult openAboutBox(TBool onlyCheck) = 0;  // 5
};

// Keys are C strings. getString takes its buffer size in bytes, so a 128-unit TChar buffer passes
// 256.
class IAttributeList : public FUnknown {
 public:
  ORVANE_VST3_IID(0x1E5F0AEB, 0xCC7F4533, 0xA2544011, 0x38AD5EE4);
  virtual tresult setInt(AttrID id, int64 value) = 0;                                // 3
  virtual tresult getInt(AttrID id, int64& value) = 0;                               // 4
  virtual tresult setFloat(AttrID id, double value) = 0;                             // 5
  virtual tresult getFloat(AttrID id, double& value) = 0;                            // 6
  virtual tresult setString(AttrID id, const TChar* string) = 0;                     // 7
  virtual tresult getString(AttrID id, TChar* string, uint32 sizeInBytes) = 0;       // 8
  virtual tresult setBinary(AttrID id, const void* data, uint32 sizeInBytes) = 0;    // 9
  // Hands back a pointer and size through references instead of copying into a caller buffer.
  virtual tresult getBinary(AttrID id, const void*& data, uint32& sizeInBytes) = 0;  // 10
};

// setMessageID is the one slot here returning void; getAttributes gives the message's attribute
// list.
class IMessage : public FUnknown {
 public:
  ORVANE_VST3_IID(0x936F033B, 0xC6C047DB, 0xBB0882F8, 0x13C1E613);
  virtual FIDString getMessageID() = 0;         // 3
  virtual void setMessageID(FIDString id) = 0;  // 4
  virtual IAttributeList* getAttributes() = 0;  // 5
};

// connect and disconnect name the peer connection point; notify delivers an IMessage.
class IConnectionPoint : public FUnknown {
 public:
  ORVANE_VST3_IID(0x70A4156F, 0x6E6E4026, 0x989148BF, 0xAA60D8D1);
  virtual tresult connect(IConnectionPoint* other) = 0;     // 3
  virtual tresult disconnect(IConnectionPoint* other) = 0;  // 4
  virtual tresult notify(IMessage* message) = 0;            // 5
};

// getUnitInfo and getProgramListInfo take indexes from 0 to count - 1, while the program calls
// take a ProgramListID such as ProgramListInfo::id.
class IUnitInfo : public FUnknown {
 public:
  ORVANE_VST3_IID(0x3D4BD6B5, 0x913A4FD2, 0xA886E768, 0xA5EB92C1);
  virtual int32 getUnitCount() = 0;                                                // 3
  virtual tresult getUnitInfo(int32 unitIndex, UnitInfo& info) = 0;                // 4
  virtual int32 getProgramListCount() = 0;                                         // 5
  virtual tresult getProgramListInfo(int32 listIndex, ProgramListInfo& info) = 0;  // 6
  virtual tresult getProgramName(ProgramListID listId, int32 programIndex,
                                 TChar* name) = 0;  // 7
  virtual tresult getProgramInfo(ProgramListID listId, int32 programIndex, CString attributeId,
                                 TChar* attributeValue) = 0;                           // 8
  virtual tresult hasProgramPitchNames(ProgramListID listId, int32 programIndex) = 0;  // 9
  virtual tresult getProgramPitchName(ProgramListID listId, int32 programIndex, int16 midiPitch,
                                      TChar* name) = 0;  // 10
  virtual UnitID getSelectedUnit() = 0;                  // 11
  virtual tresult selectUnit(UnitID unitId) = 0;         // 12
  virtual tresult getUnitByBus(MediaType type, BusDirection dir, int32 busIndex, int32 channel,
                               UnitID& unitId) = 0;  // 13
  virtual tresult setUnitProgramData(int32 listOrUnitId, int32 programIndex,
                                     IBStream* data) = 0;  // 14
};

class IUnitHandler : public FUnknown {
 public:
  ORVANE_VST3_IID(0x4B5147F8, 0x4654486B, 0x8DAB30BA, 0x163A3C56);
  virtual tresult notifyUnitSelection(UnitID unitId) = 0;                                 // 3
  virtual tresult notifyProgramListChange(ProgramListID listId, int32 programIndex) = 0;  // 4
};

// Maps a MIDI controller number, including the pseudo numbers of ControllerNumbers, to a ParamID
// written through id.
class IMidiMapping : public FUnknown {
 public:
  ORVANE_VST3_IID(0xDF0FF9F7, 0x49B74669, 0xB63AB732, 0x7ADBF5E5);
  virtual tresult getMidiControllerAssignment(int32 busIndex, int16 channel,
                                              CtrlNumber midiControllerNumber,
                                              ParamID& id) = 0;  // 3
};

// Indexes run from 0 to getNoteExpressionCount - 1 for a given bus and channel. The string
// conversions take a NoteExpressionTypeID, not that index.
class INoteExpressionController : public FUnknown {
 public:
  ORVANE_VST3_IID(0xB7F8F859, 0x41234872, 0x91169581, 0x4F3721A3);
  virtual int32 getNoteExpressionCount(int32 busIndex, int16 channel) = 0;  // 3
  virtual tresult getNoteExpressionInfo(int32 busIndex, int16 channel, int32 noteExpressionIndex,
                                        NoteExpressionTypeInfo& info) = 0;  // 4
  virtual tresult getNoteExpressionStringByValue(int32 busIndex, int16 channel,
                                                 NoteExpressionTypeID id,
                                                 NoteExpressionValue valueNormalized,
                                                 TChar* string) = 0;  // 5
  virtual tresult getNoteExpressionValueByString(int32 busIndex, int16 channel,
                                                 NoteExpressionTypeID id, const TChar* string,
                                                 NoteExpressionValue& valueNormalized) = 0;  // 6
};

// createInstance takes TUID arrays here, unlike IPluginFactory::createInstance, which takes
// FIDString; both pass 16 raw bytes.
class IHostApplication : public FUnknown {
 public:
  ORVANE_VST3_IID(0x58E595CC, 0xDB2D4969, 0x8B6AAF8C, 0x36A664E5);
  virtual tresult getName(TChar* name) = 0;                            // 3
  virtual tresult createInstance(TUID cid, TUID iid, void** obj) = 0;  // 4
};

class IPlugInterfaceSupport : public FUnknown {
 public:
  ORVANE_VST3_IID(0x4FB58B9E, 0x9EAA4E0F, 0xAB361C1C, 0xCCB56FEA);
  virtual tresult isPlugInterfaceSupported(const TUID iid) = 0;  // 3
};

// Opaque and only handled by pointer, so no Wayland header is needed.
struct wl_display;

class IWaylandHost : public FUnknown {
 public:
  ORVANE_VST3_IID(0x5E9582EE, 0x86594652, 0xB213678E, 0x7F1A705E);
  // openWaylandConnection returns a display pointer that closeWaylandConnection takes back.
  virtual wl_display* openWaylandConnection() = 0;                  // 3
  virtual tresult closeWaylandConnection(wl_display* display) = 0;  // 4
};

// Forward declaration so that IPlugView::setFrame can name IPlugFrame before it is declared.
class IPlugFrame;

// attached gets the native parent and a platform type string such as
// kPlatformTypeX11EmbedWindowID. getSize, onSize and checkSizeConstraint exchange a ViewRect by
// pointer.
class IPlugView : public FUnknown {
 public:
  ORVANE_VST3_IID(0x5BC32507, 0xD06049EA, 0xA6151B52, 0x2B755B29);
  virtual tresult isPlatformTypeSupported(FIDString type) = 0;                // 3
  virtual tresult attached(void* parent, FIDString type) = 0;                 // 4
  virtual tresult removed() = 0;                                              // 5
  virtual tresult onWheel(float distance) = 0;                                // 6
  // Passes a UTF-16 unit, a key code and modifier bits, the last two as int16.
  virtual tresult onKeyDown(char16 key, int16 keyCode, int16 modifiers) = 0;  // 7
  virtual tresult onKeyUp(char16 key, int16 keyCode, int16 modifiers) = 0;    // 8
  virtual tresult getSize(ViewRect* size) = 0;                                // 9
  virtual tresult onSize(ViewRect* newSize) = 0;                              // 10
  virtual tresult onFocus(TBool state) = 0;                                   // 11
  virtual tresult setFrame(IPlugFrame* frame) = 0;                            // 12
  virtual tresult canResize() = 0;                                            // 13
  virtual tresult checkSizeConstraint(ViewRect* rect) = 0;                    // 14
};

class IPlugFrame : public FUnknown {
 public:
  ORVANE_VST3_IID(0x367FAF01, 0xAFA94693, 0x8D4DA2A0, 0xED0882A3);
  // Passes the requesting view and the rectangle it wants.
  virtual tresult resizeView(IPlugView* view, ViewRect* newSize) = 0;  // 3
};

class IPlugViewContentScaleSupport : public FUnknown {
 public:
  ORVANE_VST3_IID(0x65ED9690, 0x8AC44525, 0x8AADEF7A, 0x72EA703F);
  // Takes the factor as a float.
  virtual tresult setContentScaleFactor(float factor) = 0;  // 3
};

// The run loop a Linux editor asks its frame (or the host context) for.
class IEventHandler : public FUnknown {
 public:
  ORVANE_VST3_IID(0x561E65C9, 0x13A0496F, 0x813A2C35, 0x654D7983);
  // Returns void, so the handler cannot report an error back.
  virtual void onFDIsSet(FileDescriptor fd) = 0;  // 3
};

class ITimerHandler : public FUnknown {
 public:
  ORVANE_VST3_IID(0x10BDD94F, 0x41424774, 0x821FAD8F, 0xECA72CA9);
  // Takes no argument and returns void; because unregisterTimer takes only the handler, a handler
  // object identifies its timer.
  virtual void onTimer() = 0;  // 3
};

class IRunLoop : public FUnknown {
 public:
  ORVANE_VST3_IID(0x18C35366, 0x97764F1A, 0x9C5B8385, 0x7A871389);
  // Registrations are keyed by handler pointer, since both unregister calls take only the handler;
  // the timer interval is in milliseconds.
  virtual tresult registerEventHandler(IEventHandler* handler, FileDescriptor fd) = 0;    // 3
  virtual tresult unregisterEventHandler(IEventHandler* handler) = 0;                     // 4
  virtual tresult registerTimer(ITimerHandler* handler, TimerInterval milliseconds) = 0;  // 5
  virtual tresult unregisterTimer(ITimerHandler* handler) = 0;                            // 6
};

// Ids of interfaces the host only recognises by name (answered or refused in
// queryInterface and isPlugInterfaceSupported), never calls.
struct OtherIids {
  // Plain Uid constants rather than classes, since no vtable is declared for these interfaces.
  static constexpr Uid IAudioPresentationLatency =
      Uid::from_words(0x309ECE78, 0xEB7D4FAE, 0x8B2225D9, 0x09FD08B6);
  static constexpr Uid IComponentHandler3 =
      Uid::from_words(0x69F11617, 0xD26B400D, 0xA4B6B964, 0x7B6EBBAB);
  static constexpr Uid IProgress = Uid::from_words(0x00C9DC5B, 0x9D904254, 0x91A388C8, 0xB4E91B69);
  static constexpr Uid IStreamAttributes =
      Uid::from_words(0xD6CE2FFC, 0xEFAF4B8C, 0x9E74F1BB, 0x12DA44B4);
  static constexpr Uid IKeyswitchController =
      Uid::from_words(0x1F2F76D3, 0xBFFB4B96, 0xB99527A5, 0x5EBCCEF4);
  static constexpr Uid IProgramListData =
      Uid::from_words(0x8683B01F, 0x7B354F70, 0xA2651DEC, 0x353AF4FF);
  static constexpr Uid IUnitData = Uid::from_words(0x6C389611, 0xD391455D, 0xB870B833, 0x94A0EFDD);
  static constexpr Uid IParameterFinder =
      Uid::from_words(0x0F618302, 0x215D4587, 0xA512073C, 0x77B9D383);
  static constexpr Uid IEditControllerHostEditing =
      Uid::from_words(0xC1271208, 0x70594098, 0xB9DD34B3, 0x6BB0195E);
  static constexpr Uid IMidiLearn = Uid::from_words(0x6B2449CC, 0x419740B5, 0xAB3C79DA, 0xC5FE5C86);
  static constexpr Uid IInfoListener =
      Uid::from_words(0x0F194781, 0x8D984ADA, 0xBBA0C1EF, 0xC011D8D0);
  static constexpr Uid IPrefetchableSupport =
      Uid::from_words(0x8AE54FDA, 0xE93046B9, 0xA28555BC, 0xDC98E21E);
  static constexpr Uid IAutomationState =
      Uid::from_words(0xB4E8287F, 0x1BB346AA, 0x83A46667, 0x68937BAB);
  static constexpr Uid IXmlRepresentationController =
      Uid::from_words(0xA81A0471, 0x48C34DC4, 0xAC30C9E1, 0x3C8393D5);
  static constexpr Uid INoteExpressionPhysicalUIMapping =
      Uid::from_words(0xB03078FF, 0x94D24AC8, 0x90CCD303, 0xD4133324);
};

#undef ORVANE_VST3_IID

// ---- module entry points -------------------------------------------------------

/// `bool ModuleEntry(void* sharedLibraryHandle)`: called with the loader's handle
/// before anything else; false aborts the load.
using ModuleEntryFunc = bool (*)(void* sharedLibraryHandle);
/// `bool ModuleExit()`: called once after every object is released.
using ModuleExitFunc = bool (*)();
/// `IPluginFactory* GetPluginFactory()`: one reference owned by the caller.
using GetFactoryProc = IPluginFactory* (*)();

}  // namespace orvane::vst3
