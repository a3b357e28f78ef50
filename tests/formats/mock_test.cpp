// The built-in mock plug-ins through the Plugin and Processor interfaces.
#include "formats/mock/mock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <numbers>

#include "formats/open.h"

namespace orvane {
namespace {

// A WindowHost that records each created window and each closed id. Ids count from 1, and creation
// fails with kNoX11Windows while `refuse` is set.
class RecordingWindows final : public WindowHost {
 public:
  Result<NativeWindow> create(std::string_view title, std::uint32_t width, std::uint32_t height,
                              bool resizable) override {
    if (refuse) return fail(std::string(kNoX11Windows));
    created.push_back({std::string(title), width, height, resizable});
    return NativeWindow{next_id++, {ParentHandle::Kind::X11, 0x1234}};
  }
  void resize(std::uint32_t, std::uint32_t, std::uint32_t) override {}
  void close(std::uint32_t id) override { closed.push_back(id); }

  struct Created {
    std::string title;
    std::uint32_t width, height;
    bool resizable;
  };
  std::vector<Created> created;
  std::vector<std::uint32_t> closed;
  std::uint32_t next_id = 1;
  bool refuse = false;
};

// The path "orvane-mock" picks the mock plug-in whatever `format` says. On failure this reports
// the error and returns null, so callers must check the result before use.
std::unique_ptr<Plugin> open_mock(std::string_view id, Format format = Format::Clap) {
  PluginInfo info;
  info.plugin.format = format;
  info.plugin.path = "orvane-mock";
  info.plugin.id = std::string(id);
  auto plugin = open(info);
  EXPECT_TRUE(plugin) << (plugin ? "" : plugin.error().chain());
  return plugin ? std::move(*plugin) : nullptr;
}

// Runs one block through a processor with storage owned by the test.
struct Block {
  // Inputs and outputs start at zero.
  explicit Block(std::uint32_t frames, std::uint32_t event_capacity = 16)
      : in_l(frames),
        in_r(frames),
        out_l(frames),
        out_r(frames),
        out_storage(event_capacity),
        out_events(out_storage.data(), event_capacity) {
    block.frames = frames;
    block.input_left = in_l;
    block.input_right = in_r;
    block.output_left = out_l;
    block.output_right = out_r;
    block.out_events = &out_events;
  }
  // `held` keeps the events alive, since block.events only views them. Output events are cleared
  // first, so each run's output stands alone.
  void run(Processor& p, std::vector<Event> events = {}) {
    held = std::move(events);
    block.events = held;
    out_events.clear();
    p.process(block);
  }
  std::vector<float> in_l, in_r, out_l, out_r;
  std::vector<Event> out_storage, held;
  EventList out_events;
  ProcessBlock block;
};

TEST(MockOpen, DispatchesByPathWhateverTheFormat) {
  auto sine = open_mock("orvane.mock.sine", Format::Vst2);
  ASSERT_TRUE(sine);
  // infos()[1] is the sine's descriptor.
  EXPECT_EQ(sine->info(), infos()[1]);

  PluginInfo saw;
  saw.plugin.path = "orvane-mock";
  saw.plugin.id = "orvane.mock.saw";
  // The id is unknown, so open fails with the message below.
  auto missing = open(saw);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), "no mock plug-in orvane.mock.saw");

  // The plug-in keeps the built-in descriptor, not the altered one it was sent.
  PluginInfo renamed = infos()[0];
  renamed.plugin.name = "Renamed";
  auto gain = open(renamed);
  ASSERT_TRUE(gain);
  EXPECT_EQ((*gain)->info().plugin.name, "Mock Gain");
}

