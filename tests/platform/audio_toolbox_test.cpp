// The Audio Unit services against the test units installed as component bundles.
#include "platform/audio_toolbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/audio_components.h"
#include "platform/cf_values.h"
#include "platform/main_queue.h"
#include "platform/main_thread.h"
#include "plugins/au/test_units.h"
#include "support/allocation_counter.h"
#include "support/au_components.h"
#include "support/xvfb.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with other headers.
#include <X11/Xlib.h>

namespace orvane::platform::au {
namespace {

using namespace std::chrono_literals;
using namespace orvane::au_test;
using test::AuComponents;
using test::AuEntry;

// Short names for the two component types the test bundles register under, used by every lookup
// below.
constexpr OSType kEffectType = kAudioUnitType_Effect;
constexpr OSType kInstrumentType = kAudioUnitType_MusicDevice;

// Looks up the first component that matches type, subtype and manufacturer exactly; flags and mask
// are zero, so the component's flags do not affect the match. Returns null when nothing matches,
// which the registry tests rely on for entries that must not register.
AudioComponent find(OSType type, OSType subtype, OSType manufacturer = kManufacturer) {
  const AudioComponentDescription d{type, subtype, manufacturer, 0, 0};
  return AudioComponentFindNext(nullptr, &d);
}

std::string name_of(AudioComponent component) {
  CFStringRef name = nullptr;
  if (AudioComponentCopyName(component, &name) != noErr) return "<none>";
  auto text = cf::string_text(name);
  CFRelease(name);
  return text.value_or("<not a string>");
}

// Turns the main-thread queue until `done` or a few seconds pass.
template <class Done>
bool turn_until(Done done) {
  // Each turn waits at most 5 ms, so 1000 turns give a limit of about five seconds. The final
  // check of `done` is the result, so a condition met on the last turn still counts as success.
  for (int i = 0; i < 1000 && !done(); ++i) (void)turn_main_queue(5ms);
  return done();
}

// A unit made synchronously and disposed at the end of the scope.
struct Owned {
  // Stays null if creation fails; the constructor only records the failure with EXPECT, so callers
  // check `unit` themselves before use.
  AudioUnit unit = nullptr;
  explicit Owned(AudioComponent component) {
    EXPECT_EQ(AudioComponentInstanceNew(component, &unit), noErr);
  }
  // Disposes only a unit that was created, so a failed creation does not also report a failed
  // dispose.
  ~Owned() {
    if (unit != nullptr) {
      EXPECT_EQ(AudioComponentInstanceDispose(unit), noErr);
    }
  }
  // Lets an Owned be passed straight to the AudioUnit calls.
  operator AudioUnit() const { return unit; }
};

// Reads the test units' probe property, which reports the unit's internal counters and the host
// values it saw. If the read fails, the failure is recorded and a zeroed probe is returned.
TestProbe probe_of(AudioUnit unit) {
  TestProbe probe{};
  UInt32 size = sizeof probe;
  EXPECT_EQ(
      AudioUnitGetProperty(unit, kTestProperty_Probe, kAudioUnitScope_Global, 0, &probe, &size),
      noErr);
  return probe;
}

// Each test gets a fresh AuComponents, which installs the test bundles. Tests add bundles through
// it and call rescan() before looking them up.
class AudioToolbox : public ::testing::Test {
 protected:
  AuComponents components;
};

// ---- Registry

TEST_F(AudioToolbox, FindsEachInstalledComponentWithItsDescriptionNameAndVersion) {
  // One row per installed test component: the description, flags, name and version that the
  // registry must report for it.
  struct Case {
    OSType type, subtype;
    UInt32 flags;
    const char* name;
    UInt32 version;
  };
  // The flags and versions here are the values the bundles declare; the test only checks that they
  // come back unchanged.
  for (const Case& c : {Case{kEffectType, kEffect, 0, "Orvane: Test Effect", 0x00010203},
                        Case{kInstrumentType, kInstrument, 4, "Orvane: Test Instrument", 0x20000},
                        Case{kEffectType, kAsync, 8, "Orvane: Test Async", 0x00010000},
                        Case{kEffectType, kFailing, 0, "Orvane: Test Failing", 0x00010000}}) {
    // Tags any failure inside the loop with the component's name.
    SCOPED_TRACE(c.name);
    AudioComponent component = find(c.type, c.subtype);
    ASSERT_NE(component, nullptr);
    AudioComponentDescription d{};
    ASSERT_EQ(AudioComponentGetDescription(component, &d), noErr);
    EXPECT_EQ(d.componentType, c.type);
    EXPECT_EQ(d.componentSubType, c.subtype);
    EXPECT_EQ(d.componentManufacturer, kManufacturer);
    EXPECT_EQ(d.componentFlags, c.flags);
    EXPECT_EQ(name_of(component), c.name);
    UInt32 version = 0;
    ASSERT_EQ(AudioComponentGetVersion(component, &version), noErr);
    EXPECT_EQ(version, c.version);
  }
  // An unknown subtype and a known subtype under the wrong type must both find nothing.
  EXPECT_EQ(find(kEffectType, code("none")), nullptr);
  EXPECT_EQ(find(kInstrumentType, kEffect), nullptr);
}

// A description that sets only the type acts as a wildcard over subtype and manufacturer. The walk
// therefore also sees components from other manufacturers, and `ours` keeps only the test bundles'
// subtypes.
TEST_F(AudioToolbox, ATypeAloneEnumeratesEveryComponentOfThatTypeOncePerCall) {
  std::vector<OSType> ours;
  const AudioComponentDescription effects{kEffectType, 0, 0, 0, 0};
  UInt32 seen = 0;
  for (AudioComponent c = AudioComponentFindNext(nullptr, &effects); c != nullptr;
       c = AudioComponentFindNext(c, &effects)) {
    AudioComponentDescription d{};
    ASSERT_EQ(AudioComponentGetDescription(c, &d), noErr);
    EXPECT_EQ(d.componentType, kEffectType);
    if (d.componentManufacturer == kManufacturer) ours.push_back(d.componentSubType);
    ++seen;
  }
  // The folders are read in a fixed order: bundles by name.
  EXPECT_EQ(ours, (std::vector<OSType>{kAsync, kEffect, kFailing}));
  // The count for the same wildcard description must equal the number of steps the FindNext walk
  // took.
  EXPECT_EQ(AudioComponentCount(&effects), seen);
}

// One bundle holds a mix of valid and invalid entries. Two more bundles have plists that are cut
// short or are not a dictionary. The lookups below show which entries registered and that the bad
// files did not stop the scan.
TEST_F(AudioToolbox, InfoPlistEntriesRegisterOnlyWithFactoryAndThreeCodes) {
  components.add_bundle(
      "Several", {
                     {"aufx", "Num1", "Orvn", "numbers", 0, "OrvaneTestEffectFactory", 0, true},
                     {"aufx", "ab", "Orvn", "short code", 0, "OrvaneTestEffectFactory"},
                     {"aufx", "Nofn", "Orvn", "no factory", 0, ""},
                     {"aufx", "Toolong", "Orvn", "long code", 0, "OrvaneTestEffectFactory"},
                     {"aufx", "", "Orvn", "no subtype", 0, "OrvaneTestEffectFactory"},
                     {"aufx", "Nonm", "Orvn", "", 0, "OrvaneTestEffectFactory"},
                 });
  // This bundle's entry is expected to be absent after the rescan (see the Ext1 lookup below).
  components.add_bundle("Other.bundle",
                        {{"aufx", "Ext1", "Orvn", "", 0, "OrvaneTestEffectFactory"}});
  components.add_bundle_with_plist("Broken", "<plist><dict><key>AudioComponents</key>");
  components.add_bundle_with_plist("NotADict", "<plist><array/></plist>");
  // The added bundles are seen only after a rescan.
  components.rescan();

  // The entry flagged `true` and the two-letter code both register. A two-letter code is matched
  // as the code padded with spaces to four characters.
  EXPECT_EQ(name_of(find(kEffectType, code("Num1"))), "numbers");
  EXPECT_EQ(name_of(find(kEffectType, code("ab  "))), "short code");
  // This entry registers but has an empty name, so copying its name fails and name_of returns its
  // fallback.
  EXPECT_EQ(name_of(find(kEffectType, code("Nonm"))), "<none>");
  // Expected absent: the entry with no factory, the seven-letter code (not found under its first
  // four letters either), and the entry from Other.bundle.
  EXPECT_EQ(find(kEffectType, code("Nofn")), nullptr);
  EXPECT_EQ(find(kEffectType, code("Tool")), nullptr);
  EXPECT_EQ(find(kEffectType, code("Ext1")), nullptr);
  // The fixture's own bundles are still there.
  EXPECT_NE(find(kEffectType, kEffect), nullptr);
}

TEST_F(AudioToolbox, ComponentsRegisteredInProcessAreFoundAndSurviveARescan) {
  // Registrations last for the process: a fresh subtype for each run of this test.
  static char run = 'a';
  // Builds a four-character subtype whose last letter changes on each run, e.g. "Loca", then
  // "Locb". A repeated run in the same process therefore does not register a duplicate.
  const char subtype[5] = {'L', 'o', 'c', run++, 0};
  const AudioComponentDescription local_code{kEffectType, code(subtype), code("Locl"), 0, 0};
  cf::Ref name = cf::make_string("Local: Unit");
  // The factory always returns null, so the component can be found but never instantiated.
  AudioComponent local = AudioComponentRegister(
      &local_code, name.as<CFStringRef>(), 7, [](const AudioComponentDescription*) {
        return static_cast<AudioComponentPlugInInterface*>(nullptr);
      });
  ASSERT_NE(local, nullptr);
  // A registry rescan must keep components registered in the process. The same handle is found
  // afterwards.
  components.rescan();
  EXPECT_EQ(find(kEffectType, code(subtype), code("Locl")), local);
  EXPECT_EQ(name_of(local), "Local: Unit");
  // A factory that makes nothing.
  AudioUnit unit = nullptr;
  // When the factory produces no interface, creation fails with kAudio_MemFullError and the
  // out-pointer stays null.
  EXPECT_EQ(AudioComponentInstanceNew(local, &unit), kAudio_MemFullError);
  EXPECT_EQ(unit, nullptr);
}

// ---- Instances

TEST_F(AudioToolbox, CreationReportsEachComponentsOutcome) {
  // One bundle is installed without its executable, and another names a factory symbol that does
  // not exist. Both still register from their plists.
  components.add_bundle("NoExecutable",
                        {{"aufx", "Noex", "Orvn", "", 0, "OrvaneTestEffectFactory"}}, false,
                        /*with_executable=*/false);
  components.add_bundle("NoFactory", {{"aufx", "Nofa", "Orvn", "", 0, "NoSuchFactory"}});
  components.rescan();
  struct Case {
    OSType subtype;
    OSStatus status;
  };
  // Expected outcomes: the async unit refuses synchronous creation, the failing unit fails to
  // initialize, and the two broken bundles fail lookup of their code.
  for (const Case& c :
       {Case{kEffect, noErr}, Case{kAsync, kAudioComponentErr_NotPermitted},
        Case{kFailing, kAudioUnitErr_FailedInitialization}, Case{code("Noex"), invalidComponentID},
        Case{code("Nofa"), invalidComponentID}}) {
    AudioUnit unit = nullptr;
    EXPECT_EQ(AudioComponentInstanceNew(find(kEffectType, c.subtype), &unit), c.status);
    // A unit must come back exactly when the status is noErr, and never alongside an error.
    EXPECT_EQ(unit != nullptr, c.status == noErr);
    if (unit != nullptr) {
      // An instance must report the same component handle that a fresh lookup returns.
      EXPECT_EQ(AudioComponentInstanceGetComponent(unit), find(kEffectType, c.subtype));
      EXPECT_EQ(AudioComponentInstanceDispose(unit), noErr);
    }
  }
}

// Records what a completion callback received. `status` starts at 1, so a callback that never ran
// cannot look like noErr.
struct Completion {
  int calls = 0;
  AudioUnit unit = nullptr;
  OSStatus status = 1;
  bool on_main_thread = false;
};

// Completion callback for AudioComponentInstantiate. It counts calls and records which thread
// delivered the result.
void record_completion(void* context, AudioComponentInstance unit, OSStatus status) {
  auto* c = static_cast<Completion*>(context);
  ++c->calls;
  c->unit = unit;
  c->status = status;
  c->on_main_thread = is_main_thread();
}

TEST_F(AudioToolbox, AsynchronousCreationCompletesOnceWhenTheMainThreadTurnsItsQueue) {
  Completion made, failed;
  // Both requests are made on the main thread. The results must not arrive until the main queue is
  // turned.
  AudioComponentInstantiate(find(kEffectType, kAsync), 0, &record_completion, &made);
  AudioComponentInstantiate(find(kEffectType, kFailing), 0, &record_completion, &failed);
  EXPECT_EQ(made.calls, 0);
  ASSERT_TRUE(turn_until([&] { return made.calls > 0 && failed.calls > 0; }));
  // Draining the queue once more after both results arrived shows that neither callback runs a
  // second time.
  run_main_tasks();
  EXPECT_EQ(made.calls, 1);
  EXPECT_EQ(made.status, noErr);
  EXPECT_TRUE(made.on_main_thread);
  ASSERT_NE(made.unit, nullptr);
  // An instance made asynchronously is created but not yet initialized.
  EXPECT_EQ(probe_of(made.unit).initialized, 0u);
  EXPECT_EQ(AudioComponentInstanceDispose(made.unit), noErr);
  EXPECT_EQ(failed.calls, 1);
  EXPECT_EQ(failed.status, kAudioUnitErr_FailedInitialization);
  // A failed creation delivers its error with a null unit.
  EXPECT_EQ(failed.unit, nullptr);
}

TEST_F(AudioToolbox, TheMainRunLoopTurnsTheMainThreadQueue) {
  // With nothing posted, one short run of the main run loop times out.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.001, 1), kCFRunLoopRunTimedOut);
  bool ran = false;
  // A task posted from another thread counts as a handled source on the main run loop, which runs
  // it.
  std::thread([&] { post_main([&] { ran = true; }); }).join();
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 5.0, 1), kCFRunLoopRunHandledSource);
  EXPECT_TRUE(ran);
  EXPECT_NE(CFRunLoopGetMain(), nullptr);
  int off_main = 0;
  // Run off the main thread, the same call has no sources to wait on and returns at once as
  // finished.
  std::thread([&] { off_main = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.001, 1); }).join();
  EXPECT_EQ(off_main, kCFRunLoopRunFinished);
}

