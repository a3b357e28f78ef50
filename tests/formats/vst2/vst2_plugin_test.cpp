// The VST2 adapter on the test plug-ins: parameters, texts, state, notices, editor
// and the processor's lifecycle.

#include <gtest/gtest.h>

#include <cstring>

#include "formats/vst2/library.h"
#include "formats/vst2/vst2_support.h"
#include "wire/state_limit.h"

namespace orvane::vst2 {
namespace {

using testing::opcodes;
using testing::open_test_plugin;
using testing::probe;

// Copies the characters of `text` into a byte vector, so hand-written states can sit beside saved
// ones in the refused-state table.
std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// Checks what the adapter reports for the "full" plug-in's three parameters, how it clamps values
// it is given, and how it formats and parses parameter text.
TEST(Vst2Plugin, ParametersValuesAndTexts) {
  auto plugin = open_test_plugin("full");
  ASSERT_TRUE(plugin);
  const auto params = plugin->params();
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[0].name, "Gain");
  EXPECT_EQ(params[0].default_value, 0.5);
  EXPECT_EQ(params[0].steps, std::nullopt);
  EXPECT_EQ(params[0].module, "");
  EXPECT_TRUE(params[0].automatable);
  // Steps count the gaps between the discrete positions: a switch has one step, and an integer
  // range from 2 to 5 has 5 - 2 = 3.
  EXPECT_EQ(params[1].steps, 1u);  // a switch
  EXPECT_EQ(params[1].module, "Main");
  EXPECT_EQ(params[2].steps, 3u);  // integer range 2..5
  EXPECT_FALSE(params[2].automatable);
  EXPECT_TRUE(params[2].bypass);
  EXPECT_FALSE(params[0].bypass);

  // `set_value` clamps to the normalized range [0, 1], so 1.7 is stored as 1.0 and -0.2 as 0.0.
  plugin->set_value(0, 1.7);
  EXPECT_EQ(plugin->value(0), 1.0);
  plugin->set_value(0, -0.2);
  EXPECT_EQ(plugin->value(0), 0.0);
  // An index past the three parameters is ignored when set, and it reads back as 0.0 instead of
  // failing.
  plugin->set_value(7, 0.5);  // unknown: ignored
  EXPECT_EQ(plugin->value(7), 0.0);

  plugin->set_value(0, 0.5);
  // `format_value` formats the value it is given, not the stored one, so 0.25 gives different text
  // while the parameter holds 0.5. An index past the end gives an empty string.
  EXPECT_EQ(plugin->format_value(0, 0.5), "1.00 x");
  EXPECT_EQ(plugin->format_value(1, 0.0), "0.00");  // no label
  EXPECT_EQ(plugin->format_value(0, 0.25), "0.250");
  EXPECT_EQ(plugin->format_value(3, 0.5), "");

