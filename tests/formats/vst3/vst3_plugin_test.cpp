// One VST3 class opened as a `Plugin`: opening and teardown, parameters, state, idle
// notices, the editor through a recording window host, and creating the processor.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "formats/vst3/vst3_support.h"
#include "wire/state_limit.h"

namespace orvane::vst3::testing {
namespace {

// Class ids of the OrvaneSplit and OrvaneSingle test bundles, written as 32 hex digits.
constexpr const char* kSplitId = "4F52564F55525301436F6D7000000001";
constexpr const char* kSingleId = "4F52564F55525303436F6D7000000001";

// Reads a little-endian 32-bit value: bytes 28 00 00 00 give 40. The top byte is widened to uint32
// before the shift by 24, so a byte of 0x80 or more isn't shifted into an int's sign bit.
std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | std::uint32_t{bytes[at + 3]} << 24;
}

// The second id is the first in lower case with blanks around it; both must open the same class.
// info() keeps the id exactly as it was passed in.
TEST(Vst3Open, either_case_and_white_space_open_the_same_class_and_connect_both_sides) {
  Probe* probe = fresh_probe("OrvaneSplit");
  ASSERT_NE(probe, nullptr);
  for (const std::string& id :
       {std::string(kSplitId), std::string(" 4f52564f55525301436f6d7000000001\t")}) {
    // The probe lives across loop passes, so counts are read before each open and compared as
    // differences.
    const int connects = probe->connects;
    const int messages = probe->messages;
    auto plugin = Vst3Plugin::open(info_for("OrvaneSplit", id));
    ASSERT_TRUE(plugin) << plugin.error().chain();
    EXPECT_TRUE((*plugin)->instance()->separate_controller);
    // Opening connects component and controller both ways, hence two connects.
    EXPECT_EQ(probe->connects, connects + 2);
    // The component said hello through a message the host made.
    EXPECT_EQ(probe->messages, messages + 1);
    EXPECT_EQ(probe->set_component_states > 0, true);
    // An event input makes a MIDI input whatever the scan said.
    EXPECT_TRUE((*plugin)->info().midi_input);
    EXPECT_EQ((*plugin)->info().plugin.id, id);
  }
}

// Each case gives the terminate and disconnect counts one open-and-close must cause. The split
// bundle connects its two objects, the loose one has two objects but no connection, and the single
// one is one object.
TEST(Vst3Open, tears_down_in_order_and_releases_every_object) {
  struct Case {
    std::string bundle;
    std::string id;
    int component_terminates, controller_terminates, disconnects;
  };
  const Case cases[] = {
      {"OrvaneSplit", kSplitId, 1, 1, 2},
      {"OrvaneLoose", "4F52564F55525302436F6D7000000001", 1, 1, 0},
      {"OrvaneSingle", kSingleId, 1, 0, 0},  // one object, terminated once
      // Registered under the other byte order of its id: the second try finds it.
      {"OrvaneBasic", "4F52564F55525304436F6D7000000001", 1, 1, 0},
  };
  for (const Case& c : cases) {
    Probe* probe = fresh_probe(c.bundle);
    ASSERT_NE(probe, nullptr);
    // A copy of the counters before opening; every check below is a difference from it.
    const Probe before = *probe;
    {
      auto plugin = Vst3Plugin::open(info_for(c.bundle, c.id));
      ASSERT_TRUE(plugin) << c.bundle << ": " << plugin.error().chain();
      EXPECT_NE(probe->handler, nullptr) << c.bundle;
      EXPECT_NE(probe->host_context, nullptr);
      // As many connections are made while open as must be undone at close.
      EXPECT_EQ(probe->connects - before.connects, c.disconnects) << c.bundle;
    }
    // The plug-in went out of scope with the block above, so teardown has run by here.
    EXPECT_EQ(probe->component_terminates - before.component_terminates, c.component_terminates)
        << c.bundle;
    EXPECT_EQ(probe->controller_terminates - before.controller_terminates, c.controller_terminates)
        << c.bundle;
    EXPECT_EQ(probe->disconnects - before.disconnects, c.disconnects) << c.bundle;
    // After teardown the handler is gone, nothing the plug-in made is still alive, and the module
    // was exited exactly once.
    EXPECT_EQ(probe->handler, nullptr) << c.bundle;
    EXPECT_EQ(probe->live_objects, 0) << c.bundle;
    EXPECT_EQ(probe->module_exits, before.module_exits + 1) << c.bundle;
  }
}

// Two open instances share one module pointer and one module entry. Once both are closed, a third
// open enters the module again, so the count reaches entries + 2.
TEST(Vst3Open, two_instances_share_one_module_entry) {
  Probe* probe = fresh_probe("OrvaneSplit");
  ASSERT_NE(probe, nullptr);
  const int entries = probe->module_entries;
  {
    auto first = Vst3Plugin::open(info_for("OrvaneSplit", kSplitId));
    auto second = Vst3Plugin::open(info_for("OrvaneSplit", kSplitId));
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)->instance()->module, (*second)->instance()->module);
    EXPECT_EQ(probe->module_entries, entries + 1);
  }
  auto third = Vst3Plugin::open(info_for("OrvaneSplit", kSplitId));
  ASSERT_TRUE(third);
  EXPECT_EQ(probe->module_entries, entries + 2);
}

