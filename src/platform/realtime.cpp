/*
 * Carries out what an audio worker asks of the operating system: a pthread name cut to fit,
 * SCHED_FIFO at a fixed priority, and a floating-point control value copied with the flush bits
 * set so `apply` can write it back later. `with_flush_to_zero` reads the register of the thread it
 * runs on.
 */
#include "platform/realtime.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace orvane::platform {

void set_thread_name(pthread_t thread, const char* name) {
  char short_name[16] = {};
  // Copies at most 15 bytes and leaves the zeroed terminator, so a 20-byte name keeps its first
  // 15.
  for (int i = 0; i < 15 && name[i] != '\0'; ++i) short_name[i] = name[i];
  pthread_setname_np(thread, short_name);
}

void request_realtime_policy() {
  // A moderate priority: above ordinary threads, below the kernel's own real-time
  // helpers and the audio server.
  const int low = sched_get_priority_min(SCHED_FIFO);
  const int high = sched_get_priority_max(SCHED_FIFO);
  // Either call returns -1 on failure, and then the policy is left unchanged.
  if (low < 0 || high < 0) return;
  sched_param param{};
  // Keeps 40 inside the range the system reports: with 1..99 it stays 40.
  param.sched_priority = std::clamp(40, low, high);
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

FloatControl FloatControl::with_flush_to_zero() {
  FloatControl control;
#if defined(__x86_64__)
  constexpr std::uint32_t kFlushToZero = 1u << 15;
  constexpr std::uint32_t kDenormalsAreZero = 1u << 6;
  // ORs into the current value, so the register's other bits are kept.
  control.value_ = _mm_getcsr() | kFlushToZero | kDenormalsAreZero;
#elif defined(__aarch64__)
  std::uint64_t fpcr = 0;
  asm volatile("mrs %0, fpcr" : "=r"(fpcr));
  control.value_ = fpcr | (std::uint64_t{1} << 24);
#endif
  return control;
}

void FloatControl::apply() const {
#if defined(__x86_64__)
  _mm_setcsr(static_cast<std::uint32_t>(value_));
#elif defined(__aarch64__)
  asm volatile("msr fpcr, %0" ::"r"(value_));
#endif
}

}  // namespace orvane::platform
