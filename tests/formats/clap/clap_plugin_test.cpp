// The CLAP adapter behind the `Plugin` interface, with the test plug-ins in process.
#include <gtest/gtest.h>

#include <thread>

#include "formats/clap/clap.h"
#include "formats/clap/instance.h"
#include "formats/clap/tests_support.h"
#include "formats/open.h"

namespace orvane::clap {
namespace {

using testing::FakeWindowHost;
using testing::FullProbes;
using testing::plugin_path;

// Builds a CLAP descriptor for one of the test libraries that plugin_path resolves.
PluginInfo descriptor(const std::string& library, const std::string& id,
                      const std::string& name = "Full Test") {
  PluginInfo info;
  info.plugin.format = Format::Clap;
  info.plugin.path = plugin_path(library);
  info.plugin.id = id;
  info.plugin.name = name;
  return info;
}

// Opens through the generic orvane::open entry. On failure it records the error chain as a test
// failure and returns null, so callers can ASSERT on the result.
std::unique_ptr<Plugin> open_ok(const PluginInfo& info) {
  auto plugin = orvane::open(info);
  EXPECT_TRUE(plugin) << plugin.error().chain();
  return plugin ? std::move(*plugin) : nullptr;
}

// A stereo block over owned buffers.
struct Block {
  explicit Block(std::uint32_t frames, float input = 0.5f)
      : in_l(frames, input),
        in_r(frames, input),
        out_l(frames, 9.0f),
        out_r(frames, 9.0f),
        out_events(out_storage.data(), static_cast<std::uint32_t>(out_storage.size())) {
    block.input_left = in_l;
    block.input_right = in_r;
    block.output_left = out_l;
    block.output_right = out_r;
    block.out_events = &out_events;
    block.frames = frames;
  }
  std::vector<float> in_l, in_r, out_l, out_r;
  std::array<Event, 16> out_storage{};
  EventList out_events;
  ProcessBlock block;
};

class ClapFull : public ::testing::Test {
 protected:
  void SetUp() override {
    plugin = open_ok(descriptor("full", "org.orvane.test.full"));
    ASSERT_TRUE(plugin);
    // FullProbes is taken after the library is loaded, and a null act means the probes weren't
    // found in it.
    probes = FullProbes();
    ASSERT_NE(probes.act, nullptr);
  }
  // The cast relies on orvane::open returning a ClapPlugin for Format::Clap descriptors.
  Instance& instance() { return *static_cast<ClapPlugin&>(*plugin).instance(); }