TEST(Vst3Open, failures_say_what_went_wrong_and_leave_nothing_behind) {
  struct Case {
    std::string bundle;
    std::string id;
    std::string message;
  };
  // Covers text that is no class id, an id the factory can't create, a plug-in whose initialize
  // fails, and a path that isn't a bundle; each must produce exactly this error chain.
  const Case cases[] = {
      {"OrvaneSplit", "xyz", "bad VST3 class id \"xyz\""},
      {"OrvaneSplit", "00000000000000000000000000000001", "couldn't create the plug-in"},
      {"OrvaneFailing", "4F52564F55525305436F6D7000000001", "the plug-in failed to initialize"},
      {"NoSuchBundle", kSplitId, bundle_path("NoSuchBundle") + " isn't a bundle"},
  };
  for (const Case& c : cases) {
    auto plugin = Vst3Plugin::open(info_for(c.bundle, c.id));
    ASSERT_FALSE(plugin) << c.bundle;
    EXPECT_EQ(plugin.error().chain(), c.message);
  }
  // After the failed opens the failing bundle holds no live objects and has exited as often as it
  // was entered.
  Probe* failing = fresh_probe("OrvaneFailing");
  ASSERT_NE(failing, nullptr);
  EXPECT_EQ(failing->live_objects, 0);
  EXPECT_EQ(failing->module_exits, failing->module_entries);
}

TEST(Vst3Plugin, lists_parameters_with_units_flags_and_steps) {
  fresh_probe("OrvaneSplit");
  auto plugin = Vst3Plugin::open(info_for("OrvaneSplit", kSplitId));
  ASSERT_TRUE(plugin);
  const std::vector<ParamInfo> params = (*plugin)->params();
  // The five parameters come back in the plug-in's order.
  ASSERT_EQ(params.size(), 5u);
  struct Expected {
    std::uint32_t id;
    const char* name;
    const char* module;
    std::optional<std::uint32_t> steps;
    bool automatable, hidden, bypass;
    double default_value;
  };
  // module is the name of the parameter's unit. The root unit and an unknown unit both give "".
  // Steps are absent for continuous parameters, and the read-only meter is neither automatable nor
  // shown.
  const Expected expected[] = {
      {1, "Gain", "Main", std::nullopt, true, false, false, 0.5},
      {2, "Mode", "Extra", 3u, true, false, false, 0.0},
      {3, "Meter", "Main", std::nullopt, false, true, false, 0.0},  // read-only
      {4, "Bypass", "", 1u, true, false, true, 0.0},                // root unit
      {5, "Secret", "", std::nullopt, false, true, false, 0.25},    // unknown unit
  };
  for (std::size_t i = 0; i < 5; ++i) {
    const Expected& e = expected[i];
    EXPECT_EQ(params[i].id, e.id);
    EXPECT_EQ(params[i].name, e.name);
    EXPECT_EQ(params[i].module, e.module) << e.name;
    EXPECT_EQ(params[i].steps, e.steps) << e.name;
    EXPECT_EQ(params[i].automatable, e.automatable) << e.name;
    EXPECT_EQ(params[i].hidden, e.hidden) << e.name;
    EXPECT_EQ(params[i].bypass, e.bypass) << e.name;
    EXPECT_EQ(params[i].default_value, e.default_value) << e.name;
  }
}

