#pragma once
// Keeps the main thread's calls that LV2 forbids during `run` (a state restore of a
// plug-in without `state:threadSafeRestore`) apart from the audio thread's `run`.

#include <atomic>
#include <thread>

namespace orvane::lv2 {

/// The audio thread brackets each `run` with `enter`/`leave`; the main thread closes
/// the gate around its exclusive call. While the gate is closed the audio thread skips
/// `run` (the block is rendered as silence): LV2 gives the host no other way to
/// restore such a plug-in while it plays.
class RunGate {
 public:
  /// Audio thread; wait- and lock-free. True when `run` may go ahead; then `leave`
  /// must follow it.
  [[nodiscard]] bool enter() noexcept {
    // seq_cst on both sides: either this load sees `closed_`, or `close` sees `running_`.
    running_.store(true, std::memory_order_seq_cst);
    if (closed_.load(std::memory_order_seq_cst)) {
      running_.store(false, std::memory_order_release);
      return false;
    }
    return true;
  }
  /// Audio thread; after a successful `enter`. Pairs with the acquire loads in `close`.
  void leave() noexcept { running_.store(false, std::memory_order_release); }

  /// Main thread. Returns once no `run` is in progress and none can start until `open`.
  /// Waits at most one `run`.
  void close() noexcept {
    closed_.store(true, std::memory_order_seq_cst);
    while (running_.load(std::memory_order_seq_cst)) std::this_thread::yield();
  }
  /// Main thread.
  void open() noexcept { closed_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> running_{false};
  std::atomic<bool> closed_{false};
};

/// Closes a gate for a scope. Main thread.
class ClosedGate {
 public:
  explicit ClosedGate(RunGate* gate) : gate_(gate) {
    if (gate_ != nullptr) gate_->close();
  }
  ~ClosedGate() {
    if (gate_ != nullptr) gate_->open();
  }
  ClosedGate(const ClosedGate&) = delete;
  ClosedGate& operator=(const ClosedGate&) = delete;

 private:
  RunGate* gate_;
};

}  // namespace orvane::lv2
