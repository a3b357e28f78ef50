#pragma once
// What our own VST3 test plug-ins record and what tests may change in them. Tests
// reach the probe of a loaded test plug-in through its exported `orvane_vst3_probe`.

#include <cstdint>

#include "formats/vst3/abi.h"

namespace orvane::vst3::testing {

struct Probe {
  // Module and object life.
  std::int32_t module_entries;
  std::int32_t module_exits;
  std::int32_t component_initializes;
  std::int32_t component_terminates;
  std::int32_t controller_initializes;
  std::int32_t controller_terminates;
  std::int32_t live_objects;  // components, controllers and views not yet deleted
  std::int32_t connects;
  std::int32_t disconnects;
  std::int32_t messages;  // notify calls received by either side
  std::int32_t set_component_states;
  std::int32_t controller_set_states;
  IComponentHandler* handler;  // what setComponentHandler received last
  FUnknown* host_context;      // what initialize received last

  // Processing setup.
  SpeakerArrangement inputs[4];
  std::int32_t input_count;
  SpeakerArrangement outputs[4];
  std::int32_t output_count;
  std::int32_t activated[8];  // (media type << 8 | direction << 4 | index), in order
  std::int32_t activated_count;
  double sample_rate;
  std::int32_t max_frames;
  std::int32_t active;

  // Editor.
  std::uintptr_t attached_parent;
  ViewRect last_on_size;
  std::int32_t on_size_calls;
  std::int32_t timer_calls;
  std::int32_t fd_calls;
  std::int32_t write_fd;  // writing a byte here wakes the editor's descriptor handler
  // The host context's run loop, which the component uses for a timer of its own
  // from initialize to terminate.
  std::int32_t context_run_loops;  // initialize found a run loop on the context
  std::int32_t context_timer_calls;

  // Parameter changes of the last block: how many queues, and each queue's id with its
  // first point (up to 300).
  std::int32_t block_params;
  ParamID block_param_ids[300];
  std::int32_t block_first_offsets[300];
  double block_first_values[300];

  // Controls, set by tests before the call they affect.
  std::int32_t echo_begin_edits;  // getParamNormalized calls beginEdit again, this often
  bool controller_state_fails;  // the controller's getState answers kResultFalse
  bool reject_state;            // the component's setState answers kResultFalse
  bool editor_resizes;          // attached() asks the frame for 300 x 150
  std::int32_t latency_per_ms;  // latency = sample rate / 1000 x this (default 1)
  // When above 0, the component's getState writes this many zero bytes instead of its
  // values, 64 KiB a write, stopping at the first write the host refuses unless
  // `huge_state_ignores_refusals`; `huge_state_accepted` counts what the host took.
  std::uint64_t huge_state;
  bool huge_state_ignores_refusals;
  std::uint64_t huge_state_accepted;
  // countClasses answers this instead of the real count when above 0; indexes past
  // the real classes describe copies of the last one.
  std::int32_t claimed_classes;
  std::int32_t class_infos_read;  // getClassInfo* calls answered
};

using ProbeFn = Probe* (*)();

}  // namespace orvane::vst3::testing