  std::unique_ptr<Plugin> plugin;
  FullProbes probes;
  FakeWindowHost windows;
};

TEST_F(ClapFull, lists_parameters_in_the_plugins_order_with_normalized_defaults) {
  const auto params = plugin->params();
  ASSERT_EQ(params.size(), 5u);
  struct Expected {
    std::uint32_t id;
    const char* name;
    const char* module;
    double def;
    std::optional<std::uint32_t> steps;
    bool automatable, hidden, bypass;
  };
  // Defaults are normalized. Mode's plain default 3 in its stepped 0..10 range gives 0.3, Bypass
  // has a single step, and Meter is not automatable.
  const Expected expected[] = {
      {10, "Gain", "Main/Out", 0.5, std::nullopt, true, false, false},
      {3, "Mode", "", 0.3, 10, true, false, false},
      {7, "Secret", "", 0.25, std::nullopt, true, true, false},
      {1, "Bypass", "", 0.0, 1, true, true, true},
      {20, "Meter", "", 0.0, std::nullopt, false, false, false},
  };
  for (std::size_t i = 0; i < params.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(params[i].id, expected[i].id);
    EXPECT_EQ(params[i].name, expected[i].name);
    EXPECT_EQ(params[i].module, expected[i].module);
    EXPECT_DOUBLE_EQ(params[i].default_value, expected[i].def);
    EXPECT_EQ(params[i].steps, expected[i].steps);
    EXPECT_EQ(params[i].automatable, expected[i].automatable);
    EXPECT_EQ(params[i].hidden, expected[i].hidden);
    EXPECT_EQ(params[i].bypass, expected[i].bypass);
  }
  std::vector<clap_id> table;
  // The adapter keeps a second table sorted by id, while params() keeps the plug-in's own order.
  for (const Range& r : instance().ranges) table.push_back(r.id);
  EXPECT_EQ(table, (std::vector<clap_id>{1, 3, 7, 10, 20})) << "the range table is sorted by id";
}

TEST_F(ClapFull, values_go_through_the_plain_ranges) {
  EXPECT_DOUBLE_EQ(plugin->value(10), 0.5);
  // Normalized 0.26 over 0..10 is 2.6, which the stepped range rounds to 3.0. Reading it back
  // gives 3/10 = 0.3.
  plugin->set_value(3, 0.26);  // stepped 0..10: the plug-in gets 3.0
  EXPECT_DOUBLE_EQ(probes.value(3), 3.0);
  EXPECT_DOUBLE_EQ(plugin->value(3), 0.3);
  // Out-of-range values are clamped: 1.7 becomes the top of Gain's 0..2 plain range, and -0.2
  // becomes its bottom.
  plugin->set_value(10, 1.7);
  EXPECT_DOUBLE_EQ(probes.value(10), 2.0);
  plugin->set_value(10, -0.2);
  EXPECT_DOUBLE_EQ(probes.value(10), 0.0);
  // Meter maps 0.5 to a plain -30 through its own range.
  plugin->set_value(20, 0.5);
  EXPECT_DOUBLE_EQ(probes.value(20), -30.0);

  EXPECT_EQ(plugin->format_value(10, 0.25), "x0.500");
  // Mode's value_to_text fails, so the adapter falls back to the plain value with two decimals.
  EXPECT_EQ(plugin->format_value(3, 0.26), "3.00") << "value_to_text fails: two decimals";
  EXPECT_EQ(plugin->parse_value(10, "x1.5"), 0.75);
  EXPECT_EQ(plugin->parse_value(10, "1.5"), std::nullopt);
  // A string with an embedded nul can't be passed as C text, so it is refused before the plug-in
  // sees it.
  EXPECT_EQ(plugin->parse_value(10, std::string_view("x1\0", 3)), std::nullopt);
  EXPECT_EQ(plugin->parse_value(3, "3"), std::nullopt) << "no text_to_value for it";
}

// The test plug-in aborts the process when asked about an id it does not have, so
// passing here proves the adapter answered these without calling it.
TEST_F(ClapFull, unknown_ids_are_answered_without_asking_the_plugin) {
  EXPECT_EQ(plugin->value(99), 0.0);
  plugin->set_value(99, 0.5);
  // A flush count of zero shows the set for an unknown id never reached the plug-in.
  EXPECT_EQ(probes.count("flush"), 0);
  EXPECT_EQ(plugin->format_value(99, 0.5), "0.00");
  EXPECT_EQ(plugin->parse_value(99, "x1"), std::nullopt);
}

TEST_F(ClapFull, state_round_trips_through_the_streams) {
  plugin->set_value(10, 0.25);
  const auto saved = plugin->save_state();
  ASSERT_TRUE(saved) << saved.error().chain();
  // This is four header bytes plus eight for each of the five parameters.
  EXPECT_EQ(saved->size(), 4u + 8u * 5u);
  plugin->set_value(10, 1.0);
  ASSERT_TRUE(plugin->load_state(*saved));
  // The state saved with Gain at normalized 0.25 restores plain 0.5, overriding the 1.0 set after
  // saving.
  EXPECT_DOUBLE_EQ(probes.value(10), 0.5);

  const std::vector<std::uint8_t> junk = {'N', 'O', 'P', 'E'};
  const auto refused = plugin->load_state(junk);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "the plug-in couldn't load the state");
  // An empty state is refused as well.
  EXPECT_FALSE(plugin->load_state({}));
}

TEST_F(ClapFull, idle_turns_host_requests_into_notices_once) {
  probes.act("dirty");
  // The second idle must be empty, because each host request becomes exactly one notice and is
  // then cleared.
  EXPECT_EQ(plugin->idle(windows), std::vector<Notice>{Notice::state_dirty()});
  EXPECT_TRUE(plugin->idle(windows).empty());

  probes.act("rescan");
  EXPECT_EQ(plugin->idle(windows), std::vector<Notice>{Notice::params_changed()});

  // Latency is only read while active; inactive it stays 0.
  probes.act("latency=64");
  EXPECT_TRUE(plugin->idle(windows).empty());
  EXPECT_EQ(plugin->latency(), 0u);

  // A flush while inactive: the plug-in's gesture and value become notices.
  probes.act("emit");
  // With no processor active, the plug-in's output events arrive through a flush. They surface as
  // begin-gesture, value and end-gesture notices, in that order.
  probes.act("flush");
  EXPECT_EQ(plugin->idle(windows), (std::vector<Notice>{Notice::param_changed(10, 0.75, true),
                                                        Notice::param_changed(10, 0.75),
                                                        Notice::param_changed(10, 0.75, false)}));

  probes.act("callback");
  // A callback request produces no notice. Instead, idle calls the plug-in's on_main_thread once.
  EXPECT_TRUE(plugin->idle(windows).empty());
  EXPECT_EQ(probes.count("on_main_thread"), 1);
  EXPECT_EQ(probes.count("main_thread_answers"), 1);
}

TEST_F(ClapFull, idle_services_timers_and_descriptors) {
  // The short sleep lets the timer the plug-in registered come due before idle runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  (void)plugin->idle(windows);
  EXPECT_EQ(probes.count("on_timer"), 1);
  EXPECT_EQ(probes.count("on_fd:1"), 0) << "nothing to read yet";
  probes.act("fd-write");
  (void)plugin->idle(windows);
  EXPECT_EQ(probes.count("on_fd:1"), 1);
  (void)plugin->idle(windows);
  // A third idle finds the pipe empty because the plug-in read it, so on_fd is not called again.
  EXPECT_EQ(probes.count("on_fd:1"), 1) << "the plug-in drained its pipe";
}

TEST_F(ClapFull, processor_activates_once_and_changes_reach_the_audio_side) {
  // Creating the processor activates the plug-in at 48 kHz with 256 frames. Its latency of 128 is
  // then read and announced once as a notice.
  auto processor = plugin->processor(48000.0, 256);
  ASSERT_TRUE(processor) << processor.error().chain();
  EXPECT_EQ(instance().activation.load(), kActive);
  EXPECT_EQ(probes.count("activate"), 1);
  EXPECT_EQ(plugin->latency(), 128u);
  EXPECT_EQ(plugin->idle(windows), std::vector<Notice>{Notice::latency_changed(128)});
  // An instance has only one processor, so a second request is an error rather than a second
  // activation.
  const auto again = plugin->processor(48000.0, 256);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().chain(), "the processor was already taken");