TEST(MockPlugin, ParameterListsValuesAndClamping) {
  auto gain = open_mock("orvane.mock.gain");
  auto sine = open_mock("orvane.mock.sine");
  const auto gain_params = gain->params();
  ASSERT_EQ(gain_params.size(), 6u);
  // The ids are not in numeric order. 98 is hidden and not automatable; setting it ends the
  // process at the next block (see the crash test), and setting 96 delays the first block.
  const std::uint32_t ids[] = {0, 1, 98, 99, 96, 97};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(gain_params[i].id, ids[i]);
  EXPECT_EQ(gain_params[0].steps, std::nullopt);
  EXPECT_EQ(gain_params[1].steps, 1u);
  EXPECT_TRUE(gain_params[2].hidden);
  EXPECT_FALSE(gain_params[2].automatable);
  ASSERT_EQ(sine->params().size(), 1u);
  EXPECT_EQ(sine->params()[0].name, "Level");

  // Values clamp to [0, 1]: 1.7 reads back 1.0 and -0.2 reads back 0.0. An unknown id reads 0 and
  // setting it is ignored.
  EXPECT_EQ(gain->value(0), 0.5);
  gain->set_value(0, 1.7);
  EXPECT_EQ(gain->value(0), 1.0);
  gain->set_value(0, -0.2);
  EXPECT_EQ(gain->value(0), 0.0);
  EXPECT_EQ(gain->value(5), 0.0);
  gain->set_value(5, 1.0);  // unknown ids are ignored
  EXPECT_EQ(sine->value(98), 0.0);
}

TEST(MockPlugin, FormatsAndParsesValueTexts) {
  auto gain = open_mock("orvane.mock.gain");
  // Parameter 0 shows twice its value with two decimals: 0.25 gives "0.50x".
  EXPECT_EQ(gain->format_value(0, 0.25), "0.50x");
  EXPECT_EQ(gain->format_value(0, 0.5), "1.00x");
  EXPECT_EQ(gain->format_value(0, 1.0), "2.00x");
  // Parameter 1 shows "On" from 0.5 up: 0.5 is On and 0.49 is Off.
  EXPECT_EQ(gain->format_value(1, 0.5), "On");
  EXPECT_EQ(gain->format_value(1, 0.49), "Off");
  struct Case {
    std::uint32_t id;
    const char* text;
    std::optional<double> value;
  };
  // Parsing halves the number and trims outer spaces. "3xx" gives 1.5 while "1.00 x" gives
  // nothing. Results are not clamped (-2e0 gives -1.0), "on" is refused by case, and id 97 takes
  // On/Off like id 1.
  for (const Case& c :
       {Case{0, "  0.50x  ", 0.25}, Case{0, "1.00x", 0.5}, Case{0, "3xx", 1.5},
        Case{0, "1.00 x", {}}, Case{0, "abc", {}}, Case{0, "", {}}, Case{0, "-2e0", -1.0},
        Case{1, "On", 1.0}, Case{1, " Off ", 0.0}, Case{1, "on", {}}, Case{97, "On", 1.0}}) {
    EXPECT_EQ(gain->parse_value(c.id, c.text), c.value) << c.text;
  }
  const auto inf = gain->parse_value(0, "inf");
  ASSERT_TRUE(inf);
  EXPECT_TRUE(std::isinf(*inf));
}

TEST(MockPlugin, LatencyChangesRaiseNoticesOnTheEffectOnly) {
  auto gain = open_mock("orvane.mock.gain");
  RecordingWindows windows;
  // Parameter 1 at 0.5 or more gives latency 64. Only a change since the last idle raises a
  // notice: 0.7 then 0.9 give one notice of 64, the next idle gives none, and 0.1 gives a notice
  // of 0.
  gain->set_value(1, 0.7);
  EXPECT_EQ(gain->latency(), 64u);
  gain->set_value(1, 0.9);
  EXPECT_EQ(gain->idle(windows), std::vector{Notice::latency_changed(64)});
  EXPECT_TRUE(gain->idle(windows).empty());
  gain->set_value(1, 0.1);
  EXPECT_EQ(gain->idle(windows), std::vector{Notice::latency_changed(0)});

  auto sine = open_mock("orvane.mock.sine");
  sine->set_value(1, 1.0);
  EXPECT_EQ(sine->latency(), 0u);
  EXPECT_TRUE(sine->idle(windows).empty());
}

