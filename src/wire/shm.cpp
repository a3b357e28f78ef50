/*
 * Implements the helper's half of the shared-memory link: a ring of sequence-numbered cells that
 * passes instance numbers between processes, an owning wrapper for a whole file mapped shared, and
 * the checks that turn a mapped file into a usable block region or dispatch mapping. Shm::open and
 * open_dispatch both go through Mapping::open, which goes through map_descriptor. The queue
 * functions work on cells inside a DispatchLayout that open_dispatch has validated.
 */
#include "wire/shm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "wire/address_wait.h"
#include "wire/text.h"

namespace orvane::bridge {

// ---------------------------------------------------------------------------------
// Queue

bool queue_push(std::uint32_t& position_word, QueueCell* cells, std::uint32_t value,
                std::uint32_t* at) {
  std::atomic_ref<std::uint32_t> position(position_word);
  std::uint32_t pos = position.load(std::memory_order_relaxed);
  for (;;) {
    QueueCell& cell = cells[pos % kQueueCells];
    const std::uint32_t sequence = shared_load(cell.sequence, std::memory_order_acquire);
    // A cell is free for position pos when its sequence equals pos. The signed difference absorbs
    // the 32-bit wrap: with pos 0xFFFFFFFF and sequence 0 the difference is 1, not a huge unsigned
    // gap.
    const auto diff = static_cast<std::int32_t>(sequence - pos);
    if (diff == 0) {
      if (position.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        // The value is stored before the release store of pos + 1, so a consumer that reads the
        // new sequence with acquire also sees the value.
        shared_store(cell.value, value);
        shared_store(cell.sequence, pos + 1, std::memory_order_release);
        if (at != nullptr) *at = pos;
        return true;
      }
    } else if (diff < 0) {
      return false;  // the consumer has not freed this cell yet: full
    } else {
      const std::uint32_t now = position.load(std::memory_order_relaxed);
      // Another producer moved on; a cell ahead of an unmoved position is corrupt
      // memory, reported as full rather than spun on.
      if (now == pos) return false;
      pos = now;
    }
  }
}

bool queue_taken(QueueCell* cells, std::uint32_t at) {
  // A push at `at` leaves the sequence at at + 1, and queue_pop replaces it with at + 4096, so any
  // other value means the cell was consumed: with at 5, a sequence of 6 means still waiting and
  // 4101 means taken.
  return shared_load(cells[at % kQueueCells].sequence, std::memory_order_acquire) != at + 1;
}

std::optional<std::uint32_t> queue_pop(std::uint32_t& position_word, QueueCell* cells) {
  std::atomic_ref<std::uint32_t> position(position_word);
  std::uint32_t pos = position.load(std::memory_order_relaxed);
  for (;;) {
    QueueCell& cell = cells[pos % kQueueCells];
    const std::uint32_t sequence = shared_load(cell.sequence, std::memory_order_acquire);
    // Published cells carry pos + 1. A pop sets the sequence to pos + 4096, which is exactly what
    // queue_push waits for one lap later: the pop at position 1 frees cell 1 for the push at
    // position 4097.
    const auto diff = static_cast<std::int32_t>(sequence - (pos + 1));
    if (diff == 0) {
      if (position.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        const std::uint32_t value = shared_load(cell.value);
        shared_store(cell.sequence, pos + kQueueCells, std::memory_order_release);
        return value;
      }
    } else if (diff < 0) {
      return std::nullopt;  // nothing published here yet: empty
    } else {
      // Another consumer took this cell; a cell ahead of an unmoved position is
      // corrupt memory, reported as empty rather than spun on.
      const std::uint32_t now = position.load(std::memory_order_relaxed);
      if (now == pos) return std::nullopt;
      pos = now;
    }
  }
}

// ---------------------------------------------------------------------------------
// Mapping

Mapping::Mapping(Mapping&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), length_(std::exchange(other.length_, 0)) {}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    // Without the self check, a self move would unmap the region and then keep its dangling
    // address.
    if (address_ != nullptr) munmap(address_, length_);
    address_ = std::exchange(other.address_, nullptr);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

Mapping::~Mapping() {
  if (address_ != nullptr) munmap(address_, length_);
}

Result<Mapping> Mapping::map_descriptor(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return fail(Error::last_os());
  Mapping mapping;
  // An empty file maps to nothing; the layout checks then call it too small.
  if (info.st_size <= 0) return mapping;
  const auto length = static_cast<std::size_t>(info.st_size);
  void* address = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) return fail(Error::last_os());
  mapping.address_ = static_cast<std::uint8_t*>(address);
  mapping.length_ = length;
  return mapping;
}

Result<Mapping> Mapping::open(const std::string& path) {
  ORVANE_TRY_VOID(refuse_nul(path));
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail(Error::last_os());
  auto mapping = map_descriptor(fd);
  ::close(fd);
  return mapping;
}

// ---------------------------------------------------------------------------------
// Validation

Result<Shm> Shm::open(const std::string& path) {
  Mapping mapping = ORVANE_TRY_CTX(Mapping::open(path), "mapping " + lossy_utf8(path));
  if (mapping.length() < sizeof(BlockHeader)) return fail("shared memory too small");
  const auto& header = *reinterpret_cast<const BlockHeader*>(mapping.address());
  if (header.magic != kBlockMagic || header.version != kLayoutVersion) {
    return fail("shared memory has the wrong format");
  }
  // Read once: Orvane could change the header while we look at it.
  const std::uint32_t frames_cap = header.frames_cap;
  const std::uint32_t events_cap = header.events_cap;
  // The size is computed in 64 bits, so capacities read from the header cannot wrap. With
  // frames_cap 512 and events_cap 256, six float channels take 12,288 bytes and end at 12,416, and
  // two 24-byte event arrays add 12,288, for 24,704 bytes.
  if (mapping.length() < block_region_size(frames_cap, events_cap)) {
    return fail("shared memory too small");
  }
  Shm shm;
  shm.mapping_ = std::move(mapping);
  shm.frames_cap_ = frames_cap;
  shm.events_cap_ = events_cap;
  shm.input_events_ = block_audio_end(frames_cap);
  // The output array starts events_cap records after the input array; in the example above, at
  // 12,416 + 6,144 = 18,560.
  shm.output_events_ = shm.input_events_ + std::uint64_t{24} * events_cap;
  return shm;
}

Result<Mapping> open_dispatch(const std::string& path) {
  Mapping mapping = ORVANE_TRY(Mapping::open(path));
  // The size must match exactly, so an empty file, which map_descriptor returns unmapped, fails
  // here too.
  if (mapping.length() != kDispatchSize) return fail("dispatch mapping has the wrong size");
  const DispatchLayout& layout = dispatch_layout(mapping);
  if (layout.magic != kDispatchMagic || layout.version != kLayoutVersion) {
    return fail("dispatch mapping has the wrong format");
  }
  // A mapping that asks for native waits is refused when address_wait::api() yields null; a zero
  // native_waits skips this check.
  if (layout.native_waits != 0 && address_wait::api() == nullptr) {
    return fail("native shared-address waits are unavailable in this helper");
  }
  return mapping;
}

}  // namespace orvane::bridge