TEST(Vst3Plugin, values_and_texts_go_through_the_controller) {
  fresh_probe("OrvaneSplit");
  auto opened = Vst3Plugin::open(info_for("OrvaneSplit", kSplitId));
  ASSERT_TRUE(opened);
  Vst3Plugin& plugin = **opened;
  // Values are normalized, so 1.7 is clamped to 1.0.
  plugin.set_value(1, 1.7);  // clamped
  EXPECT_EQ(plugin.value(1), 1.0);
  plugin.set_value(1, 0.25);
  EXPECT_EQ(plugin.value(1), 0.25);
  EXPECT_EQ(plugin.format_value(1, 0.25), "25%");
  // When the plug-in won't format a value, the value is written with three decimals: 0.25 becomes
  // "0.250".
  EXPECT_EQ(plugin.format_value(5, 0.25), "0.250");  // the plug-in refuses
  EXPECT_EQ(plugin.parse_value(1, "40"), 0.4);
  // The plug-in's parse result is clamped too; unparsable text gives no value at all.
  EXPECT_EQ(plugin.parse_value(1, "loud"), 1.0);  // the plug-in says 1.3
  EXPECT_EQ(plugin.parse_value(1, "nonsense"), std::nullopt);
  EXPECT_EQ(plugin.latency(), 44u);
}

// The chunk has a 16-byte header: "LVS3", a version, the component size and the controller size,
// each a little-endian u32. The component bytes follow, then the controller bytes. Here that is 16
// + 40 + 4 = 60 bytes, with the controller part starting at 56.
TEST(Vst3Plugin, state_chunks_round_trip_and_refuse_bad_input) {
  Probe* probe = fresh_probe("OrvaneSplit");
  auto opened = Vst3Plugin::open(info_for("OrvaneSplit", kSplitId));
  ASSERT_TRUE(opened);
  Vst3Plugin& plugin = **opened;
  const auto saved = plugin.save_state();
  ASSERT_TRUE(saved) << saved.error().chain();
  ASSERT_EQ(saved->size(), 16u + 40u + 4u);
  EXPECT_EQ(std::memcmp(saved->data(), "LVS3", 4), 0);
  EXPECT_EQ(u32_at(*saved, 4), 1u);
  EXPECT_EQ(u32_at(*saved, 8), 40u);
  EXPECT_EQ(u32_at(*saved, 12), 4u);
  EXPECT_EQ(std::memcmp(saved->data() + 56, "CTRL", 4), 0);

  const int controller_sets = probe->controller_set_states;
  ASSERT_TRUE(plugin.load_state(*saved));
  // Loading hands the controller its part exactly once.
  EXPECT_EQ(probe->controller_set_states, controller_sets + 1);

  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  // Each copy breaks one rule. The sizes in the header must match the length exactly, so one byte
  // too many or too few fails. The version must be 1, the magic must match, and 15 bytes can't
  // even hold a header.
  std::vector<std::uint8_t> longer = *saved;
  longer.push_back(0);
  std::vector<std::uint8_t> shorter(saved->begin(), saved->end() - 1);
  std::vector<std::uint8_t> version2 = *saved;
  version2[4] = 2;
  std::vector<std::uint8_t> magic = *saved;
  magic[0] = 'X';
  const Case cases[] = {
      {longer, "VST3 state chunk is truncated"},
      {shorter, "VST3 state chunk is truncated"},
      {version2, "unknown VST3 state version 2"},
      {magic, "not a VST3 state chunk"},
      {std::vector<std::uint8_t>(saved->begin(), saved->begin() + 15), "not a VST3 state chunk"},
  };
  for (const Case& c : cases) {
    const auto loaded = plugin.load_state(c.bytes);
    ASSERT_FALSE(loaded) << c.message;
    EXPECT_EQ(loaded.error().chain(), c.message);
  }
  // The plug-in refusing its own saved state is reported as its own error.
  probe->reject_state = true;
  const auto rejected = plugin.load_state(*saved);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().chain(), "the plug-in rejected its state");
}