  // While active a change is queued; its value is reported until acknowledged.
  plugin->set_value(10, 0.25);
  // While the plug-in is active, set_value only queues the change. The plug-in keeps 1.0 until the
  // next block delivers it, but value() already reports the queued 0.25.
  EXPECT_DOUBLE_EQ(probes.value(10), 1.0) << "not delivered before the next block";
  EXPECT_DOUBLE_EQ(plugin->value(10), 0.25);
  Block block(64);
  (*processor)->process(block.block);
  EXPECT_DOUBLE_EQ(probes.value(10), 0.5);
  // With Gain at plain 0.5, the 0.5 inputs come out as 0.25.
  EXPECT_FLOAT_EQ(block.out_l[0], 0.25f);
  EXPECT_FLOAT_EQ(block.out_r[63], 0.25f);
  // The audio side counts the change as acknowledged. After the next idle, value() still reads
  // 0.25, now as the plug-in's own value.
  EXPECT_EQ(instance().acknowledged.load(), 1u);
  (void)plugin->idle(windows);
  EXPECT_DOUBLE_EQ(plugin->value(10), 0.25);

  // Changes the plug-in reports while processing come back as notices and events.
  probes.act("emit");
  Block second(64);
  (*processor)->process(second.block);
  ASSERT_EQ(second.out_events.size(), 1u);
  // The plug-in's output during process is copied into the block's out_events at time 0. It is
  // also queued for idle as gesture and value notices.
  EXPECT_EQ(second.out_events[0], Event::param_value(0, 10, 0.75));
  EXPECT_EQ(plugin->idle(windows), (std::vector<Notice>{Notice::param_changed(10, 0.75, true),
                                                        Notice::param_changed(10, 0.75),
                                                        Notice::param_changed(10, 0.75, false)}));

