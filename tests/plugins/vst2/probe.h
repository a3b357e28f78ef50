#pragma once
// What the VST2 test plug-ins record and what tests may change in them. Tests reach
// the probe of a loaded test plug-in through its exported `orvane_vst2_probe`.

#include <cstdint>

#include "formats/vst2/abi.h"

namespace orvane::vst2::testing {

struct ProcessCall {
  std::int32_t frames;
  float params[3];
  std::int32_t events_before;  // events received before this call
  std::int32_t process_level;
  bool has_time;
  abi::VstTimeInfo time;
  float first_input[4];  // first sample of each input channel
};

struct Probe {
  // Dispatcher opcodes in order of arrival (everything but effEditIdle and effIdle).
  std::int32_t opcodes[1024];
  std::int32_t opcode_count;
  ProcessCall calls[64];
  std::int32_t call_count;
  abi::VstMidiEvent events[2048];
  std::int32_t event_count;
  std::int32_t edit_idle_count;
  std::intptr_t editor_parent;
  std::uintptr_t editor_child;  // the X11 window the editor made, or 0
  std::int32_t entry_automate_answer;
  std::int32_t entry_version;
  std::int32_t last_chunk_size;
  float sample_rate;
  std::int32_t block_size;
  abi::AEffect* effect;  // the last created effect
  abi::audioMasterCallback host;

  // Controls, set by tests before the call they affect.
  std::int32_t rect_width, rect_height;                        // 0: no rectangle
  std::int32_t rect_after_open_width, rect_after_open_height;  // 0: keep
  bool make_child_window;      // effEditOpen makes a real X11 child window
  bool automate_on_set;        // setParameter reports the change back at once
  bool empty_chunk;            // effGetChunk answers 0
  bool accept_any_text;        // effString2Parameter answers 1 even for junk
  std::int32_t shell_members;  // how many members the shell lists (default 2)
  std::int32_t num_params;     // numParams of effects created next (-1: variant default)
  std::int64_t chunk_claim;    // effGetChunk answers this length (0: the true one)
};

extern "C" {
using ProbeFn = Probe* (*)();
/// Runs plug-in reports on a new thread and waits for it: begin edit, automate
/// `value`, end edit on `index`, a size request of 640 x 480, a display update.
using ReportFn = void (*)(std::int32_t index, float value);
}

}  // namespace orvane::vst2::testing