// 700 MB written 64 KiB at a time: the stream takes no byte past what the link can
// carry, and the save fails there, whether the plug-in stops at the refused write or
// writes on and answers success.
TEST(Vst3Plugin, a_state_larger_than_the_link_carries_is_refused_at_the_limit) {
  for (const bool writes_on : {false, true}) {
    SCOPED_TRACE(writes_on ? "writes on" : "stops");
    Probe* probe = fresh_probe("OrvaneSplit");
    auto opened = Vst3Plugin::open(info_for("OrvaneSplit", kSplitId));
    ASSERT_TRUE(opened);
    // 700 << 20 is 734003200 bytes. The probe writes it in 64 KiB pieces, and in the second pass
    // it ignores refusals and carries on.
    probe->huge_state = std::uint64_t{700} << 20;
    probe->huge_state_ignores_refusals = writes_on;
    const auto saved = (*opened)->save_state();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().chain(), state_too_large().chain());
    // The stream accepts at most the limit less the 16 header bytes, and it stops within one 64
    // KiB write of that bound.
    EXPECT_LE(probe->huge_state_accepted, kMaxStateBytes - 16);
    EXPECT_GT(probe->huge_state_accepted, kMaxStateBytes - 16 - (1u << 16));
    // With the huge state off, a save works again on the same instance.
    probe->huge_state = 0;
    EXPECT_TRUE((*opened)->save_state());
  }
}

// A controller that fails to save gives a 56-byte chunk whose controller size is 0. Loading that
// chunk then doesn't call the controller's set state at all.
TEST(Vst3Plugin, a_controller_that_fails_to_save_leaves_its_part_empty) {
  Probe* probe = fresh_probe("OrvaneSplit");
  auto opened = Vst3Plugin::open(info_for("OrvaneSplit", kSplitId));
  ASSERT_TRUE(opened);
  probe->controller_state_fails = true;
  const auto saved = (*opened)->save_state();
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 16u + 40u);
  EXPECT_EQ(u32_at(*saved, 12), 0u);
  const int controller_sets = probe->controller_set_states;
  ASSERT_TRUE((*opened)->load_state(*saved));
  EXPECT_EQ(probe->controller_set_states, controller_sets);
}