  // Destroyed on the main thread, the processor deactivates the plug-in.
  processor->reset();
  EXPECT_EQ(instance().activation.load(), kInactive);
  EXPECT_EQ(probes.count("deactivate"), 1);
}

TEST_F(ClapFull, a_full_queue_drops_the_change_and_keeps_the_old_value) {
  auto processor = plugin->processor(48000.0, 64);
  ASSERT_TRUE(processor);
  // Fills the main-to-audio queue exactly, since no block is processed to drain it.
  for (std::size_t i = 0; i < kParamQueueCapacity; ++i) plugin->set_value(7, 0.5);
  plugin->set_value(7, 0.9);
  // The extra change is dropped, and value() keeps reporting the last queued 0.5, not 0.9.
  EXPECT_DOUBLE_EQ(plugin->value(7), 0.5);
}

TEST_F(ClapFull, restart_deactivates_and_reactivates_through_the_processor) {
  auto processor = plugin->processor(44100.0, 128);
  ASSERT_TRUE(processor);
  (void)plugin->idle(windows);
  // The new latency is only read when the plug-in is activated again.
  probes.act("latency=32");  // picked up at the re-activation
  probes.act("restart");
  (void)plugin->idle(windows);
  // Idle records the restart request but doesn't deactivate while a processor exists, so further
  // idles leave the state unchanged.
  EXPECT_EQ(instance().activation.load(), kRestartRequested);
  (void)plugin->idle(windows);
  EXPECT_EQ(instance().activation.load(), kRestartRequested) << "waits for the processor";

  Block block(128);
  (*processor)->process(block.block);
  // The next block sees the request, outputs silence instead of processing and marks the instance
  // as stopped.
  EXPECT_EQ(instance().activation.load(), kStoppedForRestart);
  EXPECT_EQ(block.out_l, std::vector<float>(128, 0.0f));

  // Idle then deactivates and reactivates on the main thread, reads the latency of 32 and reports
  // it, leaving the instance active again.
  EXPECT_EQ(plugin->idle(windows), std::vector<Notice>{Notice::latency_changed(32)});
  EXPECT_EQ(instance().activation.load(), kActive);
  EXPECT_EQ(probes.count("deactivate"), 1);
  EXPECT_EQ(probes.count("activate"), 2);
  Block after(128);
  (*processor)->process(after.block);
  EXPECT_FLOAT_EQ(after.out_l[0], 0.5f) << "the same instance processes again";
}

TEST_F(ClapFull, a_restart_without_a_processor_is_dropped) {
  // With no processor there is nothing to restart, so the request is discarded and the plug-in is
  // never activated.
  probes.act("restart");
  (void)plugin->idle(windows);
  EXPECT_EQ(instance().activation.load(), kInactive);
  EXPECT_EQ(probes.count("activate"), 0);
}

TEST_F(ClapFull, a_processor_outliving_its_thread_leaves_deactivation_to_idle) {
  auto processor = plugin->processor(48000.0, 64);
  ASSERT_TRUE(processor);
  // Destroying the processor on a thread other than the main one doesn't deactivate, so the
  // instance stays active until the next idle does it.
  std::thread([&] { processor->reset(); }).join();
  EXPECT_EQ(instance().activation.load(), kActive);
  EXPECT_EQ(probes.count("deactivate"), 0);
  (void)plugin->idle(windows);
  EXPECT_EQ(instance().activation.load(), kInactive);
  EXPECT_EQ(probes.count("deactivate"), 1);
}

TEST(ClapProcessor, zero_frames_zero_the_outputs_and_call_nothing) {
  auto plugin = open_ok(descriptor("full", "org.orvane.test.full"));
  auto processor = plugin->processor(48000.0, 64);
  ASSERT_TRUE(processor);
  Block block(64);
  // With frames set to 0 while the buffers hold 64 samples, the whole buffers are zeroed and the
  // plug-in's process is not called.
  block.block.frames = 0;
  (*processor)->process(block.block);
  EXPECT_EQ(block.out_l, std::vector<float>(64, 0.0f));
  EXPECT_EQ(block.out_r, std::vector<float>(64, 0.0f));
  EXPECT_EQ(FullProbes().count("processed"), 0);
}

