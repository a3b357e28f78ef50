#pragma once
// Waiting on and waking a 32-bit word in memory shared between processes. Workers
// sleep on the dispatch mapping's `work_wake` word and Orvane sleeps on a slot's
// `completions` word, with no system call on the audio socket. On Linux this is the
// futex call on the shared (not process-private) word.

#include <cstdint>
#include <optional>

namespace orvane::bridge::address_wait {

/// Waits while `*word == expected`, at most `timeout_ns`; 0 or -1 with errno.
using WaitFn = int (*)(std::uint32_t* word, std::uint32_t expected, std::uint64_t timeout_ns);
/// Wakes at most `count` waiters of `word`; 0 or -1 with errno.
using WakeFn = int (*)(std::uint32_t* word, int count);

/// The two entry points, both present or the whole record absent.
struct Api {
  WaitFn wait_fn;
  WakeFn wake_fn;
};

/// Both entry points, or absent when either is missing.
[[nodiscard]] std::optional<Api> make_api(WaitFn wait_fn, WakeFn wake_fn);

/// The process's record, looked up once on first use; null when this system has no
/// shared-address waits. Any thread.
[[nodiscard]] const Api* api();

// The calls below return 0 or the errno value of their failure, so a real-time caller
// can tell normal returns from faults without building an `Error`.

/// Waits while the word holds `expected`, at most `timeout_ns` nanoseconds. EINTR,
/// EAGAIN (the word already changed) and ETIMEDOUT are the normal failures. Any
/// thread; one system call, no allocation.
[[nodiscard]] int wait(const Api& api, std::uint32_t* word, std::uint32_t expected,
                       std::uint64_t timeout_ns);

/// Wakes one waiter of the word; nobody waiting is success (ENOENT on systems that
/// report it is normal too). Any thread; no allocation.
[[nodiscard]] int wake_any(const Api& api, std::uint32_t* word);

/// Wakes every waiter of the word. Any thread; no allocation.
[[nodiscard]] int wake_all(const Api& api, std::uint32_t* word);

/// Makes `api()` report the record absent while it lives, so a test can see a helper
/// without native waits. Not for concurrent use with other such scopes.
class ScopedAbsentForTesting {
 public:
  ScopedAbsentForTesting();
  ~ScopedAbsentForTesting();
  ScopedAbsentForTesting(const ScopedAbsentForTesting&) = delete;
  ScopedAbsentForTesting& operator=(const ScopedAbsentForTesting&) = delete;
};

}  // namespace orvane::bridge::address_wait