TEST(Vst3Idle, turns_handler_callbacks_into_notices) {
  Probe* probe = fresh_probe("OrvaneSplit");
  auto opened = Vst3Plugin::open(info_for("OrvaneSplit", kSplitId));
  ASSERT_TRUE(opened);
  Vst3Plugin& plugin = **opened;
  RecordingWindowHost windows;
  IComponentHandler* handler = probe->handler;
  ASSERT_NE(handler, nullptr);
  // The controller value is 0.75 before the gesture. Begin and end notices carry that value, while
  // performEdit carries its own 0.5.
  plugin.set_value(1, 0.75);
  handler->beginEdit(1);
  handler->performEdit(1, 0.5);
  handler->endEdit(1);
  // The query adds a reference, which the release below gives back.
  auto* handler2 = static_cast<IComponentHandler2*>(nullptr);
  ASSERT_EQ(
      handler->queryInterface(IComponentHandler2::iid.bytes, reinterpret_cast<void**>(&handler2)),
      kResultOk);
  // Two dirty marks give one state_dirty notice.
  handler2->setDirty(true);
  handler2->setDirty(true);
  handler->restartComponent(kParamValuesChanged);
  handler->restartComponent(kParamTitlesChanged | kLatencyChanged);
  // The two restarts are one: the latency is read first.
  EXPECT_EQ(
      plugin.idle(windows),
      (std::vector<Notice>{Notice::param_changed(1, 0.75, true), Notice::param_changed(1, 0.5),
                           Notice::param_changed(1, 0.75, false), Notice::state_dirty(),
                           Notice::latency_changed(44), Notice::params_changed()}));
  // A reload after a dirty mark gives two state notices.
  handler2->setDirty(true);
  // The dirty mark and the reload each give a state_dirty, and the reload also gives
  // params_changed.
  handler->restartComponent(kReloadComponent);
  handler2->release();
  EXPECT_EQ(plugin.idle(windows), (std::vector<Notice>{Notice::state_dirty(), Notice::state_dirty(),
                                                       Notice::params_changed()}));

  // Values the processor reports reach the controller.
  ASSERT_TRUE((*opened)->instance()->shared->from_processor.set(2, 0.125));
  EXPECT_EQ(plugin.idle(windows), (std::vector<Notice>{Notice::param_changed(2, 0.125)}));
  EXPECT_EQ(plugin.value(2), 0.125);
  EXPECT_TRUE(plugin.idle(windows).empty());
}

TEST(Vst3Idle, takes_only_what_was_there_when_it_began) {
  Probe* probe = fresh_probe("OrvaneSplit");
  auto opened = Vst3Plugin::open(info_for("OrvaneSplit", kSplitId));
  ASSERT_TRUE(opened);
  RecordingWindowHost windows;
  // Every value the idle reads raises the next gesture: a drain until empty would
  // never end while the plug-in keeps calling.
  probe->echo_begin_edits = 1000;
  probe->handler->beginEdit(1);
  EXPECT_EQ((*opened)->idle(windows), (std::vector<Notice>{Notice::param_changed(1, 0.5, true)}));
  EXPECT_EQ((*opened)->idle(windows), (std::vector<Notice>{Notice::param_changed(1, 0.5, true)}));
  EXPECT_EQ(probe->echo_begin_edits, 998);
  // Ends the echo so the probe stops raising gestures.
  probe->echo_begin_edits = 0;
}

TEST(Vst3Idle, a_storm_from_a_plugin_thread_gives_one_notice_per_parameter_and_kind) {
  Probe* probe = fresh_probe("OrvaneSplit");
  auto opened = Vst3Plugin::open(info_for("OrvaneSplit", kSplitId));
  ASSERT_TRUE(opened);
  IComponentHandler* handler = probe->handler;
  Ref<IComponentHandler2> second = query<IComponentHandler2>(handler);
  ASSERT_TRUE(second);
  constexpr int kCalls = 20000;  // many times what any queue holds
  // The thread is joined before idle, so every call has landed. For odd i the call edits parameter
  // 2 and for even i parameter 1.
  std::thread([&] {
    for (int i = 1; i <= kCalls; ++i) {
      handler->performEdit(1 + i % 2, static_cast<double>(i) / kCalls);
      second->setDirty(true);
      handler->restartComponent(kLatencyChanged);
    }
  }).join();
  RecordingWindowHost windows;
  // Notices follow the order in which each parameter first appeared, with its last value. i = 1
  // touched parameter 2 first; its last value is at i = 19999, which is 19999/20000. Parameter 1
  // ends at i = 20000, which is 1.0.
  EXPECT_EQ((*opened)->idle(windows),
            (std::vector<Notice>{Notice::param_changed(2, (kCalls - 1.0) / kCalls),
                                 Notice::param_changed(1, 1.0), Notice::state_dirty(),
                                 Notice::latency_changed(44)}));
  EXPECT_TRUE((*opened)->idle(windows).empty());
}

