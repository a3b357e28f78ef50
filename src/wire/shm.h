#pragma once
// The two shared-memory layouts between Orvane and the helper, byte for byte: the
// dispatch mapping (queues and wake words, one per helper) and the block region (one
// per processing instance). Both are little-endian files created by Orvane; the
// helper maps and validates them. The application side (src/orvane) uses the same
// declarations to create them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "wire/error.h"

namespace orvane::bridge {

// ---------------------------------------------------------------------------------
// Layouts

inline constexpr std::uint32_t kLayoutVersion = 3;
inline constexpr std::uint32_t kDispatchMagic = 0x5144504C;  // "LPDQ"
inline constexpr std::uint32_t kBlockMagic = 0x4853504C;     // "LPSH"
inline constexpr std::uint32_t kQueueCells = 4096;
inline constexpr std::uint32_t kInstanceSlots = 4096;
inline constexpr std::size_t kDispatchSize = 786'752;

/// One cache line of a dispatch or completion queue.
struct QueueCell {
  std::uint32_t sequence;
  std::uint32_t value;  // an instance number, 1..4096
  std::uint8_t padding[56];
};
static_assert(sizeof(QueueCell) == 64, "a queue cell is one cache line");

/// One cache line per instance slot: what Orvane waits on for completions.
struct SlotWakeCell {
  std::uint32_t completions;  // native waits: +1 after every finished request
  std::uint32_t queued;       // socket mode: the slot sits in the completion queue
  std::uint8_t padding[56];
};
static_assert(sizeof(SlotWakeCell) == 64, "a slot wake cell is one cache line");

/// The dispatch mapping, exactly 786,752 bytes.
struct DispatchLayout {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t native_waits;       // nonzero: address waits, zero: socket bytes
  std::uint32_t work_wake;          // idle workers wait on this word (native waits)
  std::uint32_t sleepers;           // workers about to sleep or sleeping
  std::uint32_t wake_bytes;         // socket mode: wake bytes sent and not yet taken
  std::uint32_t completion_signal;  // socket mode: a completion byte is in flight
  std::uint8_t reserved0[0x80 - 0x1C];
  std::uint32_t dispatch_head;  // consumer position of the dispatch queue (helper)
  std::uint8_t reserved1[0xC0 - 0x84];
  QueueCell dispatch[kQueueCells];
  std::uint32_t completion_tail;  // producer position of the completion queue (helper)
  std::uint8_t reserved2[0x40140 - 0x400C4];
  QueueCell completion[kQueueCells];
  SlotWakeCell slot_wake[kInstanceSlots];  // instance n at index n - 1
};
static_assert(sizeof(DispatchLayout) == kDispatchSize);
static_assert(offsetof(DispatchLayout, sleepers) == 0x10);
static_assert(offsetof(DispatchLayout, completion_signal) == 0x18);
static_assert(offsetof(DispatchLayout, dispatch_head) == 0x80);
static_assert(offsetof(DispatchLayout, dispatch) == 0xC0);
static_assert(offsetof(DispatchLayout, completion_tail) == 0x400C0);
static_assert(offsetof(DispatchLayout, completion) == 0x40140);
static_assert(offsetof(DispatchLayout, slot_wake) == 0x80140);

/// Block commands, statuses and input flags.
inline constexpr std::uint32_t kCommandProcess = 1;
inline constexpr std::uint32_t kCommandReset = 2;
inline constexpr std::uint32_t kStatusDone = 0x100;
inline constexpr std::uint32_t kStatusUnknownCommand = 0x101;
inline constexpr std::uint32_t kFlagMainInput = 1u << 0;
inline constexpr std::uint32_t kFlagAuxInput = 1u << 1;

/// The 128-byte header of a block region.
struct BlockHeader {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t frames_cap;  // channel buffer length in samples
  std::uint32_t events_cap;  // length of each event array
  std::uint32_t frames;
  std::uint32_t flags;
  std::uint32_t in_events;
  std::uint32_t out_events;  // written by the helper
  std::uint32_t playing;
  std::uint32_t recording;
  std::uint32_t numerator;    // low 16 bits used
  std::uint32_t denominator;  // low 16 bits used
  std::uint32_t looping;
  std::uint32_t reserved0;
  double tempo;
  double position;
  double loop_start;
  double loop_end;
  std::uint64_t reserved1;
  std::uint32_t request;    // written by Orvane (release) before the slot is queued
  std::uint32_t command;    // kCommandProcess or kCommandReset
  std::uint32_t completed;  // written by the helper (release) when `request` is done
  std::uint32_t status;     // written by the helper
  std::uint32_t waiter;     // nonzero: Orvane wants to be woken for this request
  std::uint8_t reserved2[0x80 - 0x74];
};
static_assert(sizeof(BlockHeader) == 128);
static_assert(offsetof(BlockHeader, tempo) == 0x38);
static_assert(offsetof(BlockHeader, loop_end) == 0x50);
static_assert(offsetof(BlockHeader, request) == 0x60);
static_assert(offsetof(BlockHeader, waiter) == 0x70);

/// Channel buffers of a block region, in file order.
enum class BlockChannel : std::uint32_t {
  MainInLeft = 0,
  MainInRight = 1,
  AuxInLeft = 2,
  AuxInRight = 3,
  OutLeft = 4,
  OutRight = 5,
};
inline constexpr std::uint32_t kChannels = 6;

/// Kinds of event records.
inline constexpr std::uint32_t kRecordNoteOn = 1;
inline constexpr std::uint32_t kRecordNoteOff = 2;
inline constexpr std::uint32_t kRecordMidi = 3;
inline constexpr std::uint32_t kRecordParamValue = 4;
inline constexpr std::uint32_t kRecordExpression = 5;

/// One event as it sits in a block region's event arrays (24 bytes).
struct EventRecord {
  std::uint32_t time;
  std::uint32_t kind;
  std::uint8_t b1;
  std::uint8_t b2;
  std::uint8_t b3;
  std::uint8_t reserved;
  std::uint32_t param;
  double value;
};
static_assert(sizeof(EventRecord) == 24);
static_assert(offsetof(EventRecord, param) == 12 && offsetof(EventRecord, value) == 16);

/// Where the channel buffers end: 128 + the next multiple of 64 not below 24 × frames_cap.
[[nodiscard]] constexpr std::uint64_t block_audio_end(std::uint32_t frames_cap) {
  const std::uint64_t audio = std::uint64_t{24} * frames_cap;
  return sizeof(BlockHeader) + (audio + 63) / 64 * 64;
}
/// The smallest valid block region for these capacities.
[[nodiscard]] constexpr std::uint64_t block_region_size(std::uint32_t frames_cap,
                                                        std::uint32_t events_cap) {
  return block_audio_end(frames_cap) + std::uint64_t{48} * events_cap;
}

// ---------------------------------------------------------------------------------
// Atomic access to shared words. The other process runs concurrently, so every shared
// word is read once into a local and written through an atomic reference.

template <class T>
[[nodiscard]] inline T shared_load(T& word, std::memory_order order = std::memory_order_relaxed) {
  return std::atomic_ref<T>(word).load(order);
}
template <class T>
inline void shared_store(T& word, T value, std::memory_order order = std::memory_order_relaxed) {
  std::atomic_ref<T>(word).store(value, order);
}

// ---------------------------------------------------------------------------------
// The bounded multi-producer multi-consumer queue of both directions: 4096 cells with
// sequence numbers, 32-bit positions that wrap. Lock-free, no allocation.

/// Puts `value` at the producer position; false when the queue is full. Any thread.
/// `at`, when given, receives the position the value went to (see `queue_taken`).
[[nodiscard]] bool queue_push(std::uint32_t& position, QueueCell* cells, std::uint32_t value,
                              std::uint32_t* at = nullptr);

/// Whether the value pushed at position `at` has been taken by a consumer (or the
/// cell reused since), as the consumer's release of the cell shows.
[[nodiscard]] bool queue_taken(QueueCell* cells, std::uint32_t at);

/// Takes the value at the consumer position; empty when the queue is empty. Any thread.
[[nodiscard]] std::optional<std::uint32_t> queue_pop(std::uint32_t& position, QueueCell* cells);

// ---------------------------------------------------------------------------------
// Mapped files

/// One file mapped shared, readable and writable, owning address and length; unmapped
/// on destruction. The descriptor is not kept.
class Mapping {
 public:
  Mapping() = default;
  Mapping(Mapping&& other) noexcept;
  Mapping& operator=(Mapping&& other) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();