// ---- Units

TEST_F(AudioToolbox, UnitCallsReachTheUnitsMethodsBySelector) {
  // Every call below goes through the component's selector dispatch into the test effect.
  Owned unit(find(kEffectType, kEffect));
  ASSERT_NE(unit.unit, nullptr);

  UInt32 size = 0;
  Boolean writable = 1;
  ASSERT_EQ(AudioUnitGetPropertyInfo(unit, kAudioUnitProperty_ParameterList, kAudioUnitScope_Global,
                                     0, &size, &writable),
            noErr);
  // The test effect lists eight parameters, and the list is read-only.
  EXPECT_EQ(size, 8 * sizeof(AudioUnitParameterID));
  EXPECT_EQ(writable, 0);
  // Sizes the buffer from the byte count PropertyInfo reported.
  std::vector<AudioUnitParameterID> ids(size / sizeof(AudioUnitParameterID));
  ASSERT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_ParameterList, kAudioUnitScope_Global, 0,
                                 ids.data(), &size),
            noErr);
  EXPECT_EQ(ids, (std::vector<AudioUnitParameterID>{0, 1, 2, 3, 4, 5, 6, 7}));

  AudioUnitParameterInfo info{};
  size = sizeof info;
  ASSERT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_ParameterInfo, kAudioUnitScope_Global,
                                 kCutoff, &info, &size),
            noErr);
  // The parameter info hands back a name string that the caller owns and must release.
  EXPECT_EQ(cf::string_text(info.cfNameString), "Cutoff");
  EXPECT_EQ(info.flags & kAudioUnitParameterFlag_DisplayMask,
            kAudioUnitParameterFlag_DisplayLogarithmic);
  EXPECT_EQ(info.maxValue, 20000.0f);
  CFRelease(info.cfNameString);

  // The value crosses as a Float32 in its register, not promoted to a double.
  ASSERT_EQ(AudioUnitSetParameter(unit, kCutoff, kAudioUnitScope_Global, 0, 632.5f, 0), noErr);
  AudioUnitParameterValue value = 0;
  ASSERT_EQ(AudioUnitGetParameter(unit, kCutoff, kAudioUnitScope_Global, 0, &value), noErr);
  EXPECT_EQ(value, 632.5f);
  // Parameter 99 is not one of the eight listed, so reading it is rejected.
  EXPECT_EQ(AudioUnitGetParameter(unit, 99, kAudioUnitScope_Global, 0, &value),
            kAudioUnitErr_InvalidParameter);

  // The test units have no scheduled parameters and no MIDI list.
  EXPECT_EQ(AudioUnitScheduleParameters(unit, nullptr, 0), badComponentSelector);
  // Unimplemented selectors fail with badComponentSelector, and CanDo reports them as absent while
  // reporting render as present.
  EXPECT_FALSE(AudioComponentInstanceCanDo(unit, kAudioUnitScheduleParametersSelect));
  EXPECT_TRUE(AudioComponentInstanceCanDo(unit, kAudioUnitRenderSelect));
  // A null unit is rejected as a parameter error before any dispatch.
  EXPECT_EQ(AudioUnitInitialize(nullptr), kAudio_ParamError);
}