  // Surrounding spaces are trimmed before parsing. " 1.5 " maps to 0.75, which matches 0.5 being
  // shown as "1.00 x", twice the normalized value.
  EXPECT_EQ(plugin->parse_value(0, " 1.5 "), 0.75);
  EXPECT_EQ(plugin->value(0), 0.5) << "parsing leaves the parameter as it was";
  EXPECT_EQ(plugin->parse_value(0, "loud"), std::nullopt);
  // Parameter 2 is not automatable, so its text is refused even though "1" would parse.
  EXPECT_EQ(plugin->parse_value(2, "1"), std::nullopt);  // not automatable
  // A text with an embedded NUL is refused rather than cut at the NUL and parsed as "1".
  EXPECT_EQ(plugin->parse_value(0, std::string_view("1\0x", 3)), std::nullopt);
  EXPECT_EQ(plugin->parse_value(9, "1"), std::nullopt);
}

// A chunk state is an 8-byte header in front of the plug-in's own chunk bytes, and loading it
// hands back exactly those bytes.
TEST(Vst2Plugin, ChunkStateRoundTripsByteForByte) {
  // The test library stays loaded across tests, so its probe is reset first to drop settings such
  // as `empty_chunk` left by earlier tests.
  testing::fresh_probe("full");
  auto plugin = open_test_plugin("full");
  ASSERT_TRUE(plugin);
  plugin->set_value(0, 0.3);
  plugin->set_value(1, 1.0);
  const auto saved = plugin->save_state();
  ASSERT_TRUE(saved);
  // The saved state is 8 header bytes plus the plug-in's 20-byte chunk.
  ASSERT_EQ(saved->size(), 8u + 20u);
  // The header is the magic "LVS2", then kind 1 (chunk) at byte 4, version 1 at byte 5, and two
  // zero bytes.
  EXPECT_EQ(std::vector<std::uint8_t>(saved->begin(), saved->begin() + 8),
            (std::vector<std::uint8_t>{'L', 'V', 'S', '2', 1, 1, 0, 0}));
  plugin->set_value(0, 0.9);
  plugin->set_value(1, 0.0);
  // Only the 20 chunk bytes reach the plug-in on load; the header is stripped first.
  ASSERT_TRUE(plugin->load_state(*saved));
  EXPECT_EQ(probe("full")->last_chunk_size, 20);
  // The plug-in holds values as floats, so the restored 0.3 is compared with 0.3f widened to
  // double.
  EXPECT_EQ(plugin->value(0), static_cast<double>(0.3f));
  EXPECT_EQ(plugin->save_state().value(), *saved);

  // When the plug-in returns an empty chunk, the adapter saves a kind-2 parameter state instead.
  // That is a 16-byte header and one 4-byte float for each of the three parameters: 16 + 12 = 28
  // bytes.
  probe("full")->empty_chunk = true;
  const auto fallback = plugin->save_state();
  ASSERT_TRUE(fallback);
  EXPECT_EQ((*fallback)[4], 2) << "an empty chunk falls back to parameter values";
  EXPECT_EQ(fallback->size(), 16u + 4u * 3u);
}

// A chunk is only as long as the plug-in says: one claimed larger than the link
// carries is refused before a byte of it is read (this one holds 32 bytes).
TEST(Vst2Plugin, AChunkLargerThanTheLinkCarriesIsRefusedUnread) {
  // The probe claims a chunk of 700 << 20 = 734003200 bytes. Saving fails with the same error
  // chain as `state_too_large()`.
  testing::fresh_probe("full")->chunk_claim = std::int64_t{700} << 20;
  auto plugin = open_test_plugin("full");
  ASSERT_TRUE(plugin);
  const auto chunk = plugin->save_state();
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.error().chain(), state_too_large().chain());
  // With the claim cleared, the same adapter saves again, so the refusal left it usable.
  testing::fresh_probe("full");
  EXPECT_TRUE(plugin->save_state());
}

// The "nochunks" plug-in always saves parameter states. Each malformed or unsupported state is
// refused with its own message, and a refused load leaves the values alone.
TEST(Vst2Plugin, ParameterStateAndRefusedStates) {
  auto plugin = open_test_plugin("nochunks");
  ASSERT_TRUE(plugin);
  plugin->set_value(0, 0.25);
  const auto saved = plugin->save_state();
  ASSERT_TRUE(saved);
  // 28 bytes is a 16-byte header plus three 4-byte values.
  ASSERT_EQ(saved->size(), 28u);
  EXPECT_EQ((*saved)[4], 2);
  plugin->set_value(0, 0.75);
  ASSERT_TRUE(plugin->load_state(*saved));
  EXPECT_EQ(plugin->value(0), 0.25);
  EXPECT_EQ(plugin->save_state().value(), *saved);

  // Copies the saved state with a different kind at byte 4 and version at byte 5.
  auto with_version = [&](std::uint8_t kind, std::uint8_t version) {
    auto copy = *saved;
    copy[4] = kind;
    copy[5] = version;
    return copy;
  };
  auto truncated = *saved;
  truncated.pop_back();
  // A kind-1 chunk state is refused by a plug-in that no longer offers chunks.
  auto chunk = with_version(1, 1);
  // "LVS2" alone is too short for a header. Kind 7 with version 2 reports the newer version, so
  // the version is checked before the kind. Twelve bytes end after the program field, before the
  // count at bytes 12..15. In the last entry the count bytes 0, 0, 0, 0x40 give 0x40000000, and 16
  // + 4 * 0x40000000 = 16 + 2^32 wraps to 16 in 32 bits.
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> refused = {
      {bytes("LVS2"), "not a VST2 state"},
      {bytes("MOCK\x02\x01\0\0"), "not a VST2 state"},
      {with_version(7, 2), "VST2 state from a newer version"},
      {with_version(3, 1), "unknown VST2 state kind 3"},
      {chunk, "Test nochunks no longer saves chunks"},
      {truncated, "truncated VST2 state"},
      {std::vector<std::uint8_t>(saved->begin(), saved->begin() + 12), "truncated VST2 state"},
      // A count whose 16 + 4n wraps in 32 bits must not pass for a 16-byte state.
      {{'L', 'V', 'S', '2', 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40}, "truncated VST2 state"},
  };
  // A known value is set before the refused loads so that any change made by one of them would
  // show.
  plugin->set_value(0, 0.5);
  for (const auto& [state, message] : refused) {
    auto result = plugin->load_state(state);
    ASSERT_FALSE(result) << message;
    EXPECT_EQ(result.error().message(), message);
  }
  EXPECT_EQ(plugin->value(0), 0.5) << "a refused state changes nothing";
}