  /// Maps an existing file as a whole (no creation, no truncation). Main thread.
  [[nodiscard]] static Result<Mapping> open(const std::string& path);
  /// Maps the whole file behind an open descriptor, which stays the caller's.
  [[nodiscard]] static Result<Mapping> map_descriptor(int fd);

  [[nodiscard]] std::uint8_t* address() const { return address_; }
  [[nodiscard]] std::size_t length() const { return length_; }

 private:
  std::uint8_t* address_ = nullptr;
  std::size_t length_ = 0;
};

/// A validated block region: the mapping and what its header says.
class Shm {
 public:
  /// Maps and validates the block region at `path`. Main thread.
  [[nodiscard]] static Result<Shm> open(const std::string& path);

  [[nodiscard]] BlockHeader& header() const {
    return *reinterpret_cast<BlockHeader*>(mapping_.address());
  }
  [[nodiscard]] std::uint32_t frames_cap() const { return frames_cap_; }
  [[nodiscard]] std::uint32_t events_cap() const { return events_cap_; }
  [[nodiscard]] std::uint64_t input_events_offset() const { return input_events_; }
  [[nodiscard]] std::uint64_t output_events_offset() const { return output_events_; }
  [[nodiscard]] float* channel(BlockChannel channel) const {
    return reinterpret_cast<float*>(mapping_.address() + sizeof(BlockHeader)) +
           std::size_t{frames_cap_} * static_cast<std::uint32_t>(channel);
  }
  [[nodiscard]] EventRecord* input_events() const {
    return reinterpret_cast<EventRecord*>(mapping_.address() + input_events_);
  }
  [[nodiscard]] EventRecord* output_events() const {
    return reinterpret_cast<EventRecord*>(mapping_.address() + output_events_);
  }
  [[nodiscard]] const Mapping& mapping() const { return mapping_; }

 private:
  Mapping mapping_;
  std::uint32_t frames_cap_ = 0;
  std::uint32_t events_cap_ = 0;
  std::uint64_t input_events_ = 0;
  std::uint64_t output_events_ = 0;
};

/// Maps and validates the dispatch mapping named by the initialize request: its size,
/// magic and version, and that native waits can be honoured when it asks for them.
/// Main thread.
[[nodiscard]] Result<Mapping> open_dispatch(const std::string& path);

/// The dispatch layout over a validated mapping.
[[nodiscard]] inline DispatchLayout& dispatch_layout(const Mapping& mapping) {
  return *reinterpret_cast<DispatchLayout*>(mapping.address());
}

}  // namespace orvane::bridge