TEST(Vst3Idle, the_controller_ends_on_the_newest_value_the_processor_reported) {
  fresh_probe("OrvaneSplit");
  auto opened = Vst3Plugin::open(info_for("OrvaneSplit", kSplitId));
  ASSERT_TRUE(opened);
  Shared& shared = *(*opened)->instance()->shared;
  // Parameter 2 goes through 5000 values and ends on 5000/5000 = 1.0. Idle reports only that last
  // value, and the controller holds it.
  for (int i = 1; i <= 5000; ++i) ASSERT_TRUE(shared.from_processor.set(2, i / 5000.0));
  ASSERT_TRUE(shared.from_processor.set(3, 0.5));
  RecordingWindowHost windows;
  EXPECT_EQ((*opened)->idle(windows),
            (std::vector<Notice>{Notice::param_changed(2, 1.0), Notice::param_changed(3, 0.5)}));
  EXPECT_EQ((*opened)->value(2), 1.0);
}

TEST(Vst3Idle, serves_the_run_loop_of_the_host_context_without_an_editor) {
  Probe* probe = fresh_probe("OrvaneSplit");
  const int run_loops = probe->context_run_loops;
  auto opened = Vst3Plugin::open(info_for("OrvaneSplit", kSplitId));
  ASSERT_TRUE(opened);
  // Opening asked the host context for its run loop once.
  EXPECT_EQ(probe->context_run_loops, run_loops + 1) << "the context answers IRunLoop";
  const int calls = probe->context_timer_calls;
  RecordingWindowHost windows;
  // Sleeping 5 ms makes the 1 ms timer due before idle runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  (void)(*opened)->idle(windows);
  EXPECT_GT(probe->context_timer_calls, calls) << "its 1 ms timer was due";
  HostApp* host = (*opened)->instance()->module->host();
  EXPECT_EQ(host->run_loop().registrations(), (std::pair<std::size_t, std::size_t>{0, 1}));
  // The plug-in is released first, and bury then finishes the main-thread releases.
  opened->reset();
  bury();
}

