#pragma once
// The newest value of each parameter id, handed from any number of threads to a
// consumer that takes each id's newest value once. Unlike a queue of (id, value)
// pairs it never fills up with old values of one id and never loses the newest: a
// value set while the id's previous value waits replaces it in place.
//
// `ValueSlots` is the table: one slot per id, claimed for good at the id's first
// value. `LatestValues` adds the order in which ids became pending. Both are bounded,
// lock-free and allocation-free after construction, so an audio thread may set and
// take; the only loss is a value of a new id once every slot belongs to another id.

#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>

#include "realtime/mpmc_queue.h"

namespace orvane {

class ValueSlots {
 public:
  /// What `set` did with a value.
  enum class Set : std::uint8_t {
    Replaced,    // the id's earlier value was still pending: this one takes its place
    NowPending,  // the id had nothing pending: its slot (see `set`) now holds a value
    Full,        // every slot belongs to another id: the value is lost
  };

  /// Room for `capacity` distinct ids. Any thread, before the table is shared.
  explicit ValueSlots(std::size_t capacity)
      : capacity_(std::bit_ceil(capacity < 1 ? std::size_t{1} : capacity)),
        slots_(std::make_unique<Slot[]>(capacity_)) {}
  ValueSlots(const ValueSlots&) = delete;
  ValueSlots& operator=(const ValueSlots&) = delete;

  /// Any thread; lock-free, no allocation. Makes `value` the newest of `id`. On
  /// `NowPending`, `slot` is the id's slot: whoever is told must see it taken once.
  [[nodiscard]] Set set(std::uint32_t id, double value, std::size_t& slot) {
    const std::optional<std::size_t> found = claim(id);
    if (!found) return Set::Full;
    slot = *found;
    Slot& s = slots_[*found];
    s.bits.store(std::bit_cast<std::uint64_t>(value), std::memory_order_relaxed);
    // Release: the value above is visible to the `take` that clears the flag.
    return s.pending.exchange(true, std::memory_order_acq_rel) ? Set::Replaced : Set::NowPending;
  }

  /// Any thread; lock-free. The id and newest value of `slot`, which is no longer
  /// pending afterwards; false when it was not pending.
  [[nodiscard]] bool take(std::size_t slot, std::uint32_t& id, double& value) {
    if (slot >= capacity_) return false;
    Slot& s = slots_[slot];
    // Acquire: pairs with the exchange in `set`. A value set after this exchange
    // makes the slot pending again, so it is never lost, at worst taken twice.
    if (!s.pending.exchange(false, std::memory_order_acq_rel)) return false;
    id = static_cast<std::uint32_t>(s.key.load(std::memory_order_acquire) - 1);
    value = std::bit_cast<double>(s.bits.load(std::memory_order_relaxed));
    return true;
  }

  /// How many ids fit.
  [[nodiscard]] std::size_t capacity() const { return capacity_; }

 private:
  struct Slot {
    std::atomic<std::uint64_t> key{0};  // 0 free, else id + 1; never changes once set
    std::atomic<std::uint64_t> bits{0};
    std::atomic<bool> pending{false};
  };

  // Open addressing from the id's hash; a slot once claimed keeps its id.
  std::optional<std::size_t> claim(std::uint32_t id) {
    const std::uint64_t key = std::uint64_t{id} + 1;
    const std::size_t start = static_cast<std::size_t>(id * 0x9E3779B1u) & (capacity_ - 1);
    for (std::size_t probe = 0; probe < capacity_; ++probe) {
      const std::size_t index = (start + probe) & (capacity_ - 1);
      std::uint64_t seen = slots_[index].key.load(std::memory_order_acquire);
      if (seen == 0 &&
          slots_[index].key.compare_exchange_strong(seen, key, std::memory_order_acq_rel))
        return index;
      if (seen == key) return index;
    }
    return std::nullopt;
  }

  const std::size_t capacity_;
  std::unique_ptr<Slot[]> slots_;
};

/// `ValueSlots` with the order in which ids became pending: `take` gives the ids in
/// that order, each with its newest value.
class LatestValues {
 public:
  /// Room for `capacity` distinct ids. Any thread, before it is shared.
  explicit LatestValues(std::size_t capacity) : slots_(capacity), order_(slots_.capacity()) {}

  /// Any thread; lock-free, no allocation. Makes `value` the newest of `id`. False
  /// only when every slot belongs to another id (the value is then lost).
  bool set(std::uint32_t id, double value) {
    std::size_t slot = 0;
    switch (slots_.set(id, value, slot)) {
      case ValueSlots::Set::Full:
        return false;
      case ValueSlots::Set::Replaced:
        return true;
      case ValueSlots::Set::NowPending: {
        // A slot is in the order queue at most once (only the change to pending puts
        // it there), and the queue has room for every slot.
        [[maybe_unused]] const bool queued = order_.try_push(static_cast<std::uint32_t>(slot));
        assert(queued && "a pending slot has its place in the order queue");
        return true;
      }
    }
    return false;
  }

  /// Any thread; lock-free, no allocation. The oldest pending id with its newest
  /// value; false when none is pending.
  [[nodiscard]] bool take(std::uint32_t& id, double& value) {
    for (std::uint32_t slot = 0; order_.try_pop(slot);) {
      if (slots_.take(slot, id, value)) return true;
    }
    return false;
  }

  /// Any thread. How many ids are pending at this moment (others may be setting).
  [[nodiscard]] std::size_t pending() const { return order_.size(); }

  /// Any thread; lock-free. Drops every value pending now.
  void clear() {
    std::uint32_t id = 0;
    double value = 0.0;
    for (std::size_t n = pending(); n > 0 && take(id, value); --n) {
    }
  }

  /// How many distinct ids fit.
  [[nodiscard]] std::size_t capacity() const { return slots_.capacity(); }

 private:
  ValueSlots slots_;
  MpmcQueue<std::uint32_t> order_;
};

}  // namespace orvane
