#pragma once
// Which thread is the process's main thread. Window-system and plug-in main-thread
// calls check it.

namespace orvane::platform {

/// Records the calling thread as the main thread. Call first thing in main().
void record_main_thread();

/// True on the thread that called record_main_thread(). Any thread.
[[nodiscard]] bool is_main_thread();

}  // namespace orvane::platform