TEST(MockPlugin, StateRecordRoundTripsAndRefusesOtherBytes) {
  auto gain = open_mock("orvane.mock.gain");
  gain->set_value(0, 0.25);
  const auto state = gain->save_state();
  ASSERT_TRUE(state);
  // 20 bytes: "MOCK" followed by two doubles in this machine's byte order, parameter 0 (0.25, so
  // bytes 10 and 11 are D0 3F) and parameter 1 (0.0).
  const std::vector<std::uint8_t> expected = {'M',  'O',  'C', 'K', 0, 0, 0, 0, 0, 0,
                                              0xD0, 0x3F, 0,   0,   0, 0, 0, 0, 0, 0};
  EXPECT_EQ(*state, expected);

  auto other = open_mock("orvane.mock.gain");
  RecordingWindows windows;
  std::vector<std::uint8_t> with_latency = expected;
  const double one = 1.0;
  // Bytes 12..19 hold parameter 1, so writing 1.0 there loads a latency of 64, and a latency
  // notice follows.
  std::memcpy(with_latency.data() + 12, &one, 8);
  ASSERT_TRUE(other->load_state(with_latency));
  EXPECT_EQ(other->value(0), 0.25);
  EXPECT_EQ(other->latency(), 64u);
  EXPECT_EQ(other->idle(windows), std::vector{Notice::latency_changed(64)});

  // Only exactly 20 bytes are accepted: 19 and 21 are both refused with the same message.
  for (std::size_t size : {19u, 21u}) {
    std::vector<std::uint8_t> bad(expected);
    bad.resize(size);
    auto result = other->load_state(bad);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "not a mock state");
  }
  std::vector<std::uint8_t> wrong_magic = expected;
  wrong_magic[0] = 'm';
  EXPECT_FALSE(other->load_state(wrong_magic));
  // A refused load leaves the earlier values in place.
  EXPECT_EQ(other->value(0), 0.25);
}

TEST(MockPlugin, EditorOpensOneFixedWindowAndPassesCreationErrorsThrough) {
  auto gain = open_mock("orvane.mock.gain");
  RecordingWindows windows;
  ASSERT_TRUE(gain->open_editor(windows));
  // A second open returns success without creating another window.
  ASSERT_TRUE(gain->open_editor(windows));  // already open: nothing more
  ASSERT_EQ(windows.created.size(), 1u);
  EXPECT_EQ(windows.created[0].title, "Mock Gain");
  EXPECT_EQ(windows.created[0].width, 320u);
  EXPECT_EQ(windows.created[0].height, 200u);
  EXPECT_FALSE(windows.created[0].resizable);
  EXPECT_TRUE(gain->editor_open());
  // The window is fixed in size, so a resize request gets no new size.
  EXPECT_EQ(gain->editor_resized(500, 500), std::nullopt);
  gain->close_editor(windows);
  // A second close does nothing: only id 1 is ever closed.
  gain->close_editor(windows);
  EXPECT_EQ(windows.closed, std::vector<std::uint32_t>{1});
  EXPECT_FALSE(gain->editor_open());

  // The host's creation error passes through unchanged, and the editor stays closed.
  windows.refuse = true;
  auto refused = gain->open_editor(windows);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "no X11 windows here");
  EXPECT_FALSE(gain->editor_open());
}

TEST(MockProcessor, TakenOnce) {
  auto gain = open_mock("orvane.mock.gain");
  auto first = gain->processor(48000, 64);
  ASSERT_TRUE(first);
  auto second = gain->processor(48000, 64);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().chain(), "the processor was already taken");
  Block b(4);
  b.in_l = {1, 1, 1, 1};
  b.run(**first);
  EXPECT_EQ(b.out_l[0], 1.0f);
}

TEST(MockProcessor, GainFollowsParameterEventsFromTheirSample) {
  auto gain = open_mock("orvane.mock.gain");
  gain->set_value(0, 0.25);
  auto processor = std::move(*gain->processor(48000, 64));
  Block b(16);
  for (std::uint32_t i = 0; i < 16; ++i) {
    b.in_l[i] = static_cast<float>(i + 1);
    b.in_r[i] = -static_cast<float>(i + 1);
  }
  // Gain is twice parameter 0: 0.25 gives 0.5 for frames 0..9, and the event at frame 10 sets 1.0,
  // giving 2.0 from there on.
  b.run(*processor, {Event::param_value(10, 0, 1.0)});
  for (std::uint32_t i = 0; i < 16; ++i) {
    const float g = i < 10 ? 0.5f : 2.0f;
    EXPECT_EQ(b.out_l[i], b.in_l[i] * g) << i;
    EXPECT_EQ(b.out_r[i], b.in_r[i] * g) << i;
  }
  // The plug-in's value follows the event the processor applied.
  EXPECT_EQ(gain->value(0), 1.0);
  // Inputs shorter than the block read as silence.
  b.block.input_left = std::span<const float>(b.in_l.data(), 3);
  b.run(*processor);
  EXPECT_EQ(b.out_l[2], 6.0f);
  EXPECT_EQ(b.out_l[3], 0.0f);
}

