#include "wire/address_wait.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

namespace orvane::bridge::address_wait {
namespace {

// FUTEX_WAIT takes a relative time-out on the monotonic clock. The operations are the
// shared forms: the word lives in a file mapped by two processes.
int futex_wait(std::uint32_t* word, std::uint32_t expected, std::uint64_t timeout_ns) {
  timespec relative{};
  relative.tv_sec = static_cast<time_t>(timeout_ns / 1'000'000'000u);
  relative.tv_nsec = static_cast<long>(timeout_ns % 1'000'000'000u);
  const long result = syscall(SYS_futex, word, FUTEX_WAIT, expected, &relative, nullptr, 0);
  return result < 0 ? -1 : 0;
}

int futex_wake(std::uint32_t* word, int count) {
  const long result = syscall(SYS_futex, word, FUTEX_WAKE, count, nullptr, nullptr, 0);
  return result < 0 ? -1 : 0;
}

std::optional<Api> look_up() {
  // A kernel without futexes answers ENOSYS; then only socket wake-ups are possible.
  std::uint32_t probe = 0;
  if (futex_wake(&probe, 1) != 0 && errno == ENOSYS) return std::nullopt;
  return make_api(&futex_wait, &futex_wake);
}

std::atomic<bool> FORCED_ABSENT{false};

}  // namespace

std::optional<Api> make_api(WaitFn wait_fn, WakeFn wake_fn) {
  if (wait_fn == nullptr || wake_fn == nullptr) return std::nullopt;
  return Api{wait_fn, wake_fn};
}

const Api* api() {
  static const std::optional<Api> API = look_up();
  if (FORCED_ABSENT.load(std::memory_order_acquire)) return nullptr;
  return API ? &*API : nullptr;
}

int wait(const Api& api, std::uint32_t* word, std::uint32_t expected, std::uint64_t timeout_ns) {
  return api.wait_fn(word, expected, timeout_ns) < 0 ? errno : 0;
}

int wake_any(const Api& api, std::uint32_t* word) {
  return api.wake_fn(word, 1) < 0 ? errno : 0;
}

int wake_all(const Api& api, std::uint32_t* word) {
  return api.wake_fn(word, INT_MAX) < 0 ? errno : 0;
}

ScopedAbsentForTesting::ScopedAbsentForTesting() {
  FORCED_ABSENT.store(true, std::memory_order_release);
}
ScopedAbsentForTesting::~ScopedAbsentForTesting() {
  FORCED_ABSENT.store(false, std::memory_order_release);
}

}  // namespace orvane::bridge::address_wait