TEST(Vst3Processor, arranges_and_activates_the_buses_then_activates_the_plugin) {
  Probe* probe = fresh_probe("OrvaneSplit");
  probe->activated_count = 0;
  auto opened = Vst3Plugin::open(info_for("OrvaneSplit", kSplitId));
  ASSERT_TRUE(opened);
  Vst3Plugin& plugin = **opened;
  EXPECT_EQ(plugin.latency(), 44u);  // what Orvane heard at opening
  plugin.set_value(1, 0.9);          // before the processor exists
  plugin.set_value(2, 0.1);
  plugin.set_value(1, 0.8);  // only the latest counts

  auto processor = plugin.processor(48000.0, 256);
  EXPECT_EQ(probe->input_count, 2);
  EXPECT_EQ(probe->inputs[0], SpeakerArr::kStereo);
  EXPECT_EQ(probe->inputs[1], SpeakerArr::kStereo);  // the side chain
  EXPECT_EQ(probe->output_count, 1);
  EXPECT_EQ(probe->outputs[0], SpeakerArr::kStereo);
  // Each code is bus type << 8 | direction << 4 | index. For example, audio input 1 is kAudio << 8
  // | kInput << 4 | 1. The order checked is main input, side-chain input, main output, then the
  // event input.
  const std::vector<std::int32_t> activated(probe->activated,
                                            probe->activated + probe->activated_count);
  EXPECT_EQ(activated, (std::vector<std::int32_t>{
                           kAudio << 8 | kInput << 4 | 0, kAudio << 8 | kInput << 4 | 1,
                           kAudio << 8 | kOutput << 4 | 0, kEvent << 8 | kInput << 4 | 0}));
  EXPECT_EQ(probe->sample_rate, 48000.0);
  EXPECT_EQ(probe->max_frames, 256);
  EXPECT_EQ(probe->active, 1);
  EXPECT_TRUE(plugin.instance()->active.load());

  // The values set before wait for the processor's first block, latest per parameter.
  std::vector<std::pair<ParamID, ParamValue>> waiting;
  ParamID id = 0;
  ParamValue value = 0.0;
  while (plugin.instance()->shared->to_processor.take(id, value)) waiting.emplace_back(id, value);
  // Values are held per parameter in the order they were first set: parameter 1 keeps only its
  // latest 0.8, and parameter 2 keeps 0.1.
  EXPECT_EQ(waiting, (std::vector<std::pair<ParamID, ParamValue>>{{1, 0.8}, {2, 0.1}}));

  // The latency follows the sample rate: Orvane hears of it once.
  RecordingWindowHost windows;
  // The latency was 44 at opening and is 48 at 48 kHz, so one notice is sent. The second idle
  // finds no change to report.
  EXPECT_EQ(plugin.idle(windows), (std::vector<Notice>{Notice::latency_changed(48)}));
  EXPECT_TRUE(plugin.idle(windows).empty());

  // Only one processor can be taken from an instance.
  const auto again = plugin.processor(48000.0, 256);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().chain(), "the processor was already taken");

  // The processor's instance reference is released on the main thread by `bury`.
  if (processor) {
    processor->reset();
  }
  opened->reset();
  bury();
  EXPECT_EQ(probe->active, 0);
  EXPECT_EQ(probe->live_objects, 0);
}

TEST(Vst3Processor, a_latency_unchanged_by_the_setup_raises_no_notice) {
  fresh_probe("OrvaneSplit");
  auto opened = Vst3Plugin::open(info_for("OrvaneSplit", kSplitId));
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)->latency(), 44u);
  (void)(*opened)->processor(44100.0, 64);
  RecordingWindowHost windows;
  EXPECT_TRUE((*opened)->idle(windows).empty());
}

TEST(Vst3Processor, a_loaded_state_supersedes_values_set_before_it) {
  fresh_probe("OrvaneSplit");
  auto opened = Vst3Plugin::open(info_for("OrvaneSplit", kSplitId));
  ASSERT_TRUE(opened);
  const auto saved = (*opened)->save_state();
  ASSERT_TRUE(saved);
  (*opened)->set_value(1, 0.9);
  // Loading a state discards the value queued just before it, so the processor's queue is empty.
  ASSERT_TRUE((*opened)->load_state(*saved));
  (void)(*opened)->processor(44100.0, 64);
  ParamID id = 0;
  double value = 0.0;
  EXPECT_FALSE((*opened)->instance()->shared->to_processor.take(id, value));
}