TEST(MockProcessor, EffectPassesNoteEventsOutUpToCapacity) {
  auto gain = open_mock("orvane.mock.gain");
  auto processor = std::move(*gain->processor(48000, 64));
  Block b(8, 2);
  // With capacity 2, only the note-on and note-off come out, in order; the controller message and
  // the last note-on are not in the output.
  b.run(*processor, {Event::note_on(0, 0, 60, 1.0f), Event::midi(1, 0xB0, 1, 2),
                     Event::note_off(2, 0, 60, 0.0f), Event::note_on(9, 0, 61, 1.0f)});
  ASSERT_EQ(b.out_events.size(), 2u);
  EXPECT_EQ(b.out_events[0], Event::note_on(0, 0, 60, 1.0f));
  EXPECT_EQ(b.out_events[1], Event::note_off(2, 0, 60, 0.0f));
}

TEST(MockProcessor, SineStartsAtZeroAndAdvancesItsPhase) {
  auto sine = open_mock("orvane.mock.sine");
  auto processor = std::move(*sine->processor(48000, 64));
  Block b(4);
  // Key 69 plays 440 Hz. The phase starts at 0, so sample 0 is 0 and sample 1 is sin(2π · 440 /
  // 48000).
  b.run(*processor, {Event::note_on(0, 0, 69, 1.0f)});
  EXPECT_EQ(b.out_l[0], 0.0f);
  const double phase = 440.0 / 48000.0;
  EXPECT_EQ(b.out_l[1], static_cast<float>(std::sin(2.0 * std::numbers::pi * phase)));
  EXPECT_EQ(b.out_r[1], b.out_l[1]);
  EXPECT_EQ(b.out_events.size(), 0u);  // the instrument passes no notes out

  // A note-off for another key leaves the note sounding; reset silences it.
  b.run(*processor, {Event::note_off(0, 0, 70, 0.0f)});
  EXPECT_NE(b.out_l[0], 0.0f);
  processor->reset();
  b.run(*processor);
  EXPECT_EQ(b.out_l[1], 0.0f);
  // Events past the block's end and zero-frame blocks still take effect.
  Block empty(0);
  // A parameter event at frame 5 in a zero-frame block still sets the level to 0.
  empty.run(*processor, {Event::param_value(5, 0, 0.0)});
  EXPECT_EQ(sine->value(0), 0.0);
}

TEST(MockProcessor, LateHookDelaysOnlyTheFirstBlock) {
  auto gain = open_mock("orvane.mock.gain");
  // Parameter 96 turns on the late hook before the processor is taken.
  gain->set_value(96, 1.0);
  auto processor = std::move(*gain->processor(48000, 64));
  Block b(4);
  const auto t0 = std::chrono::steady_clock::now();
  b.run(*processor);
  const auto t1 = std::chrono::steady_clock::now();
  b.run(*processor);
  const auto t2 = std::chrono::steady_clock::now();
  // Lower bounds only: a sleep is never shorter than asked.
  EXPECT_GE(t1 - t0, std::chrono::milliseconds(200));
  // The second block must be faster than the first, which took at least 200 ms.
  EXPECT_LT(t2 - t1, t1 - t0);
}

TEST(MockProcessor, CrashHookEndsTheProcessWithStatus70) {
  // The crash hook runs in a forked child, so its exit does not end the test process. The child
  // exits 0 only if the block returns, and the parent expects status 70.
  const pid_t pid = fork();
  if (pid == 0) {
    auto gain = open_mock("orvane.mock.gain");
    auto processor = std::move(*gain->processor(48000, 64));
    gain->set_value(98, 1.0);
    Block b(4);
    b.run(*processor);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 70);
}

}  // namespace
}  // namespace orvane
