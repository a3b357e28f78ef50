// The LV2 processor in this process, with the processing test plug-ins: the edges of a
// block, the output capacity, and the main thread changing values while blocks run.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "formats/lv2/instance.h"
#include "formats/open.h"

namespace orvane::lv2 {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

struct Opened {
  std::unique_ptr<Plugin> plugin;
  std::unique_ptr<Processor> processor;
};

Opened open_processing(const std::string& name, std::uint32_t max_frames = 64) {
  PluginInfo info;
  info.plugin.format = Format::Lv2;
  info.plugin.path = std::string(ORVANE_TEST_PLUGIN_DIR) + "/lv2/orvane-processing.lv2";
  info.plugin.id = "http://orvane.test/lv2/processing#" + name;
  auto plugin = orvane::open(info);
  EXPECT_TRUE(plugin) << plugin.error().chain();
  if (!plugin) return {};
  auto processor = (*plugin)->processor(48000.0, max_frames);
  EXPECT_TRUE(processor) << processor.error().chain();
  if (!processor) return {};
  return {std::move(*plugin), std::move(*processor)};
}

struct Block {
  explicit Block(std::uint32_t frames, std::uint32_t capacity = 16)
      : in_l(frames),
        in_r(frames),
        out_l(frames, 7.0f),
        out_r(frames, 7.0f),
        out_storage(capacity),
        out_events(out_storage.data(), capacity) {
    for (std::uint32_t i = 0; i < frames; ++i) {
      in_l[i] = static_cast<float>(i + 1) / 8.0f;
      in_r[i] = -static_cast<float>(i + 1) / 16.0f;
    }
    block.input_left = in_l;
    block.input_right = in_r;
    block.output_left = out_l;
    block.output_right = out_r;
    block.out_events = &out_events;
    block.frames = frames;
  }
  std::vector<float> in_l, in_r, out_l, out_r;
  std::vector<Event> out_storage;
  EventList out_events;
  ProcessBlock block;
};

TEST(Lv2Process, an_empty_block_is_silence_and_short_inputs_count_as_silence) {
  Opened gain = open_processing("gain");
  ASSERT_TRUE(gain.processor);
  Block b(64);
  b.block.frames = 0;
  gain.processor->process(b.block);
  EXPECT_EQ(b.out_l, std::vector<float>(64, 0.0f));
  EXPECT_EQ(b.out_r, std::vector<float>(64, 0.0f));

  // A main input shorter than the block is not read past its end.
  b.block.frames = 64;
  b.block.input_left = std::span<const float>(b.in_l).first(10);
  gain.processor->process(b.block);
  EXPECT_EQ(b.out_l, std::vector<float>(64, 0.0f));
  EXPECT_EQ(b.out_r, b.in_r);
}

TEST(Lv2Process, output_events_stop_at_the_blocks_capacity) {
  Opened through = open_processing("through");
  ASSERT_TRUE(through.processor);
  Block b(64, 2);
  const std::vector<Event> events = {Event::note_on(1, 0, 60, 1.0f), Event::note_on(2, 0, 61, 1.0f),
                                     Event::note_on(3, 0, 62, 1.0f)};
  b.block.events = events;
  through.processor->process(b.block);
  ASSERT_EQ(b.out_events.size(), 2u);
  EXPECT_EQ(b.out_events[0], Event::note_on(1, 0, 60, 1.0f));
  EXPECT_EQ(b.out_events[1], Event::note_on(2, 0, 61, 1.0f));
}

// Events cross by the rule every format shares: a note beyond 16 channels or 128 keys
// reaches the plug-in as nothing, never as the note its low bits make, and so does a
// key byte the plug-in writes with its eighth bit set.
TEST(Lv2Process, events_in_and_out_keep_to_the_shared_ranges) {
  Opened through = open_processing("through");
  ASSERT_TRUE(through.processor);
  Block b(64);
  const std::vector<Event> events = {
      Event::note_on(1, 0, 60, 0.5f),   Event::note_on(2, 0, 200, 1.0f),  // not key 72
      Event::note_off(3, 16, 60, 0.5f),                                   // not channel 0
      Event::midi(4, 0x93, 60, 0x80),    // a note on of velocity 0 still sounds
      Event::midi(5, 0xB0, 0xC7, 0x40),  // data bytes read as 7 bits
      Event::midi(6, 0xC2, 60, 0),       // answered with a note on of key byte 0xBC
      Event::note_on(500, 1, 61, 2.0f),  // time and velocity limited
  };
  b.block.events = events;
  through.processor->process(b.block);
  const std::vector<Event> expected = {
      Event::note_on(1, 0, 60, 64.0f / 127.0f), Event::note_on(4, 3, 60, 1.0f / 127.0f),
      Event::midi(5, 0xB0, 0x47, 0x40),         Event::midi(6, 0xC2, 60, 0),
      Event::note_on(63, 1, 61, 1.0f),
  };
  const std::span<const Event> out = b.out_events.events();
  EXPECT_EQ(std::vector<Event>(out.begin(), out.end()), expected);
}

TEST(Lv2Process, the_enabled_port_follows_the_instance_and_the_plugin_keeps_running) {
  Opened gain = open_processing("gain");
  ASSERT_TRUE(gain.processor);
  auto* lv2 = dynamic_cast<Lv2Plugin*>(gain.plugin.get());
  ASSERT_NE(lv2, nullptr);
  const Instance& instance = *lv2->instance();
  ASSERT_EQ(instance.enabled_port, 5);
  gain.plugin->set_value(4, 0.5);  // gain 2
  Block b(64);
  gain.processor->process(b.block);
  EXPECT_EQ(b.out_l[3], b.in_l[3] * 2.0f);
  instance.controls[5].store(0.0f);
  gain.processor->process(b.block);
  EXPECT_EQ(b.out_l, b.in_l) << "disabled: the plug-in passes its input";

  // The enabled port is the bypass parameter, the other way round.
  EXPECT_EQ(gain.plugin->value(5), 1.0) << "enabled 0 is bypassed";
  gain.plugin->set_value(5, 0.0);
  EXPECT_EQ(instance.controls[5].load(), 1.0f);
  gain.processor->process(b.block);
  EXPECT_EQ(b.out_l[3], b.in_l[3] * 2.0f);
  // Automated, it lands on its frame.
  const std::vector<Event> bypass_at_32 = {Event::param_value(32, 5, 1.0)};
  b.block.events = bypass_at_32;
  gain.processor->process(b.block);
  EXPECT_EQ(b.out_l[31], b.in_l[31] * 2.0f);
  EXPECT_EQ(b.out_l[32], b.in_l[32]);
  EXPECT_EQ(instance.controls[5].load(), 0.0f);
  EXPECT_EQ(gain.plugin->value(5), 1.0);
}

// A Debian plug-in's enabled port: its bypass parameter turns the filter's gain off,
// and a state carries it into another instance.
TEST(Lv2Process, a_debian_plugins_enabled_port_is_its_bypass) {
  if (kSanitized) GTEST_SKIP() << "third-party code under the sanitizers";
  PluginInfo info;
  info.plugin.format = Format::Lv2;
  info.plugin.path = "/usr/lib/lv2/fil4.lv2";
  info.plugin.id = "http://gareus.org/oss/lv2/fil4#stereo";
  if (!std::filesystem::is_directory(info.plugin.path)) GTEST_SKIP() << "x42-plugins missing";
  auto plugin = orvane::open(info);
  ASSERT_TRUE(plugin) << plugin.error().chain();
  std::vector<std::uint32_t> bypasses;
  for (const ParamInfo& p : (*plugin)->params()) {
    if (p.bypass) bypasses.push_back(p.id);
  }
  ASSERT_EQ(bypasses, std::vector<std::uint32_t>{2}) << "the port \"enable\"";
  EXPECT_EQ((*plugin)->value(2), 0.0);
  (*plugin)->set_value(3, 1.0);  // gain +18 dB
  auto processor = (*plugin)->processor(48000.0, 64);
  ASSERT_TRUE(processor) << processor.error().chain();
  Block b(64);
  const auto settle = [&] {
    for (int i = 0; i < 200; ++i) (*processor)->process(b.block);
  };
  settle();
  EXPECT_GT(b.out_l[40], b.in_l[40] * 4.0f) << "louder by its gain, shaped by its filters";
  (*plugin)->set_value(2, 1.0);
  settle();
  for (std::size_t i = 0; i < b.in_l.size(); ++i) {
    EXPECT_NEAR(b.out_l[i], b.in_l[i], 1e-4f) << i;
    EXPECT_NEAR(b.out_r[i], b.in_r[i], 1e-4f) << i;
  }

  const auto saved = (*plugin)->save_state();
  ASSERT_TRUE(saved) << saved.error().chain();
  auto second = orvane::open(info);
  ASSERT_TRUE(second);
  ASSERT_TRUE((*second)->load_state(*saved));
  EXPECT_EQ((*second)->value(2), 1.0);
  EXPECT_EQ((*second)->save_state().value(), *saved);
}

// The main thread sets values and idles while another thread runs blocks (for the
// thread sanitizer); the last value set is the one the blocks end with.
TEST(Lv2Process, values_set_while_blocks_run_reach_the_audio_thread) {
  Opened gain = open_processing("gain");
  ASSERT_TRUE(gain.processor);
  struct NoWindows final : WindowHost {
    Result<NativeWindow> create(std::string_view, std::uint32_t, std::uint32_t, bool) override {
      return fail(std::string(kNoX11Windows));
    }
    void resize(std::uint32_t, std::uint32_t, std::uint32_t) override {}
    void close(std::uint32_t) override {}
  } windows;
  Block b(64);
  std::atomic<bool> stop{false};
  std::atomic<int> blocks{0};
  std::thread audio([&] {
    while (!stop.load()) {
      gain.processor->process(b.block);
      blocks.fetch_add(1);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    gain.plugin->set_value(4, (i % 8) / 8.0);
    (void)gain.plugin->idle(windows);
  }
  gain.plugin->set_value(4, 0.25);  // gain 1
  const int seen = blocks.load();
  while (blocks.load() < seen + 2) std::this_thread::yield();
  stop.store(true);
  audio.join();
  EXPECT_EQ(b.out_l, b.in_l);
  EXPECT_EQ(gain.plugin->value(4), 0.25);
}

}  // namespace
}  // namespace orvane::lv2
