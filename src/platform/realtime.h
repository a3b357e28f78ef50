#pragma once
// What an audio worker thread asks of the operating system: a name, a real-time
// scheduling policy, denormal flushing, and a spin hint.

#include <pthread.h>

#include <cstdint>

namespace orvane::platform {

/// Names a thread (at most 15 bytes are kept). Any thread.
void set_thread_name(pthread_t thread, const char* name);

/// Asks for real-time scheduling of the calling thread (SCHED_FIFO at a moderate
/// priority). Whether the system grants it is not reported: a worker runs either way.
void request_realtime_policy();

/// The floating-point control register of the calling thread with flush-to-zero and
/// denormals-are-zero set, read once so it can be written back before every block
/// whatever a plug-in did to the register in between.
class FloatControl {
 public:
  /// Reads the current register and sets the flush bits in the copy.
  [[nodiscard]] static FloatControl with_flush_to_zero();
  /// Writes the kept value to the register. Audio thread; a single instruction.
  void apply() const;
  [[nodiscard]] std::uint64_t value() const { return value_; }

 private:
  std::uint64_t value_ = 0;
};

/// A processor hint for a spin-wait loop. Any thread.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace orvane::platform
