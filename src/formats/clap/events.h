#pragma once
// Fixed-capacity CLAP event lists. Each slot holds one event of up to 56 bytes,
// 8-byte aligned; capacities are set at construction and never grow.

#include <cstdint>
#include <memory>
#include <optional>

#include "formats/clap/abi.h"
#include "wire/midi.h"
#include "wire/plugin.h"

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

/// A note event (40 bytes, no note id, port 0).
[[nodiscard]] clap_event_note note_event(bool on, std::uint32_t time, std::uint8_t channel,
                                         std::uint8_t key, float velocity);

/// A MIDI event (24 bytes, port 0).
[[nodiscard]] clap_event_midi midi_event(std::uint32_t time, std::uint8_t status,
                                         std::uint8_t data1, std::uint8_t data2);

/// The MIDI form of a note: velocity 0..1 scaled to 0..127 (at least 1 for a note on,
/// where a velocity byte of 0 would mean note off).
[[nodiscard]] clap_event_midi midi_note_event(bool on, std::uint32_t time, std::uint8_t channel,
                                              std::uint8_t key, float velocity);

/// A note expression (40 bytes) for an `Expression` selector: 0 tuning, 1 brightness,
/// 2 pressure.
[[nodiscard]] clap_event_note_expression expression_event(std::uint32_t time, std::uint8_t channel,
                                                          std::uint8_t key, std::uint8_t selector,
                                                          float value);

/// The MIDI form of an expression (`midi_expression`) as an event.
[[nodiscard]] clap_event_midi midi_expression_event(std::uint32_t time, std::uint8_t channel,
                                                    std::uint8_t selector, float value);

/// The transport event of a block (104 bytes, time 0): beats and seconds in fixed
/// point (2^31 per unit), rounded half away from zero.
[[nodiscard]] clap_event_transport transport_event(const Transport& transport);

}  // namespace orvane::clap