// Saves the unit's state while gain is -6, changes gain to 3, then restores the saved state; the
// restored gain must be -6 again.
TEST_F(AudioToolbox, StateRoundTripsThroughClassInfo) {
  Owned unit(find(kEffectType, kEffect));
  ASSERT_EQ(AudioUnitSetParameter(unit, kGain, kAudioUnitScope_Global, 0, -6.0f, 0), noErr);
  CFPropertyListRef state = nullptr;
  // ClassInfo is passed as a pointer to a property list reference, so the size is that of the
  // reference.
  UInt32 size = sizeof state;
  ASSERT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0,
                                 &state, &size),
            noErr);
  ASSERT_NE(state, nullptr);
  ASSERT_EQ(AudioUnitSetParameter(unit, kGain, kAudioUnitScope_Global, 0, 3.0f, 0), noErr);
  ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0,
                                 &state, sizeof state),
            noErr);
  // The saved state belongs to the caller after the get and is released once it has been restored.
  CFRelease(state);
  AudioUnitParameterValue gain = 0;
  ASSERT_EQ(AudioUnitGetParameter(unit, kGain, kAudioUnitScope_Global, 0, &gain), noErr);
  EXPECT_EQ(gain, -6.0f);
}

// Input pulled through the render callback during the render call.
OSStatus ramp_input(void*, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32,
                    UInt32 frames, AudioBufferList* io) {
  // Fills sample i of buffer b with (i+1)*(b+1). For frame 9 that is 10 on the left and 20 on the
  // right.
  for (UInt32 b = 0; b < io->mNumberBuffers; ++b) {
    auto* samples = static_cast<Float32*>(io->mBuffers[b].mData);
    for (UInt32 i = 0; i < frames; ++i) samples[i] = static_cast<Float32>(i + 1) * (b + 1);
  }
  return noErr;
}

