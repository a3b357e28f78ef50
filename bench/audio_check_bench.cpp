// What the helper's audio check mode costs, at 64 frames of stereo audio through the
// mock gain processor, the way the pool's worker calls it:
//   - no hooks at all (the worker before the check mode existed);
//   - check mode off: the worker's two null tests around the call;
//   - check mode on: the check library's enter/leave hooks around the call
//     (target: at most 200 ns per plug-in call more than off);
// and what a wrapped malloc/free pair costs next to the C library's own, outside a
// plug-in call (every allocation of a helper in check mode pays this) and inside one
// (a finding: counted, its place named once).
//
// The library is opened here with dlopen, so its definitions do not replace this
// program's; the bench calls them by address instead.
//
//   audio_check_bench [blocks per round]   (default 200000; 15 rounds, the least reported)

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "wire/audio_check.h"
#include "processor_bench.h"

namespace {

using namespace orvane;
using bridge::AudioCheckHook;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 15;

// The least disturbed round: on a shared machine the differences sought (a few
// nanoseconds) drown in the median's noise.
double least(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

// Globals, as the pool's members are: the compiler must load them around each call.
AudioCheckHook ENTER = nullptr;
AudioCheckHook LEAVE = nullptr;

enum class Mode { NoHooks, Off, On };

double time_blocks(bench::Subject& s, int blocks, Mode mode) {
  constexpr std::uint32_t n = bench::kBlockFrames;
  std::vector<float> in_l(n, 0.5f), in_r(n, -0.5f), out_l(n), out_r(n);
  std::vector<Event> out_storage(64);
  EventList out_events(out_storage.data(), 64);
  ProcessBlock block;
  block.input_left = in_l;
  block.input_right = in_r;
  block.output_left = out_l;
  block.output_right = out_r;
  block.out_events = &out_events;
  block.frames = n;
  const auto start = Clock::now();
  for (int i = 0; i < blocks; ++i) {
    if (mode == Mode::NoHooks) {
      s.processor->process(block);
    } else {
      if (ENTER != nullptr) ENTER();
      s.processor->process(block);
      if (LEAVE != nullptr) LEAVE();
    }
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / blocks;
}

using Malloc = void* (*)(std::size_t);
using Free = void (*)(void*);

double time_pairs(Malloc allocate, Free release, int pairs, bool inside) {
  const auto start = Clock::now();
  if (inside) ENTER();
  for (int i = 0; i < pairs; ++i) {
    void* volatile p = allocate(64);
    release(p);
  }
  if (inside) LEAVE();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / pairs;
}

}  // namespace

int main(int argc, char** argv) {
  const int blocks = argc > 1 ? std::atoi(argv[1]) : 200000;

  // A report file for the library, named before it loads.
  const std::string report = "/dev/shm/orvane-audio-check-bench-" + std::to_string(::getpid());
  const int fd = ::open(report.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, bridge::kAudioCheckReportSize) != 0) {
    std::perror("report file");
    return 1;
  }
  ::close(fd);
  ::setenv(bridge::kAudioCheckVariable, report.c_str(), 1);
  const std::string library = std::string(ORVANE_BIN_DIR) + "/" + bridge::kAudioCheckLibrary;
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::unlink(report.c_str());
  if (handle == nullptr) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    return 1;
  }
  const auto enter =
      reinterpret_cast<AudioCheckHook>(::dlsym(handle, bridge::kAudioCheckEnterSymbol));
  const auto leave =
      reinterpret_cast<AudioCheckHook>(::dlsym(handle, bridge::kAudioCheckLeaveSymbol));
  const auto wrapped_malloc = reinterpret_cast<Malloc>(::dlsym(handle, "malloc"));
  const auto wrapped_free = reinterpret_cast<Free>(::dlsym(handle, "free"));
  if (!enter || !leave || !wrapped_malloc || !wrapped_free) {
    std::fprintf(stderr, "the check library lacks its hooks\n");
    return 1;
  }

  PluginInfo mock_info;
  for (const auto& info : infos()) {
    if (info.plugin.id == kMockGainId) mock_info = info;
  }
  bench::Subject mock = bench::make_subject(mock_info, 0);

  std::vector<double> none, off, on;
  (void)time_blocks(mock, blocks / 10, Mode::NoHooks);  // warm up
  for (int r = 0; r < kRounds; ++r) {
    // Interleaved so all three see the same machine load.
    none.push_back(time_blocks(mock, blocks, Mode::NoHooks));
    ENTER = LEAVE = nullptr;
    off.push_back(time_blocks(mock, blocks, Mode::Off));
    ENTER = enter;
    LEAVE = leave;
    on.push_back(time_blocks(mock, blocks, Mode::On));
    ENTER = LEAVE = nullptr;
  }
  std::printf("per-block cost at %u frames, least of %d rounds of %d blocks\n", bench::kBlockFrames,
              kRounds, blocks);
  std::printf("  no hooks         %8.1f ns\n", least(none));
  std::printf("  check mode off   %8.1f ns  (%+.1f ns)\n", least(off), least(off) - least(none));
  std::printf("  check mode on    %8.1f ns  (%+.1f ns per plug-in call; target <= 200)\n",
              least(on), least(on) - least(off));

  ENTER = enter;
  LEAVE = leave;
  std::vector<double> plain, outside, inside;
  for (int r = 0; r < kRounds; ++r) {
    plain.push_back(time_pairs(&std::malloc, &std::free, blocks, false));
    outside.push_back(time_pairs(wrapped_malloc, wrapped_free, blocks, false));
    inside.push_back(time_pairs(wrapped_malloc, wrapped_free, blocks, true));
  }
  std::printf("malloc+free of 64 bytes, least of %d rounds of %d pairs\n", kRounds, blocks);
  std::printf("  C library        %8.1f ns\n", least(plain));
  std::printf("  wrapped, outside %8.1f ns  (%+.1f ns)\n", least(outside),
              least(outside) - least(plain));
  std::printf("  wrapped, inside  %8.1f ns  (%+.1f ns: counted as findings)\n", least(inside),
              least(inside) - least(plain));
  return 0;
}
