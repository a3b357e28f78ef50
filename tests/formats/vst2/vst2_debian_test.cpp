// Third-party VST2 plug-ins from Debian packages (scripts/packages.d/vst2.txt): every
// installed one is scanned by the real helper in its own process; a few are opened,
// run, saved and restored, and one editor is shown under Xvfb. Skipped when none is
// installed, and under the sanitizers (their code is not ours to check for leaks).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

#include "formats/vst2/vst2_support.h"
#include "formats/vst2/x11_support.h"
#include "support/process.h"
#include "support/sanitizers.h"
#include "support/x11_user.h"
#include "support/xvfb.h"

namespace orvane::vst2 {
namespace {

namespace fs = std::filesystem;

using test::kSanitized;

// Every VST2 file and bundle the Debian packages install.
std::vector<std::string> installed_plugins() {
  // Collects paths under both system plug-in roots; a root that is missing or not a directory is
  // skipped, so a machine with only one of them still yields the other's plug-ins.
  std::vector<std::string> out;
  for (const char* root : {"/usr/lib/vst", "/usr/lib/lxvst"}) {
    std::error_code error;
    if (!fs::is_directory(root, error)) continue;
    // The error_code overloads keep permission or I/O errors from throwing; the first error ends
    // the walk of that root and keeps whatever was already collected.
    for (auto it = fs::recursive_directory_iterator(root, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (error) break;
      const fs::path& path = it->path();
      if (it->is_directory() && path.extension() == ".vst") {
        out.push_back(path.string());
        // Stops the walk from descending into the bundle, so the .so files inside a .vst directory
        // are not listed a second time as separate plug-ins.
        it.disable_recursion_pending();  // a bundle is scanned whole
      } else if (it->is_regular_file() && path.extension() == ".so") {
        out.push_back(path.string());
      }
    }
  }
  // Sorting makes the scan order, and so the printed report, independent of the order in which the
  // directories are enumerated.
  std::sort(out.begin(), out.end());
  return out;
}

// Returns the first candidate that exists, or an empty string, which the tests below treat as not
// installed.
std::string first_existing(std::initializer_list<const char*> paths) {
  for (const char* p : paths) {
    if (fs::exists(p)) return p;
  }
  return {};
}

TEST(Vst2Debian, EveryInstalledPlugInScansInItsOwnProcess) {
  if (kSanitized) GTEST_SKIP() << "third-party code under the sanitizers";
  const auto plugins = installed_plugins();
  if (plugins.empty()) GTEST_SKIP() << "no Debian VST2 plug-ins installed";

  struct Run {
    test::Output output;
    double seconds = 0;
  };
  // One result slot per plug-in, written only by the worker that claimed its index, so the slots
  // need no lock; only the shared cursor does.
  std::vector<Run> results(plugins.size());
  std::size_t next = 0;
  std::mutex lock;
  const auto start = std::chrono::steady_clock::now();
  const auto worker = [&] {
    for (;;) {
      std::size_t i;
      {
        // The mutex guards only the claim of the next index; each index is handed out once, and a
        // worker returns as soon as all are claimed.
        std::lock_guard guard(lock);
        if (next == plugins.size()) return;
        i = next++;
      }
      // No display: scanning must not need one.
      const auto begin = std::chrono::steady_clock::now();
      // Removing DISPLAY from the child's environment checks that scanning works without a
      // display.
      results[i].output =
          test::run(test::host_binary(), {"--scan", plugins[i]}, {{"DISPLAY", std::nullopt}});
      results[i].seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }
  };
  // Two workers share the list while each scan still gets its own process; the report below says
  // "2 at a time" to match this.
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::size_t found = 0;
  double sum = 0, slowest = 0;
  std::string slowest_path;
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    const auto& r = results[i];
    const std::string json = testing::scan_json(r.output.out);
    sum += r.seconds;
    if (r.seconds > slowest) slowest = r.seconds, slowest_path = plugins[i];
    const int code = r.output.exit_code;
    // Exit 0 means the helper found plug-ins and 1 that it refused the file; any other code,
    // including -1 for a signal, ends the test.
    ASSERT_TRUE(code == 0 || code == 1) << plugins[i] << " exit " << code << ": " << r.output.err;
    if (code == 0) {
      // A successful scan must end with a JSON object listing a VST2 plug-in; a refusal must carry
      // a Failed object, which is printed for the log.
      EXPECT_TRUE(json.starts_with("{\"Found\":[{\"plugin\":{\"format\":\"Vst2\"")) << json;
      ++found;
    } else {
      EXPECT_TRUE(json.starts_with("{\"Failed\":")) << plugins[i] << ": " << r.output.out;
      std::cout << "  refused: " << json << "\n";
    }
  }
  std::cout << "  scanned " << plugins.size() << " files (" << found << " found) in " << wall
            << " s wall with 2 at a time; per file mean " << sum / plugins.size() << " s, slowest "
            << slowest << " s (" << slowest_path << ")\n";
  // More than half must scan: with 9 files at least 5, since 9 / 2 is 4 in integer division.
  EXPECT_GT(found, plugins.size() / 2);
}

// Runs noise through a plug-in and checks that its state survives a round trip.
void exercise(const std::string& path) {
  SCOPED_TRACE(path);
  auto found = scan(path);
  ASSERT_TRUE(found) << found.error().chain();
  ASSERT_FALSE(found->empty());
  auto opened = open(found->front());
  ASSERT_TRUE(opened) << opened.error().chain();
  Plugin& plugin = **opened;
  const auto params = plugin.params();

  // The processor runs at 48 kHz with blocks of 512 frames, and each block below fills exactly
  // those 512 frames.
  auto processor = plugin.processor(48000.0, 512);
  ASSERT_TRUE(processor) << processor.error().chain();
  // A fixed seed makes the noise, and so any failure, repeat from run to run.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  std::vector<float> in_l(512), in_r(512), out_l(512), out_r(512);
  Event storage[16];
  EventList out_events(storage, 16);
  double energy = 0;
  for (int block = 0; block < 40; ++block) {
    for (std::size_t i = 0; i < 512; ++i) in_l[i] = noise(random), in_r[i] = noise(random);
    // Outputs are zeroed first, so a plug-in that writes nothing leaves silence, which the energy
    // check then catches.
    std::fill(out_l.begin(), out_l.end(), 0.0f);
    std::fill(out_r.begin(), out_r.end(), 0.0f);
    ProcessBlock b;
    b.frames = 512;
    b.input_left = in_l;
    b.input_right = in_r;
    b.output_left = out_l;
    b.output_right = out_r;
    b.out_events = &out_events;
    b.transport = Transport{false, 0, 0, 120, block * 512 / 24000.0, 4, 4, true, false};
    std::vector<Event> events;
    // Halfway through, the first parameter is sent its own default value, exercising the event
    // path without changing the sound.
    if (!params.empty() && block == 20)
      events.push_back(Event::param_value(100, 0, params[0].default_value));
    b.events = events;
    (*processor)->process(b);
    for (std::size_t i = 0; i < 512; ++i) {
      // Any NaN or infinity stops the test at the first bad block.
      ASSERT_TRUE(std::isfinite(out_l[i]) && std::isfinite(out_r[i])) << "block " << block;
      energy += out_l[i] * out_l[i] + out_r[i] * out_r[i];
    }
  }
  EXPECT_GT(energy, 0.0) << "an effect fed noise produces sound";

  const auto saved = plugin.save_state();
  ASSERT_TRUE(saved);
  // Moves parameter 0 to the far side of 0.5 (0.3 goes to 0.9, 0.7 goes to 0.1), so the load below
  // has a real change to undo.
  if (!params.empty()) plugin.set_value(0, plugin.value(0) > 0.5 ? 0.1 : 0.9);
  ASSERT_TRUE(plugin.load_state(*saved));
  const auto again = plugin.save_state();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *saved) << "restoring a state and saving it again gives the same bytes";
  // A last idle pass runs with a recording window host and no editor open; its result is ignored.
  testing::RecordingWindowHost windows;
  (void)plugin.idle(windows);
}

TEST(Vst2Debian, PlugInsProcessAndRestoreStateByteForByte) {
  if (kSanitized) GTEST_SKIP() << "third-party code under the sanitizers";
  // A missing plug-in leaves an empty entry that the loop skips; the test is skipped only when all
  // four are missing.
  const std::vector<std::string> picks = {
      first_existing({"/usr/lib/vst/lsp-plugins/comp-delay-stereo.so"}),
      first_existing({"/usr/lib/vst/ZamComp-vst.so"}),
      first_existing({"/usr/lib/vst/MaFreeverb-vst.so"}),
      first_existing({"/usr/lib/lxvst/DragonflyRoomReverb-vst.so"}),
  };
  int exercised = 0;
  for (const auto& path : picks) {
    if (path.empty()) continue;
    exercise(path);
    ++exercised;
  }
  if (exercised == 0) GTEST_SKIP() << "no Debian VST2 plug-ins installed";
}

TEST(Vst2Debian, EditorOpensUnderXvfb) {
  if (kSanitized) GTEST_SKIP() << "third-party code under the sanitizers";
  const std::string path = first_existing({"/usr/lib/vst/lsp-plugins/comp-delay-stereo.so"});
  if (path.empty()) GTEST_SKIP() << "no Debian VST2 plug-in with an editor installed";
  const auto xvfb = test::Xvfb::start();
  if (!xvfb) GTEST_SKIP() << "no Xvfb";
  testing::RecordingNativeWindows windows;
  // A separate client connection, used to inspect the window tree apart from the plug-in.
  test::User view;
  ASSERT_TRUE(view.connected());

  auto found = scan(path);
  ASSERT_TRUE(found) << found.error().chain();
  auto plugin = open(found->front());
  ASSERT_TRUE(plugin) << plugin.error().chain();
  ASSERT_TRUE((*plugin)->editor_available(windows));
  ASSERT_TRUE((*plugin)->open_editor(windows));
  // Twenty idle calls 16 ms apart, about a third of a second, give the editor time to create its
  // window.
  for (int i = 0; i < 20; ++i) {
    (void)(*plugin)->idle(windows);
    ::usleep(16000);
  }
  // Window 1 is the first native window the recording host handed out; its child list shows
  // whether the editor is embedded in it.
  const auto window = windows.xid(1);
  ASSERT_TRUE(window);
  EXPECT_FALSE(view.children(*window).empty()) << "the editor is embedded in our window";
  (*plugin)->close_editor(windows);
  EXPECT_FALSE((*plugin)->editor_open());
}

}  // namespace
}  // namespace orvane::vst2