// Collects the synth's MIDI output; the test reserves capacity so that recording never allocates.
struct MidiOut {
  std::vector<std::array<Byte, 3>> messages;
  std::vector<MIDITimeStamp> times;
};

// MIDI output callback. It walks the packed packets of the list.
OSStatus record_midi(void* user, const AudioTimeStamp*, UInt32, const MIDIPacketList* list) {
  auto* out = static_cast<MidiOut*>(user);
  const Byte* at = reinterpret_cast<const Byte*>(&list->packet[0]);
  for (UInt32 i = 0; i < list->numPackets; ++i) {
    MIDIPacket packet;
    // Copies only the packet header: an 8-byte timestamp followed by a 2-byte length. The data
    // bytes follow at offset 10.
    std::memcpy(&packet, at, 10);
    // Records only while reserved capacity remains, so the callback cannot allocate inside the
    // no-allocation section. It keeps the first three data bytes of each packet.
    if (out->messages.size() < out->messages.capacity()) {
      out->messages.push_back({at[10], at[11], at[12]});
      out->times.push_back(packet.timeStamp);
    }
    // Packets sit back to back, so the next one starts after this packet's header and its data.
    at += 10 + packet.length;
  }
  return noErr;
}

// Beat-and-tempo host callback reporting beat 2.5 at 140 BPM. Either pointer may be null, and a
// null pointer is skipped.
OSStatus tempo_140(void*, Float64* beat, Float64* tempo) {
  if (beat) *beat = 2.5;
  if (tempo) *tempo = 140;
  return noErr;
}

// Describes two channels of non-interleaved 32-bit float. Each buffer holds one channel, so one
// frame and one packet are 4 bytes.
AudioStreamBasicDescription stereo(Float64 rate) {
  return {rate,
          kAudioFormatLinearPCM,
          kAudioFormatFlagsNativeFloatPacked | kAudioFormatFlagIsNonInterleaved,
          4,
          1,
          4,
          2,
          32,
          0};
}

