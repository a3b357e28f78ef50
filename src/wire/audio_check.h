#pragma once
// The helper's audio check mode: which calls a plug-in makes on the audio thread that
// can block it (memory allocation and release, mutex locks, file, socket and pipe I/O,
// sleeps), counted with the first place each happened.
//
// The check lives in a library of its own (liborvane-audio-check.so) that is preloaded
// into the helper and interposes those functions. The helper marks each call into a
// plug-in's processor with the library's enter/leave hooks; the library counts an
// interposed call only between them, on that thread, and otherwise forwards at once.
// Without the library the helper finds no hooks and the pool runs as it always does.
//
// The findings go to a shared-memory report file named by the environment variable
// `kAudioCheckVariable`, written as they happen, so a helper that crashes or is killed
// leaves them readable. The control link to Orvane is not involved.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvane::bridge {

/// The environment variable naming the report file (created by whoever asks for the
/// check, `kAudioCheckReportSize` bytes of zeros).
inline constexpr const char* kAudioCheckVariable = "ORVANE_PLUGIN_HOST_AUDIO_CHECK";
/// The file name of the check library, installed beside the helper.
inline constexpr const char* kAudioCheckLibrary = "liborvane-audio-check.so";

/// The hooks the library exports; the helper looks them up by these names.
inline constexpr const char* kAudioCheckEnterSymbol = "orvane_audio_check_enter";
inline constexpr const char* kAudioCheckLeaveSymbol = "orvane_audio_check_leave";
using AudioCheckHook = void (*)();

/// What the check counts.
enum class AudioFinding : std::uint32_t { Allocation, Release, Lock, Io, Sleep };
inline constexpr std::size_t kAudioFindingCount = 5;

/// "allocation", "release", "lock", "I/O" or "sleep".
[[nodiscard]] constexpr std::string_view finding_name(AudioFinding finding) {
  constexpr std::string_view kNames[kAudioFindingCount] = {"allocation", "release", "lock", "I/O",
                                                           "sleep"};
  return kNames[static_cast<std::uint32_t>(finding)];
}

inline constexpr std::uint32_t kAudioCheckMagic = 0x4b434841;  // "AHCK"
inline constexpr std::size_t kAudioCheckPlaceSize = 240;

/// The report file's layout. Zeros are an empty report; the library sets `magic`
/// once it is active. Several helper threads and the reading tool share it: every
/// field is an atomic, or (`place`) written once by whoever claimed it and published
/// by `place_ready` (release; the reader acquires).
struct AudioCheckReport {
  std::atomic<std::uint32_t> magic;
  std::atomic<std::uint32_t> reserved;
  std::atomic<std::uint64_t> calls;  // plug-in audio calls watched
  std::atomic<std::uint64_t> counts[kAudioFindingCount];
  std::atomic<std::uint32_t> place_claimed[kAudioFindingCount];
  std::atomic<std::uint32_t> place_ready[kAudioFindingCount];
  // "write (pipe) in libfoo.so: process_block+0x2c", NUL-terminated.
  char place[kAudioFindingCount][kAudioCheckPlaceSize];
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "the report is shared between processes");

inline constexpr std::size_t kAudioCheckReportSize = 4096;
static_assert(sizeof(AudioCheckReport) <= kAudioCheckReportSize, "the report outgrew its file");

}  // namespace orvane::bridge