TEST(ClapOpen, failures_give_their_messages) {
  struct Case {
    PluginInfo info;
    std::string message;
  };
  const std::vector<Case> cases = {
      {descriptor("full", "org.orvane.test.none"), "the factory didn't create the plug-in"},
      {descriptor("full", "org.orvane.test.init-fails"), "the plug-in failed to initialize"},
      {descriptor("full", std::string("org.orvane\0x", 12)),
       "nul byte found in provided data at position: 10"},
      {descriptor("no_create", "org.orvane.test.any"), "no create_plugin"},
      {descriptor("version0", "org.orvane.test.any"),
       "unsupported CLAP version clap_version { major: 0, minor: 9, revision: 0 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto plugin = orvane::open(c.info);
    ASSERT_FALSE(plugin);
    EXPECT_EQ(plugin.error().chain(), c.message);
    // Each failed open must also leave the library unloaded.
    EXPECT_FALSE(testing::is_loaded(c.info.plugin.path));
  }
}

TEST(ClapOpen, a_plugin_without_get_extension_has_nothing_but_opens) {
  auto plugin = open_ok(descriptor("noext", "org.orvane.test.noext", "No Extensions"));
  ASSERT_TRUE(plugin);
  FakeWindowHost windows;
  // Without get_extension, each query falls back to an empty or zero answer, and state and editor
  // calls fail with fixed messages.
  EXPECT_TRUE(plugin->params().empty());
  EXPECT_EQ(plugin->value(0), 0.0);
  EXPECT_EQ(plugin->latency(), 0u);
  EXPECT_EQ(plugin->save_state().error().chain(), "the plug-in has no state");
  EXPECT_EQ(plugin->load_state({}).error().chain(), "the plug-in has no state");
  EXPECT_FALSE(plugin->has_editor());
  EXPECT_FALSE(plugin->editor_available(windows));
  EXPECT_EQ(plugin->open_editor(windows).error().chain(),
            "the plug-in has no editor for this platform");
  EXPECT_EQ(plugin->editor_resized(10, 10), std::nullopt);
  EXPECT_EQ(plugin->info().plugin.id, "org.orvane.test.noext");
  auto processor = plugin->processor(48000.0, 32);
  ASSERT_TRUE(processor);
  Block block(32);
  (*processor)->process(block.block);
  // With no audio ports the processor still runs and writes zeros over the 9.0 fill.
  EXPECT_EQ(block.out_l, std::vector<float>(32, 0.0f)) << "no output port: silence";
}

TEST(ClapOpen, callbacks_from_the_plugins_own_thread_are_recorded_safely) {
  auto plugin = open_ok(descriptor("full", "org.orvane.test.threaded", "Threaded Test"));
  ASSERT_TRUE(plugin);
  FullProbes probes;
  FakeWindowHost windows;
  std::vector<Notice> seen;
  const auto has = [&](const Notice& n) {
    return std::find(seen.begin(), seen.end(), n) != seen.end();
  };
  // Idle the way the main loop does while the plug-in's thread is busy calling.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls the way the main loop would, for up to 5 seconds, until both requests made from the
  // worker thread have been seen.
  while (!(has(Notice::state_dirty()) && has(Notice::params_changed())) &&
         std::chrono::steady_clock::now() < deadline) {
    for (const Notice& n : plugin->idle(windows)) seen.push_back(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The worker thread must never be taken for the main thread, and each on_main_thread call is
  // matched by a main-thread answer.
  EXPECT_EQ(probes.count("worker_saw_main_thread"), 0);
  EXPECT_GE(probes.count("on_main_thread"), 1);
  EXPECT_EQ(probes.count("on_main_thread"), probes.count("main_thread_answers"));
  // Destroying the plug-in joins its worker thread and unloads the library, after which FullProbes
  // can no longer find it.
  plugin.reset();  // joins the plug-in's thread
  EXPECT_EQ(FullProbes().count, nullptr) << "the library was unloaded";
  EXPECT_TRUE(has(Notice::state_dirty()));
  EXPECT_TRUE(has(Notice::params_changed()));
}

}  // namespace
}  // namespace orvane::clap