// Parameter states are loaded into a plug-in with a different parameter count, and the stored
// program is selected through the plug-in's program opcodes.
TEST(Vst2Plugin, ParameterStatesOfOtherSizesAndPrograms) {
  testing::fresh_probe("nochunks");
  // 3 stored values (program 2) into a plug-in that now has 2 parameters.
  std::vector<std::uint8_t> three = {'L', 'V', 'S', '2', 2, 1, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
  // Values are appended as raw 4-byte floats after the 16-byte header, which holds program 2 at
  // bytes 8..11 and count 3 at bytes 12..15.
  for (float v : {0.1f, 0.2f, 0.3f}) {
    std::uint8_t b[4];
    std::memcpy(b, &v, 4);
    three.insert(three.end(), b, b + 4);
  }
  // The probe's parameter count must be set before the plug-in is opened.
  probe("nochunks")->num_params = 2;
  auto two = open_test_plugin("nochunks");
  ASSERT_TRUE(two);
  // The third stored value has no parameter and is dropped, and index 2 reads back as 0.0.
  ASSERT_TRUE(two->load_state(three));
  EXPECT_EQ(two->value(0), static_cast<double>(0.1f));
  EXPECT_EQ(two->value(1), static_cast<double>(0.2f));
  EXPECT_EQ(two->value(2), 0.0);
  const auto seen = opcodes(*probe("nochunks"));
  // The program change is sent as three consecutive opcodes: begin, set, end.
  const auto at = std::find(seen.begin(), seen.end(), abi::effBeginSetProgram);
  ASSERT_NE(at, seen.end());
  EXPECT_EQ(std::vector<std::int32_t>(at, at + 3),
            (std::vector<std::int32_t>{abi::effBeginSetProgram, abi::effSetProgram,
                                       abi::effEndSetProgram}));

  // 2 stored values into 3 parameters: the third keeps its value.
  probe("nochunks")->num_params = 3;
  auto plugin = open_test_plugin("nochunks");
  plugin->set_value(2, 0.9);
  auto state = plugin->save_state().value();
  // The last float is dropped and the count byte at offset 12 is rewritten to 2, giving 16 + 2 * 4
  // = 24 bytes that match the header.
  state.resize(state.size() - 4);
  state[12] = 2;
  ASSERT_TRUE(plugin->load_state(state));
  EXPECT_EQ(plugin->value(2), static_cast<double>(0.9f));
}

// Only automation reported through the plug-in's `orvane_vst2_report` export produces notices.
// Changes the plug-in echoes while the host is setting a value produce none, and a latency change
// is reported once.
TEST(Vst2Plugin, IdleReportsAutomationFromOtherThreadsOnly) {
  testing::Probe* p = testing::fresh_probe("threads");
  auto plugin = open_test_plugin("threads");
  ASSERT_TRUE(plugin);
  testing::RecordingWindowHost windows;
  EXPECT_TRUE(plugin->idle(windows).empty());

  // The plug-in echoes host-side changes on the same thread: never a notice.
  p->automate_on_set = true;
  // With `automate_on_set` the plug-in reports automation while the host's set is still running,
  // and `idle` must not turn that into a notice.
  plugin->set_value(0, 0.8);
  EXPECT_EQ(plugin->parse_value(0, "1"), 0.5);
  EXPECT_TRUE(plugin->idle(windows).empty());

  // Opening the same path again gives the library the adapter already loaded, so the exported
  // function reaches that plug-in's state.
  auto report = reinterpret_cast<testing::ReportFn>(
      ::dlsym(::dlopen(testing::plugin_path("threads").c_str(), RTLD_NOW), "orvane_vst2_report"));
  ASSERT_NE(report, nullptr);
  report(1, 0.25f);
  // One report gives four notices, in order: the parameters changed, then parameter 1 at 0.25
  // flagged true, then unflagged, then flagged false.
  EXPECT_EQ(
      plugin->idle(windows),
      (std::vector<Notice>{Notice::params_changed(), Notice::param_changed(1, 0.25, true),
                           Notice::param_changed(1, 0.25), Notice::param_changed(1, 0.25, false)}));
  EXPECT_TRUE(windows.resized.empty()) << "no editor, nothing to resize";
  // Notices are drained: a second idle with nothing new returns none.
  EXPECT_TRUE(plugin->idle(windows).empty());

  // Latency is read straight from the effect's `initialDelay`. The next idle reports the change
  // once, and the idle after that reports nothing.
  p->effect->initialDelay = 64;
  EXPECT_EQ(plugin->latency(), 64u);
  EXPECT_EQ(plugin->idle(windows), (std::vector<Notice>{Notice::latency_changed(64)}));
  EXPECT_TRUE(plugin->idle(windows).empty());
}

// Covers opening, idling and closing the editor window, resizing it from the plug-in's rectangle
// and size requests, and the errors for Wayland, a failed window and a plug-in without an editor.
TEST(Vst2Plugin, EditorWindowsAndSizes) {
  testing::Probe* p = testing::fresh_probe("full");
  auto plugin = open_test_plugin("full");
  ASSERT_TRUE(plugin);
  testing::RecordingWindowHost windows;
  EXPECT_TRUE(plugin->has_editor());
  EXPECT_TRUE(plugin->editor_available(windows));

  ASSERT_TRUE(plugin->open_editor(windows));
  ASSERT_EQ(windows.created.size(), 1u);
  // With the probe's rectangle controls at zero, the window takes the plug-in's name as its title
  // and a fixed, non-resizable 400 by 300 size.
  EXPECT_EQ(windows.created[0].title, "Test full");
  EXPECT_EQ(windows.created[0].width, 400u);
  EXPECT_EQ(windows.created[0].height, 300u);
  EXPECT_FALSE(windows.created[0].resizable);
  // The plug-in is handed the parent handle of the window the recording host created.
  EXPECT_EQ(p->editor_parent, 0x1001);
  EXPECT_TRUE(plugin->editor_open());
  ASSERT_TRUE(plugin->open_editor(windows));
  EXPECT_EQ(windows.created.size(), 1u) << "an open editor is left alone";

  // While the editor is open, each adapter idle forwards exactly one editor idle to the plug-in.
  const int idles = p->edit_idle_count;
  (void)plugin->idle(windows);
  EXPECT_EQ(p->edit_idle_count, idles + 1);
  plugin->close_editor(windows);
  EXPECT_EQ(windows.closed, (std::vector<std::uint32_t>{1}));
  EXPECT_FALSE(plugin->editor_open());
  EXPECT_EQ(opcodes(*p).back(), abi::effEditClose);

  // A rectangle that changes once the editor is open resizes the window.
  p->rect_width = 200;
  p->rect_height = 100;
  p->rect_after_open_width = 320;
  p->rect_after_open_height = 240;
  ASSERT_TRUE(plugin->open_editor(windows));
  EXPECT_EQ(windows.created[1].width, 200u);
  EXPECT_EQ(windows.resized, (std::vector<std::array<std::uint32_t, 3>>{{2, 320, 240}}));
  // A size request from the plug-in through `audioMasterSizeWindow` is applied to the window on
  // the next idle.
  p->host(p->effect, abi::audioMasterSizeWindow, 500, 400, nullptr, 0);
  (void)plugin->idle(windows);
  EXPECT_EQ(windows.resized.back(), (std::array<std::uint32_t, 3>{2, 500, 400}));
  plugin->close_editor(windows);

  windows.parent_kind = ParentHandle::Kind::Wayland;
  auto wayland = plugin->open_editor(windows);
  ASSERT_FALSE(wayland);
  EXPECT_EQ(wayland.error().message(), "VST2 editors do not support Wayland");
  // The window (id 3) is created before the Wayland parent is detected, and it is closed again
  // when the open fails.
  EXPECT_EQ(windows.closed.back(), 3u);
  EXPECT_FALSE(plugin->editor_open());

  windows.fail_create = true;
  // A failing window host's own message is passed through as the error.
  EXPECT_EQ(plugin->open_editor(windows).error().message(), "window system gone");

  auto synth = open_test_plugin("synth");
  EXPECT_FALSE(synth->has_editor());
  EXPECT_EQ(synth->open_editor(windows).error().message(), "Test synth has no editor");
}

// Checks the order of opcodes that sets a processor up and tears it down, and that the instance
// outlives the adapter until its processor is gone and `reap` runs.
TEST(Vst2Plugin, ProcessorLifecycleAndDeferredDestruction) {
  testing::Probe* p = testing::fresh_probe("full");
  auto plugin = open_test_plugin("full");
  ASSERT_TRUE(plugin);
  // The opcode counter is cleared so that only the processor's setup opcodes are compared.
  p->opcode_count = 0;
  auto processor = plugin->processor(48000.0, 256);
  ASSERT_TRUE(processor) << processor.error().chain();
  // Setup runs sample rate, block size, mains on, then start process, in that order.
  EXPECT_EQ(opcodes(*p), (std::vector<std::int32_t>{abi::effSetSampleRate, abi::effSetBlockSize,
                                                    abi::effMainsChanged, abi::effStartProcess}));
  EXPECT_EQ(p->sample_rate, 48000.0f);
  EXPECT_EQ(p->block_size, 256);
  // The host callback answers with the rate and block size the processor was made with.
  EXPECT_EQ(p->host(p->effect, abi::audioMasterGetSampleRate, 0, 0, nullptr, 0), 48000);
  EXPECT_EQ(p->host(p->effect, abi::audioMasterGetBlockSize, 0, 0, nullptr, 0), 256);
  // Only one processor exists per adapter, and a second request fails.
  EXPECT_EQ(plugin->processor(48000.0, 256).error().message(), "the processor was already taken");

  // The adapter goes first: the instance waits in the graveyard for its processor.
  p->opcode_count = 0;
  // Dropping the adapter first sends nothing. The instance is moved to the graveyard, and `reap`
  // keeps it there while the processor still holds it.
  plugin.reset();
  EXPECT_EQ(graveyard_size(), 1u);
  EXPECT_TRUE(opcodes(*p).empty());
  reap();
  EXPECT_EQ(graveyard_size(), 1u);
  EXPECT_TRUE(opcodes(*p).empty());
  processor->reset();  // drops the processor, the last other holder
  EXPECT_TRUE(opcodes(*p).empty()) << "destroyed by the next reap, not before";
  // Once nothing else holds the instance, `reap` tears it down with stop process, mains off and
  // close.
  reap();
  EXPECT_EQ(graveyard_size(), 0u);
  EXPECT_EQ(opcodes(*p),
            (std::vector<std::int32_t>{abi::effStopProcess, abi::effMainsChanged, abi::effClose}));

  // The accumulate plug-in can also be given a processor.
  auto accumulate = open_test_plugin("accumulate");
  EXPECT_TRUE(accumulate->processor(44100.0, 64));
}

}  // namespace
}  // namespace orvane::vst2