// One stereo effect and one instrument are set up with host callbacks, pulled input and MIDI
// output. Parameter changes, renders, MIDI events and a reset are then checked to allocate
// nothing.
TEST_F(AudioToolbox, RenderingPullsInputCallsTheHostAndSendsMidiOutWithoutAllocating) {
  Owned effect(find(kEffectType, kEffect));
  Owned synth(find(kInstrumentType, kInstrument));
  MidiOut midi;
  // Capacity for eight messages lets record_midi push without growing the vectors.
  midi.messages.reserve(8);
  midi.times.reserve(8);
  for (AudioUnit unit : {effect.unit, synth.unit}) {
    const auto format = stereo(48000);
    ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0,
                                   &format, sizeof format),
              noErr);
    // The first field carries `midi` as the host's user data, and the beat-and-tempo slot is
    // tempo_140; the remaining callbacks are absent.
    const HostCallbackInfo host{&midi, &tempo_140, nullptr, nullptr, nullptr};
    ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_HostCallbacks, kAudioUnitScope_Global,
                                   0, &host, sizeof host),
              noErr);
  }
  // The effect pulls its input from ramp_input during each render.
  const AURenderCallbackStruct input{&ramp_input, nullptr};
  ASSERT_EQ(AudioUnitSetProperty(effect, kAudioUnitProperty_SetRenderCallback,
                                 kAudioUnitScope_Input, 0, &input, sizeof input),
            noErr);
  const AUMIDIOutputCallbackStruct out{&record_midi, &midi};
  ASSERT_EQ(AudioUnitSetProperty(synth, kAudioUnitProperty_MIDIOutputCallback,
                                 kAudioUnitScope_Global, 0, &out, sizeof out),
            noErr);
  // Initialize comes after the format, callbacks and input are set, so the units start up with
  // them in place.
  ASSERT_EQ(AudioUnitInitialize(effect), noErr);
  ASSERT_EQ(AudioUnitInitialize(synth), noErr);

  Float32 left[64] = {}, right[64] = {};
  // An AudioBufferList holds one AudioBuffer inline, so one more AudioBuffer of space makes room
  // for two channels.
  alignas(8) Byte storage[sizeof(AudioBufferList) + sizeof(AudioBuffer)] = {};
  auto* buffers = reinterpret_cast<AudioBufferList*>(storage);
  // Re-points both buffers at the caller's arrays before each render, because a render may replace
  // mData (see the last case below).
  const auto point = [&] {
    buffers->mNumberBuffers = 2;
    buffers->mBuffers[0] = {1, sizeof left, left};
    buffers->mBuffers[1] = {1, sizeof right, right};
  };
  AudioTimeStamp time{};
  // Only the sample time is marked valid; it stays zero for every render.
  time.mFlags = kAudioTimeStampSampleTimeValid;
  AudioUnitRenderActionFlags flags = 0;
  {
    testing::AllocationCounter allocations;
    point();
    // 20*log10(0.5) is about -6.02 dB, which halves the signal. The gain stays set for the later
    // effect render.
    EXPECT_EQ(AudioUnitSetParameter(effect, kGain, kAudioUnitScope_Global, 0,
                                    20.0f * std::log10(0.5f), 0),
              noErr);
    EXPECT_EQ(AudioUnitRender(effect, &flags, &time, 0, 64, buffers), noErr);
    point();
    // Note-on at frame offset 16 and note-off at offset 48 within the 64-frame render.
    EXPECT_EQ(MusicDeviceMIDIEvent(synth, 0x90, 69, 100, 16), noErr);
    EXPECT_EQ(MusicDeviceMIDIEvent(synth, 0x80, 69, 0, 48), noErr);
    EXPECT_EQ(AudioUnitRender(synth, &flags, &time, 0, 64, buffers), noErr);
    EXPECT_EQ(AudioUnitReset(synth, kAudioUnitScope_Global, 0), noErr);
    // Nothing here may allocate, including the MIDI output callback and the reset.
    EXPECT_EQ(allocations.count(), 0u);
  }
  // The synth sounds from its note-on's offset to its note-off's.
  EXPECT_EQ(left[15], 0.0f);
  // Frame 20 lies between the two offsets, while frames 15 and 50 lie outside the note.
  EXPECT_NE(left[20], 0.0f);
  EXPECT_EQ(left[50], 0.0f);
  EXPECT_EQ(midi.messages, (std::vector<std::array<Byte, 3>>{{0x90, 69, 100}, {0x80, 69, 0}}));
  // The MIDI output timestamps carry the events' frame offsets.
  EXPECT_EQ(midi.times, (std::vector<MIDITimeStamp>{16, 48}));
  const TestProbe synth_probe = probe_of(synth);
  // The synth read the beat and tempo from the host callback during its render.
  EXPECT_EQ(synth_probe.tempo, 140.0);
  EXPECT_EQ(synth_probe.beat, 2.5);
  EXPECT_EQ(synth_probe.resets, 1u);

  // The effect rendered the pulled input at half gain.
  point();
  ASSERT_EQ(AudioUnitRender(effect, &flags, &time, 0, 64, buffers), noErr);
  // Input at frame 9 is 10 and 20, so at half gain the output is 5 and 10.
  EXPECT_FLOAT_EQ(left[9], 5.0f);
  EXPECT_FLOAT_EQ(right[9], 10.0f);

  // A unit may render into its own memory when the list has none.
  buffers->mBuffers[0].mData = nullptr;
  // With both data pointers null, the unit supplies its own buffers and writes their addresses
  // into the list.
  buffers->mBuffers[1].mData = nullptr;
  ASSERT_EQ(AudioUnitRender(effect, &flags, &time, 0, 8, buffers), noErr);
  ASSERT_NE(buffers->mBuffers[0].mData, nullptr);
  // Frame 3 of the left input is 4, halved to 2.
  EXPECT_FLOAT_EQ(static_cast<Float32*>(buffers->mBuffers[0].mData)[3], 2.0f);
}

// ---- Listeners

struct Heard {
  // The `object` a registration was added with, compared by address only.
  void* object;
  UInt32 type;
  UInt32 id;  // parameter or property id
  // The value the listener was given; property events deliver 0 here.
  AudioUnitParameterValue value;
  bool on_main_thread;
  bool operator==(const Heard& o) const {
    return object == o.object && type == o.type && id == o.id && value == o.value &&
           on_main_thread == o.on_main_thread;
  }
};

// Listener callback. It appends each event to the vector passed as user data, together with
// whether it ran on the main thread.
void hear(void* user, void* object, const AudioUnitEvent* event, UInt64,
          AudioUnitParameterValue v) {
  // Property and parameter events keep their id in different union members, so the event type
  // decides which one to read.
  const UInt32 id = event->mEventType == kAudioUnitEvent_PropertyChange
                        ? event->mArgument.mProperty.mPropertyID
                        : event->mArgument.mParameter.mParameterID;
  static_cast<std::vector<Heard>*>(user)->push_back(
      {object, event->mEventType, id, v, is_main_thread()});
}

// Owns one event listener whose callbacks fill `heard`. The listener is bound to the main run loop
// with 0.01 s granularity and notification interval.
struct Listening {
  std::vector<Heard> heard;
  AUEventListenerRef listener = nullptr;
  Listening() {
    EXPECT_EQ(AUEventListenerCreate(&hear, &heard, CFRunLoopGetMain(), kCFRunLoopCommonModes, 0.01f,
                                    0.01f, &listener),
              noErr);
  }
  // A test that disposes the listener itself nulls `listener`, so it is not disposed twice.
  ~Listening() {
    if (listener != nullptr) {
      EXPECT_EQ(AUListenerDispose(listener), noErr);
    }
  }
  OSStatus add(AudioUnit unit, UInt32 type, UInt32 id, void* object = nullptr) {
    return AUEventListenerAddEventType(listener, object, &event(unit, type, id));
  }
  // Builds the event in one thread-local slot that each call overwrites. Callers must use the
  // result before calling again, or copy it, as the storm test does.
  static const AudioUnitEvent& event(AudioUnit unit, UInt32 type, UInt32 id) {
    static thread_local AudioUnitEvent e;
    e = {};
    e.mEventType = type;
    if (type == kAudioUnitEvent_PropertyChange) {
      e.mArgument.mProperty = {unit, id, kAudioUnitScope_Global, 0};
    } else {
      e.mArgument.mParameter = {unit, id, kAudioUnitScope_Global, 0};
    }
    return e;
  }
};