TEST(Vst3Editor, embeds_the_view_resizes_it_and_services_its_run_loop) {
  Probe* probe = fresh_probe("OrvaneSplit");
  probe->editor_resizes = true;
  auto opened = Vst3Plugin::open(info_for("OrvaneSplit", kSplitId));
  ASSERT_TRUE(opened);
  Vst3Plugin& plugin = **opened;
  RecordingWindowHost windows;
  EXPECT_TRUE(plugin.has_editor());
  ASSERT_TRUE(plugin.open_editor(windows));
  // A second open while the editor is open creates no second window.
  ASSERT_TRUE(plugin.open_editor(windows));  // already open: nothing more
  ASSERT_EQ(windows.created.size(), 1u);
  EXPECT_EQ(windows.created[0].title, "OrvaneSplit");
  EXPECT_EQ(windows.created[0].width, 200u);
  EXPECT_EQ(windows.created[0].height, 100u);
  EXPECT_TRUE(windows.created[0].resizable);
  // The view was attached to the window the recording host created.
  EXPECT_EQ(probe->attached_parent, 0x1001u);
  EXPECT_TRUE(plugin.editor_open());

  // The view asked for 300 x 150 while attaching: the window first, then the view.
  const int on_size_before = probe->on_size_calls;
  int on_size_at_resize = -1;
  windows.on_resize = [&] { on_size_at_resize = probe->on_size_calls; };
  (void)plugin.idle(windows);
  ASSERT_EQ(windows.resized.size(), 1u);
  EXPECT_EQ(windows.resized[0], (std::array<std::uint32_t, 3>{1, 300, 150}));
  EXPECT_EQ(on_size_at_resize, on_size_before);
  EXPECT_EQ(probe->on_size_calls, on_size_before + 1);
  EXPECT_EQ(probe->last_on_size.right, 300);

  // Its timer and its descriptor are called from idle.
  ASSERT_GE(probe->write_fd, 0);
  // A byte on the view's descriptor makes it readable, so the next idle calls the view's fd
  // handler.
  ASSERT_EQ(::write(probe->write_fd, "x", 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  (void)plugin.idle(windows);
  EXPECT_EQ(probe->fd_calls >= 1, true);
  EXPECT_GE(probe->timer_calls, 1);

  // The user resized the window: the view's constraint has the last word.
  EXPECT_EQ(plugin.editor_resized(50, 20), (std::pair<std::uint32_t, std::uint32_t>{100, 50}));
  EXPECT_EQ(plugin.editor_resized(640, 480), (std::pair<std::uint32_t, std::uint32_t>{640, 480}));

  plugin.close_editor(windows);
  EXPECT_FALSE(plugin.editor_open());
  EXPECT_EQ(windows.closed, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(probe->attached_parent, 0u);
  // With no editor open, a resize has nothing to constrain.
  EXPECT_EQ(plugin.editor_resized(10, 10), std::nullopt);
  plugin.close_editor(windows);  // nothing open: nothing happens
  EXPECT_EQ(windows.closed.size(), 1u);
}

TEST(Vst3Editor, a_window_host_error_comes_back_and_releases_the_view) {
  Probe* probe = fresh_probe("OrvaneSplit");
  auto opened = Vst3Plugin::open(info_for("OrvaneSplit", kSplitId));
  ASSERT_TRUE(opened);
  RecordingWindowHost windows;
  windows.fail_create = true;
  const int live = probe->live_objects;
  // The window host fails, and its error comes back unchanged.
  const auto result = (*opened)->open_editor(windows);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "window system gone");
  // The view made for the editor is released again, so the live count is back where it was.
  EXPECT_EQ(probe->live_objects, live);
  EXPECT_FALSE((*opened)->editor_open());
}

// The bundles compiled against the official interface headers check our
// declarations: a mismatch shows up as failed queries or wrong values.
TEST(Vst3Official, official_header_plugins_open_list_parameters_and_keep_their_state) {
  // Each bundle is opened twice. The second instance loads the first one's state and must save the
  // same bytes back.
  for (const char* name : {"OrvaneGain", "OrvaneRecorder"}) {
    auto plugin = open_first(name);
    ASSERT_NE(plugin, nullptr) << name;
    const std::vector<ParamInfo> params = plugin->params();
    ASSERT_FALSE(params.empty()) << name;
    EXPECT_EQ(params[0].id, 1u) << name;
    EXPECT_FALSE(params[0].name.empty()) << name;
    plugin->set_value(1, 0.375);
    EXPECT_EQ(plugin->value(1), 0.375) << name;
    const auto saved = plugin->save_state();
    ASSERT_TRUE(saved) << name << ": " << saved.error().chain();
    auto second = open_first(name);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(second->load_state(*saved)) << name;
    const auto again = second->save_state();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *saved) << name;
  }
}

}  // namespace
}  // namespace orvane::vst3::testing
