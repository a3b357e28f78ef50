/*
 * Keeps the id of the thread that called record_main_thread in an atomic so any thread can compare
 * against it.
 */
#include "platform/main_thread.h"

#include <atomic>
#include <thread>

namespace orvane::platform {
namespace {
std::atomic<std::thread::id> MAIN_THREAD{};
}

void record_main_thread() {
  MAIN_THREAD.store(std::this_thread::get_id(), std::memory_order_release);
}

bool is_main_thread() {
  return MAIN_THREAD.load(std::memory_order_acquire) == std::this_thread::get_id();
}

}  // namespace orvane::platform
