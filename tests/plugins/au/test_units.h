#pragma once
// What the test Audio Units offer beyond the published properties: their codes, their
// parameters, and vendor properties through which a test drives and inspects them.
// Shared by the units (units.cpp) and the tests.

#include "platform/audio_toolbox.h"

namespace orvane::au_test {

constexpr OSType code(const char (&text)[5]) {
  return (OSType(static_cast<unsigned char>(text[0])) << 24) |
         (OSType(static_cast<unsigned char>(text[1])) << 16) |
         (OSType(static_cast<unsigned char>(text[2])) << 8) |
         OSType(static_cast<unsigned char>(text[3]));
}

inline constexpr OSType kManufacturer = code("Orvn");
// effect: 'aufx' 'Tfx1'; instrument: 'aumu' 'Tin1' (view controller, v3 flag);
// asynchronous effect: 'aufx' 'Tasy' (needs AudioComponentInstantiate);
// failing effect: 'aufx' 'Tbad' (Open fails with kAudioUnitErr_FailedInitialization).
inline constexpr OSType kEffect = code("Tfx1");
inline constexpr OSType kInstrument = code("Tin1");
inline constexpr OSType kAsync = code("Tasy");
inline constexpr OSType kFailing = code("Tbad");
// The effect's factory registered under this subtype makes a unit whose output takes
// only the mono format.
inline constexpr OSType kMonoOnly = code("Tmon");

// Exported by the units' executable, for tests that look for them with dlsym:
//   int OrvaneTestLiveUnits(void)        units made and not yet closed
//   int OrvaneTestForeignCloses(void)    units closed on another thread than they were
//                                        opened on
inline constexpr const char* kLiveUnitsSymbol = "OrvaneTestLiveUnits";
inline constexpr const char* kForeignClosesSymbol = "OrvaneTestForeignCloses";

// Parameters of the effect and the instrument (global scope, element 0):
//   0 Gain        dB -60..12 (0), writable
//   1 Cutoff      Hz 20..20000 (1000), logarithmic display, clump 1 "Filter"
//   2 Resonance   generic 0..1 (0.5), squared display, clump 1 "Filter"
//   3 Mode        indexed 0..2 (0), value strings Clean, Warm, Hot
//   4 Bypass      Boolean 0..1 (0)
//   5 Mix         percent 0..100 (100), the unit's own value strings "<n> % wet"
//   6 Stages      custom unit "stages" 1..8 (2), cube-root display, not real-time
//   7 Meter       0..1, read-only meter; its name is in the legacy name field
//   8 Extra       generic 0..1 (0.25), listed only after kTestProperty_ExtraParameter
enum : AudioUnitParameterID {
  kGain = 0,
  kCutoff,
  kResonance,
  kMode,
  kBypass,
  kMix,
  kStages,
  kMeter,
  kExtra,
  kParameterSlots
};
inline constexpr UInt32 kFilterClump = 1;

// The latency the units report until told otherwise, in seconds.
inline constexpr Float64 kDefaultLatency = 0.001;

enum : AudioUnitPropertyID {
  // Set (UInt32 property id): the unit tells its property listeners that this
  // property changed (global scope, element 0).
  kTestProperty_RaiseChange = 64000,
  // Set (Float64 seconds): the new latency; the Latency listeners are told.
  kTestProperty_Latency = 64001,
  // Set (UInt32 0 or 1): lists parameter 8 or not; the ParameterList listeners are told.
  kTestProperty_ExtraParameter = 64002,
  // Set (TestViewSize): the open view resizes itself.
  kTestProperty_ViewSize = 64003,
  // Set (TestTouch): a user moving a control of the view, from the view's own thread:
  // gesture begin, AUParameterSet, gesture end.
  kTestProperty_Touch = 64004,
  // Get (TestProbe): what the unit saw.
  kTestProperty_Probe = 64005,
  // Set (UInt32 1 or 0): from now on every unit's GetParameter waits, until this is
  // set back to 0 (through any unit), or returns at once. The probe counts the
  // waiting calls.
  kTestProperty_HoldReads = 64006,
  // Set (TestSharedState): the unit's state (ClassInfo) holds a "bulk" value built of
  // shared references, cheap for the unit, large written out in full.
  kTestProperty_SharedState = 64010,
};

// Level 0 of the bulk is one data value of `bytes` bytes; each of the `depth` levels
// above it is an array holding `copies` references to the level below.
struct TestSharedState {
  UInt32 bytes;
  UInt32 copies;
  UInt32 depth;
};

struct TestViewSize {
  UInt32 width;
  UInt32 height;
};

struct TestTouch {
  AudioUnitParameterID parameter;
  AudioUnitParameterValue value;
};

struct TestMidi {
  UInt8 status, data1, data2;
  UInt32 offset;
};

struct TestProbe {
  UInt32 initialized;      // 1 between Initialize and Uninitialize
  UInt32 resets;           // Reset calls
  UInt32 renders;          // successful Render calls
  UInt32 input_channels;   // of the input stream format (0: none set)
  UInt32 output_channels;  // of the output stream format
  UInt32 max_frames;       // MaximumFramesPerSlice
  Float64 sample_rate;     // global sample rate
  UInt32 has_render_callback;
  UInt32 has_host_callbacks;
  UInt32 has_midi_output;
  // From the host callbacks during the last render.
  Float64 beat, tempo, sample_in_time_line;
  Boolean playing, recording, transport_changed, cycling;
  UInt32 samples_to_next_beat, time_sig_denominator;
  Float32 time_sig_numerator;
  Float64 measure_downbeat;
  // MIDI received (MusicDeviceMIDIEvent), oldest first; at most 64 kept.
  UInt32 midi_count;
  TestMidi midi[64];
  unsigned long view;  // the open view's window id (0: none)
  UInt32 held_reads;   // GetParameter calls of any unit waiting (kTestProperty_HoldReads)
};

// The Cocoa view class the effect names; its factory is exported by the unit's own
// executable.
inline constexpr const char* kViewClass = "OrvaneTestView";
inline constexpr UInt32 kViewWidth = 320;
inline constexpr UInt32 kViewHeight = 200;
// The instrument's view (through the view controller).
inline constexpr UInt32 kControllerViewWidth = 400;
inline constexpr UInt32 kControllerViewHeight = 300;

}  // namespace orvane::au_test