constexpr UInt32 kValue = kAudioUnitEvent_ParameterValueChange;
constexpr UInt32 kBegin = kAudioUnitEvent_BeginParameterChangeGesture;
constexpr UInt32 kEnd = kAudioUnitEvent_EndParameterChangeGesture;
constexpr UInt32 kProperty = kAudioUnitEvent_PropertyChange;

// `host` is also the sender of the first change. The test checks that the sender is not told about
// its own change, while `other` is told on the main thread.
TEST_F(AudioToolbox, ParameterChangesReachOtherListenersOnTheMainThreadButNotTheSender) {
  Owned unit(find(kEffectType, kEffect));
  Listening host, other;
  int object = 0;
  for (UInt32 type : {kValue, kBegin, kEnd}) {
    ASSERT_EQ(host.add(unit, type, kGain), noErr);
    // Only `other` passes an object, so its records carry &object and host's carry null.
    ASSERT_EQ(other.add(unit, type, kGain, &object), noErr);
  }
  ASSERT_EQ(other.add(unit, kValue, kMix, &object), noErr);
  // Added twice: still told once.
  ASSERT_EQ(other.add(unit, kValue, kMix, &object), noErr);

  const AudioUnitParameter gain{unit, kGain, kAudioUnitScope_Global, 0};
  std::thread([&] {
    // Set off the main thread with host as sender. Deliveries wait on the main queue.
    ASSERT_EQ(AUParameterSet(host.listener, nullptr, &gain, -3.0f, 0), noErr);
  }).join();
  EXPECT_TRUE(other.heard.empty());  // nothing before the main thread turns its queue
  run_main_tasks();
  EXPECT_TRUE(host.heard.empty());
  // `other` hears the value change once. It gets no begin or end, because no gesture was raised.
  EXPECT_EQ(other.heard, (std::vector<Heard>{{&object, kValue, kGain, -3.0f, true}}));

  // Every parameter of the unit, each with its current value.
  ASSERT_EQ(AudioUnitSetParameter(unit, kMix, kAudioUnitScope_Global, 0, 40.0f, 0), noErr);
  other.heard.clear();
  // A notice for any parameter reports each registered parameter with its current value. `other`
  // gets gain and mix; host gets only gain, the only one it listens to.
  const AudioUnitParameter any{unit, kAUParameterListener_AnyParameter, kAudioUnitScope_Global, 0};
  ASSERT_EQ(AUParameterListenerNotify(nullptr, nullptr, &any), noErr);
  run_main_tasks();
  EXPECT_EQ(other.heard, (std::vector<Heard>{{&object, kValue, kGain, -3.0f, true},
                                             {&object, kValue, kMix, 40.0f, true}}));
  EXPECT_EQ(host.heard, (std::vector<Heard>{{nullptr, kValue, kGain, -3.0f, true}}));

  // A user's gesture in the unit's view, from the view's own thread.
  host.heard.clear();
  // The touch property makes the test unit raise a full gesture on gain. Begin carries the value
  // before the change (-3); the value change and end carry 6.
  const TestTouch touch{kGain, 6.0f};
  ASSERT_EQ(AudioUnitSetProperty(unit, kTestProperty_Touch, kAudioUnitScope_Global, 0, &touch,
                                 sizeof touch),
            noErr);
  run_main_tasks();
  EXPECT_EQ(host.heard, (std::vector<Heard>{{nullptr, kBegin, kGain, -3.0f, true},
                                            {nullptr, kValue, kGain, 6.0f, true},
                                            {nullptr, kEnd, kGain, 6.0f, true}}));

  // Removed: no longer told.
  host.heard.clear();
  ASSERT_EQ(AUEventListenerRemoveEventType(host.listener, nullptr,
                                           &Listening::event(unit, kValue, kGain)),
            noErr);
  // No sender this time, so host would be told if it were still registered.
  ASSERT_EQ(AUParameterSet(nullptr, nullptr, &gain, 1.0f, 0), noErr);
  run_main_tasks();
  EXPECT_TRUE(host.heard.empty());
  // Removing a registration that is no longer there is a parameter error.
  EXPECT_EQ(AUEventListenerRemoveEventType(host.listener, nullptr,
                                           &Listening::event(unit, kValue, kGain)),
            kAudio_ParamError);
}

TEST_F(AudioToolbox, PropertyChangesOfTheUnitReachItsListenersOnTheMainThread) {
  Owned unit(find(kEffectType, kEffect));
  Listening host;
  // Listens to three properties; ClassInfo stays unregistered so its change can be shown to be
  // dropped.
  for (UInt32 id : {kAudioUnitProperty_ParameterList, kAudioUnitProperty_Latency,
                    kAudioUnitProperty_PresentPreset}) {
    ASSERT_EQ(host.add(unit, kProperty, id), noErr);
  }
  const Float64 latency = 0.5;
  const UInt32 extra = 1;
  const UInt32 preset = kAudioUnitProperty_PresentPreset;
  const UInt32 unlistened = kAudioUnitProperty_ClassInfo;
  std::thread([&] {
    // Setting the test latency raises a Latency change. Adding an extra parameter raises a
    // ParameterList change.
    ASSERT_EQ(AudioUnitSetProperty(unit, kTestProperty_Latency, kAudioUnitScope_Global, 0, &latency,
                                   sizeof latency),
              noErr);
    ASSERT_EQ(AudioUnitSetProperty(unit, kTestProperty_ExtraParameter, kAudioUnitScope_Global, 0,
                                   &extra, sizeof extra),
              noErr);
    // RaiseChange makes the unit announce the property id given as the value. ClassInfo has no
    // listener and is not delivered; PresentPreset is.
    ASSERT_EQ(AudioUnitSetProperty(unit, kTestProperty_RaiseChange, kAudioUnitScope_Global, 0,
                                   &unlistened, sizeof unlistened),
              noErr);
    ASSERT_EQ(AudioUnitSetProperty(unit, kTestProperty_RaiseChange, kAudioUnitScope_Global, 0,
                                   &preset, sizeof preset),
              noErr);
  }).join();
  run_main_tasks();
  // Deliveries keep the order the unit raised them in.
  EXPECT_EQ(host.heard,
            (std::vector<Heard>{{nullptr, kProperty, kAudioUnitProperty_Latency, 0, true},
                                {nullptr, kProperty, kAudioUnitProperty_ParameterList, 0, true},
                                {nullptr, kProperty, kAudioUnitProperty_PresentPreset, 0, true}}));
  // A host's own notice of a property reaches the listeners too.
  host.heard.clear();
  // A notice raised by the host rather than the unit is delivered the same way.
  ASSERT_EQ(AUEventListenerNotify(nullptr, nullptr,
                                  &Listening::event(unit, kProperty, kAudioUnitProperty_Latency)),
            noErr);
  run_main_tasks();
  EXPECT_EQ(host.heard.size(), 1u);
}

