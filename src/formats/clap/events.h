#pragma once
// Fixed-capacity CLAP event lists. Each slot holds one event of up to 56 bytes,
// 8-byte aligned; capacities are set at construction and never grow.

#include <cstdint>
#include <memory>

#include "formats/clap/abi.h"

namespace orvane::clap {

inline constexpr std::uint32_t kEventSlotSize = 56;

struct alignas(8) EventSlot {
  unsigned char bytes[kEventSlotSize];
};

/// The host's input list (`clap_input_events`).
class InputEvents {
 public:
  explicit InputEvents(std::uint32_t capacity);
  InputEvents(const InputEvents&) = delete;
  InputEvents& operator=(const InputEvents&) = delete;

  /// Appends a copy of `event` (at most one slot); false when full. No allocation.
  bool push(const clap_event_header& event);
  void clear() { size_ = 0; }
  [[nodiscard]] std::uint32_t size() const { return size_; }
  [[nodiscard]] bool full() const { return size_ >= capacity_; }
  [[nodiscard]] const clap_input_events* clap() const { return &list_; }

 private:
  static std::uint32_t size_of(const clap_input_events* list) noexcept;
  static const clap_event_header* get(const clap_input_events* list, std::uint32_t index) noexcept;

  std::unique_ptr<EventSlot[]> slots_;
  std::uint32_t capacity_;
  std::uint32_t size_ = 0;
  clap_input_events list_;
};

/// The host's output list (`clap_output_events`). It keeps core note on/off,
/// parameter value, gesture and MIDI events of 16..56 bytes, answers true while
/// dropping every other event, and false only when full.
class OutputEvents {
 public:
  explicit OutputEvents(std::uint32_t capacity);
  OutputEvents(const OutputEvents&) = delete;
  OutputEvents& operator=(const OutputEvents&) = delete;

  void clear() { size_ = 0; }
  [[nodiscard]] std::uint32_t size() const { return size_; }
  [[nodiscard]] const clap_event_header& operator[](std::uint32_t index) const {
    return *reinterpret_cast<const clap_event_header*>(slots_[index].bytes);
  }
  [[nodiscard]] const clap_output_events* clap() const { return &list_; }

 private:
  static bool try_push(const clap_output_events* list, const clap_event_header* event) noexcept;

  std::unique_ptr<EventSlot[]> slots_;
  std::uint32_t capacity_;
  std::uint32_t size_ = 0;
  clap_output_events list_;
};

/// A parameter value event (56 bytes, time 0, no cookie, every note field a wildcard).
[[nodiscard]] clap_event_param_value param_value_event(clap_id id, double plain,
                                                       std::uint32_t time = 0);

}  // namespace orvane::clap
