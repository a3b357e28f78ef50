// The VST2 test plug-ins. One source, built once per variant (TEST_VARIANT):
//   full        parameters, programs, chunks, editor
//   nochunks    the same without chunks
//   shell       a shell with members "Alpha" (loads) and "Beta" (fails to create)
//   synth       answers MIDI and echoes every note back as MIDI output
//   mono        one input, one output
//   quad        four inputs; outputs carry inputs 2 and 3
//   threads     reports automation, gestures and size requests from its own thread
//   accumulate  offers only the accumulating process
//   null, badmagic, nofunc   broken entry points
// Everything they see is recorded in a `Probe` tests can read.

#include <X11/Xlib.h>
#include <alloca.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "probe.h"

using namespace orvane::vst2;
using namespace orvane::vst2::abi;
using orvane::vst2::testing::Probe;

// The variants are numbers, so that TEST_VARIANT can be compared in #if.
#define V_FULL 1
#define V_NOCHUNKS 2
#define V_SHELL 3
#define V_SYNTH 4
#define V_MONO 5
#define V_QUAD 6
#define V_THREADS 7
#define V_ACCUMULATE 8
#define V_NULL 9
#define V_BADMAGIC 10
#define V_NOFUNC 11

namespace {

// Packs four characters big-endian; for example, "MemA" gives 0x4D656D41.
constexpr VstInt32 fourcc(const char (&s)[5]) {
  return (VstInt32(s[0]) << 24) | (VstInt32(s[1]) << 16) | (VstInt32(s[2]) << 8) | VstInt32(s[3]);
}

// Is one per loaded binary and shared by all its effects; it starts zeroed, except shell_members =
// 2 and num_params = -1.
Probe PROBE = [] {
  Probe p{};
  p.shell_members = 2;
  p.num_params = -1;
  return p;
}();

// The effect is embedded in Plug and its object points back to the Plug, so deleting the Plug also
// frees the AEffect.
struct Plug {
  AEffect effect{};
  // Parameter 0 starts at 0.5, which gives the default gain of 0.5 x 2 = 1.
  float params[8] = {0.5f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  VstInt32 program = 0;
  VstInt32 shell_next = 0;
  bool member = false;
  // The chunk layout is a 4-byte tag, then three floats at bytes 4..15, then the program at
  // 16..19, for 20 bytes in all.
  char chunk[32] = {};
  ERect rect{};
  Display* display = nullptr;
  Window child = 0;
  bool held = false;  // synth: a note is held
};

Plug* plug_of(AEffect* e) {
  return static_cast<Plug*>(e->object);
}

void record_opcode(VstInt32 opcode) {
  // Idle opcodes are left out, and opcodes after the first 1024 are dropped.
  if (opcode == effEditIdle || opcode == effIdle) return;
  if (PROBE.opcode_count < 1024) PROBE.opcodes[PROBE.opcode_count++] = opcode;
}

void copy_string(void* ptr, const char* text) {
  std::strcpy(static_cast<char*>(ptr), text);
}

VstIntPtr dispatcher(AEffect* e, VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr,
                     float opt) {
  Plug* p = plug_of(e);
  record_opcode(opcode);
  // Bounds the index by the numParams reported to the host, which may differ from the 8 slots of
  // params.
  const bool param_ok = index >= 0 && index < e->numParams;
  switch (opcode) {
    case effClose:
      // The effect lives inside the Plug, so it must not be used after this.
      delete p;
      return 0;
    case effSetProgram:
      p->program = static_cast<VstInt32>(value);
      return 0;
    case effGetProgram:
      return p->program;
    case effGetParamLabel:
      copy_string(ptr, index == 0 ? "x" : "");
      return 0;
    case effGetParamDisplay: {
      char text[32];
      // Shows twice the stored value; for example, 0.5 gives "1.00".
      std::snprintf(text, sizeof text, "%.2f", param_ok ? p->params[index] * 2.0f : 0.0f);
      copy_string(ptr, text);
      return 0;
    }
    case effGetParamName: {
      static const char* names[] = {"Gain", "Mode", "BYPASS"};
      // Indices 0..2 get their own names, and every other index gets "Extra".
      copy_string(ptr, index >= 0 && index < 3 ? names[index] : "Extra");
      return 0;
    }
    case effSetSampleRate:
      PROBE.sample_rate = opt;
      return 0;
    case effSetBlockSize:
      PROBE.block_size = static_cast<VstInt32>(value);
      return 0;
    case effEditGetRect:
      // A width of 0 or below means no rectangle, and the opcode answers 0.
      if (PROBE.rect_width <= 0) return 0;
      // ERect is ordered top, left, bottom, right, so the height goes into bottom and the width
      // into right.
      p->rect = ERect{0, 0, static_cast<std::int16_t>(PROBE.rect_height),
                      static_cast<std::int16_t>(PROBE.rect_width)};
      *static_cast<ERect**>(ptr) = &p->rect;
      return 1;
    case effEditOpen:
      PROBE.editor_parent = reinterpret_cast<std::intptr_t>(ptr);
      // Changes the size that later effEditGetRect calls report.
      if (PROBE.rect_after_open_width > 0) {
        PROBE.rect_width = PROBE.rect_after_open_width;
        PROBE.rect_height = PROBE.rect_after_open_height;
      }
      // The child window is made only when a test asks for it and the display opens.
      if (PROBE.make_child_window && (p->display = XOpenDisplay(nullptr)) != nullptr) {
        p->child = XCreateSimpleWindow(p->display, static_cast<Window>(PROBE.editor_parent), 0, 0,
                                       100, 80, 0, 0, 0);
        XMapWindow(p->display, p->child);
        // XSync makes the window exist on the server before the opcode returns.
        XSync(p->display, False);
        PROBE.editor_child = p->child;
      }
      return 1;
    case effEditClose:
      if (p->display) {
        XDestroyWindow(p->display, p->child);
        XCloseDisplay(p->display);
        p->display = nullptr;
        PROBE.editor_child = 0;
      }
      return 0;
    case effEditIdle:
      ++PROBE.edit_idle_count;
      return 0;
    case effGetChunk:
      // Answers 0 and leaves ptr unwritten.
      if (PROBE.empty_chunk) return 0;
      std::memcpy(p->chunk, "TPCK", 4);
      // Copies the first three parameters, 12 bytes.
      std::memcpy(p->chunk + 4, p->params, 12);
      std::memcpy(p->chunk + 16, &p->program, 4);
      *static_cast<void**>(ptr) = p->chunk;
      // Reports chunk_claim instead of the true 20 bytes when it is nonzero.
      return PROBE.chunk_claim != 0 ? static_cast<abi::VstIntPtr>(PROBE.chunk_claim) : 20;
    case effSetChunk:
      PROBE.last_chunk_size = static_cast<std::int32_t>(value);
      // Only a 20-byte chunk with the tag is applied; any other chunk is ignored, but the answer
      // is still 1.
      if (value == 20 && std::memcmp(ptr, "TPCK", 4) == 0) {
        std::memcpy(p->params, static_cast<char*>(ptr) + 4, 12);
        std::memcpy(&p->program, static_cast<char*>(ptr) + 16, 4);
      }
      return 1;
    case effProcessEvents: {
      const auto* events = static_cast<const VstEvents*>(ptr);
      // Copies each event as a VstMidiEvent; events past the 2048 slots are dropped.
      for (VstInt32 i = 0; i < events->numEvents && PROBE.event_count < 2048; ++i) {
        std::memcpy(&PROBE.events[PROBE.event_count++], events->events[i], sizeof(VstMidiEvent));
      }
      return 1;
    }
    case effCanBeAutomated:
      // Only parameters 0 and 1 can be automated.
      return index == 0 || index == 1 ? 1 : 0;
    case effString2Parameter: {
      char* end = nullptr;
      const double parsed = std::strtod(static_cast<const char*>(ptr), &end);
      // The whole string must parse unless accept_any_text is set; junk then parses as 0.
      if (!PROBE.accept_any_text && (end == ptr || *end != '\0')) return 0;
      if (param_ok)
        p->params[index] = static_cast<float>(std::fmin(std::fmax(parsed / 2.0, 0.0), 1.0));
      return 1;
    }
    case effGetPlugCategory:
#if TEST_VARIANT == V_SHELL
      // The shell container reports the shell category, but a member reports an effect.
      if (!p->member) return kPlugCategShell;
#endif
#if TEST_VARIANT == V_SYNTH
      return kPlugCategSynth;
#endif
      return kPlugCategEffect;
    case effGetEffectName:
#if TEST_VARIANT == V_SHELL
      if (p->member) return 0;  // leaves the listed name to the host
#endif
      // The spaces around the name are part of the answer.
      copy_string(ptr, "  Test " TEST_NAME "  ");
      return 1;
    case effGetVendorString:
      copy_string(ptr, "Orvane Tests");
      return 1;
    case effGetProductString:
      copy_string(ptr, "Product");
      return 1;
    case effGetVendorVersion:
      // Encodes the version as 1.2.3, one byte each.
      return 0x00010203;
    case effCanDo:
      // Answers yes only for receiveVstEvents and -1 (no) for every other query.
      return std::strcmp(static_cast<const char*>(ptr), "receiveVstEvents") == 0 ? 1 : -1;
    case effGetParameterProperties: {
      auto* props = static_cast<VstParameterProperties*>(ptr);
      if (index == 1) {
        // Parameter 1 is a switch with the display category " Main ".
        props->flags = kVstParameterIsSwitch | kVstParameterSupportsDisplayCategory;
        std::strcpy(props->categoryLabel, " Main ");
        return 1;
      }
      if (index == 2) {
        // Parameter 2 is an integer from 2 to 5.
        props->flags = kVstParameterUsesIntegerMinMax;
        props->minInteger = 2;
        props->maxInteger = 5;
        return 1;
      }
      return 0;
    }
    case effShellGetNextPlugin: {
      static const struct {
        VstInt32 id;
        const char* name;
      } members[] = {{fourcc("MemA"), "Alpha"}, {fourcc("MemB"), "Beta"}};
      // Lists at most the smaller of shell_members and the two members; each call advances this
      // instance's cursor, and then 0 ends the list.
      if (p->shell_next >= PROBE.shell_members || p->shell_next >= 2) return 0;
      copy_string(ptr, members[p->shell_next].name);
      return members[p->shell_next++].id;
    }
    default:
      return 0;
  }
}

void set_parameter(AEffect* e, VstInt32 index, float value) {
  // Stores into any of the 8 slots, whatever numParams says.
  if (index < 0 || index >= 8) return;
  plug_of(e)->params[index] = value;
  // Reports the change back to the host synchronously, from inside setParameter.
  if (PROBE.automate_on_set) PROBE.host(e, audioMasterAutomate, index, 0, nullptr, value);
}

float get_parameter(AEffect* e, VstInt32 index) {
  return index >= 0 && index < 8 ? plug_of(e)->params[index] : 0.0f;
}

void record_call(AEffect* e, float** inputs, VstInt32 frames) {
  // Calls after the first 64 are not recorded.
  if (PROBE.call_count >= 64) return;
  auto& call = PROBE.calls[PROBE.call_count++];
  call.frames = frames;
  std::memcpy(call.params, plug_of(e)->params, sizeof call.params);
  // Stores how many events had arrived before this call.
  call.events_before = PROBE.event_count;
  call.process_level =
      static_cast<std::int32_t>(PROBE.host(e, audioMasterGetCurrentProcessLevel, 0, 0, nullptr, 0));
  const auto* time =
      reinterpret_cast<const VstTimeInfo*>(PROBE.host(e, audioMasterGetTime, 0, 0, nullptr, 0));
  call.has_time = time != nullptr;
  if (time) call.time = *time;
  // Records the first sample of at most four inputs.
  for (VstInt32 c = 0; c < 4 && c < e->numInputs; ++c) call.first_input[c] = inputs[c][0];
}

void process_replacing(AEffect* e, float** inputs, float** outputs, VstInt32 frames) {
  record_call(e, inputs, frames);
  [[maybe_unused]] Plug* p = plug_of(e);
#if TEST_VARIANT == V_SYNTH
  // Echo every note received for this call back as output, one frame later.
  VstMidiEvent echoed[16];
  VstEvents* list = static_cast<VstEvents*>(alloca(16 + 8 * 16));
  list->numEvents = 0;
  list->reserved = 0;
  // Is shared across calls, and is reset when a test has lowered event_count below it.
  static std::int32_t first = 0;  // events before this are echoed already
  if (first > PROBE.event_count) first = 0;
  for (std::int32_t i = first; i < PROBE.event_count && list->numEvents < 16; ++i) {
    echoed[list->numEvents] = PROBE.events[i];
    // Moves each echoed event one frame later.
    echoed[list->numEvents].deltaFrames += 1;
    list->events[list->numEvents] = reinterpret_cast<VstEvent*>(&echoed[list->numEvents]);
    ++list->numEvents;
    const auto status = static_cast<unsigned char>(PROBE.events[i].midiData[0]) & 0xF0;
    // A note on with velocity 0 releases the note.
    if (status == 0x90) p->held = PROBE.events[i].midiData[2] != 0;
    if (status == 0x80) p->held = false;
  }
  first = PROBE.event_count;
  // The host is called only when there is at least one event to echo.
  if (list->numEvents > 0) PROBE.host(e, audioMasterProcessEvents, 0, 0, list, 0);
  for (VstInt32 c = 0; c < e->numOutputs; ++c) {
    // While a note is held every output is 0.25, and otherwise 0.
    for (VstInt32 i = 0; i < frames; ++i) outputs[c][i] = p->held ? 0.25f : 0.0f;
  }
#elif TEST_VARIANT == V_QUAD
  for (VstInt32 i = 0; i < frames; ++i) {
    outputs[0][i] = inputs[2][i];
    outputs[1][i] = inputs[3][i];
  }
#else
  // The gain is parameter 0 x 2; outputs beyond the inputs read input 0.
  const float gain = p->params[0] * 2.0f;
  for (VstInt32 c = 0; c < e->numOutputs; ++c) {
    const float* in = inputs[c < e->numInputs ? c : 0];
    for (VstInt32 i = 0; i < frames; ++i) outputs[c][i] = in[i] * gain;
  }
#endif
}

[[maybe_unused]] void process_accumulating(AEffect* e, float** inputs, float** outputs,
                                           VstInt32 frames) {
  record_call(e, inputs, frames);
  for (VstInt32 c = 0; c < e->numOutputs; ++c) {
    // Adds to the outputs instead of overwriting them.
    for (VstInt32 i = 0; i < frames; ++i) outputs[c][i] += inputs[c][i];
  }
}

[[maybe_unused]] AEffect* make_effect(VstInt32 unique_id) {
  auto* p = new Plug;
  AEffect& e = p->effect;
  e.magic = kEffectMagic;
  e.dispatcher = dispatcher;
  e.setParameter = set_parameter;
  e.getParameter = get_parameter;
  e.numPrograms = 4;
  // A num_params of -1 keeps the default of 3 parameters.
  e.numParams = PROBE.num_params >= 0 ? PROBE.num_params : 3;
  e.numInputs = 2;
  e.numOutputs = 2;
  // These are the defaults, which the variant blocks below override.
  e.flags = effFlagsCanReplacing | effFlagsHasEditor | effFlagsProgramChunks;
  e.uniqueID = unique_id;
  e.object = p;
  e.processReplacing = process_replacing;
#if TEST_VARIANT == V_NOCHUNKS
  e.flags &= ~effFlagsProgramChunks;
#elif TEST_VARIANT == V_SYNTH
  e.flags = effFlagsCanReplacing | effFlagsIsSynth;
  e.numInputs = 0;
#elif TEST_VARIANT == V_MONO
  e.numInputs = 1;
  e.numOutputs = 1;
#elif TEST_VARIANT == V_QUAD
  e.numInputs = 4;
#elif TEST_VARIANT == V_ACCUMULATE
  e.flags = 0;
  e.processReplacing = nullptr;
  e.process = process_accumulating;
#endif
  // Only the last created effect is kept for orvane_vst2_report.
  PROBE.effect = &e;
  return &e;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) Probe* orvane_vst2_probe() {
  return &PROBE;
}

__attribute__((visibility("default"))) void orvane_vst2_report(std::int32_t index, float value) {
  AEffect* e = PROBE.effect;
  audioMasterCallback host = PROBE.host;
  // Calls the host from another thread, and join makes the function return only after all five
  // calls.
  std::thread([=] {
    host(e, audioMasterBeginEdit, index, 0, nullptr, 0);
    host(e, audioMasterAutomate, index, 0, nullptr, value);
    host(e, audioMasterEndEdit, index, 0, nullptr, 0);
    host(e, audioMasterSizeWindow, 640, 480, nullptr, 0);
    host(e, audioMasterUpdateDisplay, 0, 0, nullptr, 0);
  }).join();
}

__attribute__((visibility("default"))) AEffect* VSTPluginMain(audioMasterCallback host) {
  // The host is saved first because every later callback uses it.
  PROBE.host = host;
  PROBE.entry_version =
      static_cast<std::int32_t>(host(nullptr, audioMasterVersion, 0, 0, nullptr, 0));
  // Reported before the host could know any parameter: must change nothing.
  PROBE.entry_automate_answer =
      static_cast<std::int32_t>(host(nullptr, audioMasterAutomate, 0, 0, nullptr, 0.9f));
#if TEST_VARIANT == V_NULL
  return nullptr;
#elif TEST_VARIANT == V_BADMAGIC
  AEffect* e = make_effect(1);
  e->magic = 0x12345678;
  return e;
#elif TEST_VARIANT == V_NOFUNC
  AEffect* e = make_effect(1);
  e->getParameter = nullptr;
  return e;
#elif TEST_VARIANT == V_SHELL
  // An ID of 0 asks for the shell itself, and "MemA" asks for the one member that can be created.
  const auto wanted = static_cast<VstInt32>(host(nullptr, audioMasterCurrentId, 0, 0, nullptr, 0));
  if (wanted == 0) return make_effect(fourcc("Shel"));
  if (wanted == fourcc("MemA")) {
    AEffect* e = make_effect(fourcc("MemA"));
    plug_of(e)->member = true;
    return e;
  }
  return nullptr;  // "MemB" and anything else cannot be created
#else
  return make_effect(fourcc(TEST_ID));
#endif
}

}  // extern "C"