// Checks both sides of disposal. A disposed listener loses its queued deliveries, and a disposed
// unit leaves nothing for listeners to deliver or call into.
TEST_F(AudioToolbox, DisposingDropsQueuedDeliveriesAndRegistrations) {
  Listening host;
  AudioUnit unit = nullptr;
  ASSERT_EQ(AudioComponentInstanceNew(find(kEffectType, kEffect), &unit), noErr);
  ASSERT_EQ(host.add(unit, kValue, kGain), noErr);
  ASSERT_EQ(host.add(unit, kProperty, kAudioUnitProperty_Latency), noErr);

  // A listener disposed with deliveries queued hears nothing more.
  Listening gone;
  ASSERT_EQ(gone.add(unit, kValue, kGain), noErr);
  const AudioUnitParameter gain{unit, kGain, kAudioUnitScope_Global, 0};
  ASSERT_EQ(AUParameterSet(nullptr, nullptr, &gain, 2.0f, 0), noErr);
  // Disposed while its delivery is still queued. Nulling `listener` keeps the destructor from
  // disposing it again.
  ASSERT_EQ(AUListenerDispose(gone.listener), noErr);
  gone.listener = nullptr;
  run_main_tasks();
  EXPECT_TRUE(gone.heard.empty());
  // The other listener still gets the same change.
  EXPECT_EQ(host.heard.size(), 1u);

  // A disposed unit leaves no registration behind: disposing the listener afterwards
  // does not call into the freed unit, and new events of it are not delivered.
  ASSERT_EQ(AudioComponentInstanceDispose(unit), noErr);
  host.heard.clear();
  ASSERT_EQ(AUParameterListenerNotify(nullptr, nullptr, &gain), noErr);
  run_main_tasks();
  // When `host` is destroyed at the end of the test it disposes a listener whose unit is already
  // gone.
  EXPECT_TRUE(host.heard.empty());
}

// One hundred thousand changes to two parameters, plus a latency change every thousand steps, are
// made off the main thread. They must wait as one delivery task and arrive once, carrying each
// parameter's last value.
TEST_F(AudioToolbox, AStormFromAnotherThreadWaitsAsOneBatchWithEachParametersNewestValue) {
  Owned unit(find(kEffectType, kEffect));
  Listening host;
  for (UInt32 type : {kValue, kBegin, kEnd}) ASSERT_EQ(host.add(unit, type, kGain), noErr);
  ASSERT_EQ(host.add(unit, kValue, kMix), noErr);
  ASSERT_EQ(host.add(unit, kProperty, kAudioUnitProperty_Latency), noErr);
  // Drains anything left from setup, so the count below covers only this burst.
  run_main_tasks();
  const AudioUnitParameter gain{unit, kGain, kAudioUnitScope_Global, 0};
  const AudioUnitParameter mix{unit, kMix, kAudioUnitScope_Global, 0};
  const Float64 latency = 0.25;
  std::size_t most_waiting = 0;
  std::thread([&] {
    // Copied out because the next event() call overwrites the shared slot.
    AudioUnitEvent begin = Listening::event(unit, kBegin, kGain);
    ASSERT_EQ(AUEventListenerNotify(nullptr, nullptr, &begin), noErr);
    for (int i = 1; i <= 100000; ++i) {
      // Gain cycles through -6..6 and mix through 0..99.
      ASSERT_EQ(AUParameterSet(nullptr, nullptr, &gain, static_cast<float>(i % 13) - 6.0f, 0),
                noErr);
      ASSERT_EQ(AUParameterSet(nullptr, nullptr, &mix, static_cast<float>(i % 100), 0), noErr);
      if (i % 1000 == 0) {
        ASSERT_EQ(AudioUnitSetProperty(unit, kTestProperty_Latency, kAudioUnitScope_Global, 0,
                                       &latency, sizeof latency),
                  noErr);
      }
      // Samples the main queue length after each step; it must never hold more than one task.
      most_waiting = std::max(most_waiting, main_queue().size());
    }
    AudioUnitEvent end = Listening::event(unit, kEnd, kGain);
    ASSERT_EQ(AUEventListenerNotify(nullptr, nullptr, &end), noErr);
  }).join();
  EXPECT_LE(most_waiting, 1u) << "one delivery task per listener";
  // Exactly one task runs, and it delivers the whole batch.
  EXPECT_EQ(run_main_tasks(), 1u);
  // The last values: 100000 % 13 - 6 = -2 and 100000 % 100 = 0; a gesture carries the
  // value read when it was raised.
  EXPECT_EQ(host.heard,
            (std::vector<Heard>{{nullptr, kBegin, kGain, 0.0f, true},
                                {nullptr, kValue, kGain, -2.0f, true},
                                {nullptr, kValue, kMix, 0.0f, true},
                                {nullptr, kProperty, kAudioUnitProperty_Latency, 0, true},
                                {nullptr, kEnd, kGain, -2.0f, true}}));
}

// A listener call blocked inside a unit's parameter read must delay that unit's disposal until the
// read returns.
TEST_F(AudioToolbox, DisposingWaitsForAListenerCallThatIsReadingTheUnit) {
  Owned other(find(kEffectType, kEffect));
  AudioUnit unit = nullptr;
  ASSERT_EQ(AudioComponentInstanceNew(find(kEffectType, kEffect), &unit), noErr);
  Listening host;
  ASSERT_EQ(host.add(unit, kValue, kGain), noErr);
  // Toggles held reads through the second instance, `other`. Its probe then shows when a read is
  // being held.
  const auto hold = [&](UInt32 on) {
    ASSERT_EQ(AudioUnitSetProperty(other, kTestProperty_HoldReads, kAudioUnitScope_Global, 0, &on,
                                   sizeof on),
              noErr);
  };
  hold(1);
  // A notice without a value: the listener call reads the unit's parameter.
  const AudioUnitParameter gain{unit, kGain, kAudioUnitScope_Global, 0};
  // A notice without a value makes the listener path read gain from the unit, which then blocks
  // while reads are held.
  std::thread reader([&] { EXPECT_EQ(AUParameterListenerNotify(nullptr, nullptr, &gain), noErr); });
  // Polls for up to about five seconds until the read is seen as held.
  for (int i = 0; i < 5000 && probe_of(other).held_reads == 0; ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(probe_of(other).held_reads, 1u);

  std::atomic<bool> disposed{false};
  std::thread disposer([&] {
    EXPECT_EQ(AudioComponentInstanceDispose(unit), noErr);
    disposed = true;
  });
  std::this_thread::sleep_for(100ms);  // time enough to close a unit nobody waits for
  EXPECT_FALSE(disposed.load()) << "the unit went while a listener call was inside it";
  // Releasing the hold lets the read finish, the notice return and the disposal complete.
  hold(0);
  reader.join();
  disposer.join();
  EXPECT_TRUE(disposed.load());
  run_main_tasks();
  // The notice made before disposal is still delivered once.
  EXPECT_EQ(host.heard.size(), 1u);
}

// ---- Views

TEST_F(AudioToolbox, ViewsComeFromTheCocoaRouteAndTheViewControllerAsWindows) {
  // Needs a running X server; without Xvfb the test is skipped, not failed.
  auto xvfb = test::Xvfb::start();
  if (!xvfb) GTEST_SKIP() << "no Xvfb";
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  // Reads a window's width and height from the X server.
  const auto size_of = [&](unsigned long window) {
    Window root;
    int x, y;
    unsigned width = 0, height = 0, border, depth;
    XGetGeometry(display, window, &root, &x, &y, &width, &height, &border, &depth);
    return std::pair{width, height};
  };

  {
    Owned effect(find(kEffectType, kEffect));
    UInt32 size = 0;
    // The Cocoa view info is a fixed-size struct, and the size check confirms it.
    ASSERT_EQ(AudioUnitGetPropertyInfo(effect, kAudioUnitProperty_CocoaUI, kAudioUnitScope_Global,
                                       0, &size, nullptr),
              noErr);
    ASSERT_EQ(size, sizeof(AudioUnitCocoaViewInfo));
    AudioUnitCocoaViewInfo info{};
    ASSERT_EQ(AudioUnitGetProperty(effect, kAudioUnitProperty_CocoaUI, kAudioUnitScope_Global, 0,
                                   &info, &size),
              noErr);
    // Resolves the view factory named in the info; an unknown class name resolves to null.
    AUCocoaViewFactoryFunction factory =
        find_view_factory(info.mCocoaAUViewBundleLocation, info.mCocoaAUViewClass[0]);
    cf::Ref missing_class = cf::make_string("NoSuchView");
    EXPECT_EQ(find_view_factory(info.mCocoaAUViewBundleLocation, missing_class.as<CFStringRef>()),
              nullptr);
    // The bundle location and class name in the info belong to the caller.
    CFRelease(info.mCocoaAUViewBundleLocation);
    CFRelease(info.mCocoaAUViewClass[0]);
    ASSERT_NE(factory, nullptr);
    // The requested 640x400 is not what the window gets: its size must be the unit's own view
    // size.
    const unsigned long view = factory(effect, 640, 400);
    ASSERT_NE(view, 0u);
    EXPECT_EQ(size_of(view), (std::pair{kViewWidth, kViewHeight}));
    // Setting the test view size resizes the window that already exists.
    const TestViewSize bigger{500, 260};
    ASSERT_EQ(AudioUnitSetProperty(effect, kTestProperty_ViewSize, kAudioUnitScope_Global, 0,
                                   &bigger, sizeof bigger),
              noErr);
    EXPECT_EQ(size_of(view), (std::pair{500u, 260u}));
  }

  Owned synth(find(kInstrumentType, kInstrument));
  // The view controller callback may arrive on another thread, so the window handle is passed
  // through a mutex.
  struct Slot {
    std::mutex mutex;
    std::optional<unsigned long> view;
  } slot;
  const AUViewControllerRequest request{[](void* context, unsigned long window) {
                                          auto* s = static_cast<Slot*>(context);
                                          std::lock_guard lock(s->mutex);
                                          s->view = window;
                                        },
                                        &slot};
  ASSERT_EQ(AudioUnitSetProperty(synth, kAudioUnitProperty_RequestViewController,
                                 kAudioUnitScope_Global, 0, &request, sizeof request),
            noErr);
  std::optional<unsigned long> view;
  // Polls for up to about two seconds for the callback to hand over a window.
  for (int i = 0; i < 1000 && !view; ++i) {
    std::this_thread::sleep_for(2ms);
    std::lock_guard lock(slot.mutex);
    view = slot.view;
  }
  ASSERT_TRUE(view.has_value());
  ASSERT_NE(*view, 0u);
  // The controller's window has its own size, distinct from the Cocoa view's.
  EXPECT_EQ(size_of(*view), (std::pair{kControllerViewWidth, kControllerViewHeight}));
  XCloseDisplay(display);
}

}  // namespace
}  // namespace orvane::platform::au
