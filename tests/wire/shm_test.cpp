/*
 * Checks the shared-memory files that link the application and the helper: a block region with a
 * header, six audio channels and two event arrays, and a fixed-size dispatch mapping. ScratchFile
 * writes hand-made headers, so Shm::open and open_dispatch can be tested against each validation
 * rule. app::Dispatch and app::BlockRegion create real files that the helper side must accept byte
 * for byte. The queue tests drive queue_push and queue_pop over ordinary memory laid out as in the
 * mapping, including position wrap-around and use by several threads.
 */
#include "wire/shm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "wire/address_wait.h"
#include "orvane/audio_transport.h"

namespace orvane::bridge {
namespace {

// A scratch file in /dev/shm with the given bytes, removed afterwards.
class ScratchFile {
 public:
  // O_EXCL makes creation fail if the path already exists, and the write must store every byte so
  // that the file has the full length.
  explicit ScratchFile(const std::vector<std::uint8_t>& bytes)
      : path_(app::unique_shm_path("scratch")) {
    const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
  }
  // Unlinking on destruction means each case leaves nothing behind in /dev/shm.
  ~ScratchFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The header is four native 32-bit words: magic, version, frames cap and events cap. A shorter
// length keeps only the leading bytes of the header, and every byte after the header stays zero.
std::vector<std::uint8_t> block_bytes(std::size_t length, std::uint32_t magic,
                                      std::uint32_t version, std::uint32_t frames_cap,
                                      std::uint32_t events_cap) {
  std::vector<std::uint8_t> bytes(length);
  const std::uint32_t header[] = {magic, version, frames_cap, events_cap};
  // The copy is skipped for length 0, because an empty vector's data() may be null and memcpy
  // needs a valid pointer.
  if (length > 0) std::memcpy(bytes.data(), header, std::min(length, sizeof header));
  return bytes;
}

TEST(Shm, BlockRegionValidationFollowsTheHeader) {
  // The layout behind these cases is 128 header bytes, then 6 channels of 4-byte samples per frame
  // rounded up to 64 bytes, then two event arrays of 24 bytes per event. For example, 512 frames
  // by 256 events gives 128 + 12288 + 2 × 6144 = 24704 bytes. All-ones caps need more bytes than
  // 32 bits can count, and are refused as too small.
  struct Case {
    const char* name;
    std::size_t length;
    std::uint32_t magic, version, frames_cap, events_cap;
    const char* error;  // null: valid
  } cases[] = {
      {"empty file", 0, 0, 0, 0, 0, "shared memory too small"},
      {"127 bytes", 127, kBlockMagic, 3, 0, 0, "shared memory too small"},
      {"wrong magic", 128, 0x12345678, 3, 0, 0, "shared memory has the wrong format"},
      {"wrong version", 4096, kBlockMagic, 2, 1, 0, "shared memory has the wrong format"},
      {"one frame needs 192", 191, kBlockMagic, 3, 1, 0, "shared memory too small"},
      {"one frame", 192, kBlockMagic, 3, 1, 0, nullptr},
      {"512 by 256 one short", 24703, kBlockMagic, 3, 512, 256, "shared memory too small"},
      {"512 by 256", 24704, kBlockMagic, 3, 512, 256, nullptr},
      {"longer files are fine", 30000, kBlockMagic, 3, 512, 256, nullptr},
      {"caps beyond 32 bits of bytes", 4096, kBlockMagic, 3, 0xFFFFFFFF, 0xFFFFFFFF,
       "shared memory too small"},
  };
  // A file under 128 bytes is refused for size before its magic is read. The wrong-version case is
  // made large enough that only the version check can fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFile file(block_bytes(c.length, c.magic, c.version, c.frames_cap, c.events_cap));
    auto shm = Shm::open(file.path());
    if (c.error != nullptr) {
      ASSERT_FALSE(shm);
      EXPECT_EQ(shm.error().chain(), c.error);
    } else {
      ASSERT_TRUE(shm) << shm.error().chain();
      EXPECT_EQ(shm->frames_cap(), c.frames_cap);
      EXPECT_EQ(shm->events_cap(), c.events_cap);
      // The mapping covers the whole file, not only the bytes the caps need.
      EXPECT_EQ(shm->mapping().length(), c.length);
    }
  }
}

TEST(Shm, EventArraysFollowTheAudioRoundedToCacheLines) {
  ScratchFile file(block_bytes(24704, kBlockMagic, 3, 512, 256));
  auto shm = Shm::open(file.path());
  ASSERT_TRUE(shm);
  // 128 + 6 × 512 × 4 = 12416 is where input events start. 256 records of 24 bytes later, at
  // 18560, the output events start.
  EXPECT_EQ(shm->input_events_offset(), 12416u);
  EXPECT_EQ(shm->output_events_offset(), 18560u);
  auto* base = shm->mapping().address();
  // MainInLeft is the first channel, right after the header, and OutRight is the sixth.
  EXPECT_EQ(reinterpret_cast<std::uint8_t*>(shm->channel(BlockChannel::MainInLeft)), base + 128);
  EXPECT_EQ(reinterpret_cast<std::uint8_t*>(shm->channel(BlockChannel::OutRight)),
            base + 128 + 5 * 512 * 4);
  EXPECT_EQ(block_audio_end(1), 192u);
  EXPECT_EQ(block_audio_end(3), 256u);  // 72 bytes round up to 128
  EXPECT_EQ(block_audio_end(8), 320u);  // 192 bytes exactly
}

TEST(Shm, MissingFilesNameThePathAndTheSystemError) {
  const std::string path = "/dev/shm/orvane-no-such-region";
  auto shm = Shm::open(path);
  ASSERT_FALSE(shm);
  // Shm::open puts "mapping" and the path in front of the system error, while open_dispatch gives
  // only the system error.
  EXPECT_EQ(shm.error().chain(), "mapping " + path + ": No such file or directory (os error 2)");

  auto dispatch = open_dispatch(path);
  ASSERT_FALSE(dispatch);
  EXPECT_EQ(dispatch.error().chain(), "No such file or directory (os error 2)");
}

// Writes a 12-byte header of magic, version and native-waits flag, so length must be at least 12.
std::vector<std::uint8_t> dispatch_bytes(std::size_t length, std::uint32_t magic,
                                         std::uint32_t version, std::uint32_t native_waits) {
  std::vector<std::uint8_t> bytes(length);
  const std::uint32_t header[] = {magic, version, native_waits};
  std::memcpy(bytes.data(), header, sizeof header);
  return bytes;
}

TEST(Shm, DispatchMappingValidation) {
  struct Case {
    const char* name;
    std::size_t length;
    std::uint32_t magic, version, native_waits;
    bool hide_native_waits;
    const char* error;
  } cases[] = {
      {"socket mode", kDispatchSize, kDispatchMagic, 3, 0, false, nullptr},
      {"native waits", kDispatchSize, kDispatchMagic, 3, 1, false, nullptr},
      {"one byte too long", kDispatchSize + 1, kDispatchMagic, 3, 0, false,
       "dispatch mapping has the wrong size"},
      {"one byte too short", kDispatchSize - 1, kDispatchMagic, 3, 0, false,
       "dispatch mapping has the wrong size"},
      {"wrong magic", kDispatchSize, kBlockMagic, 3, 0, false,
       "dispatch mapping has the wrong format"},
      {"wrong version", kDispatchSize, kDispatchMagic, 4, 0, false,
       "dispatch mapping has the wrong format"},
      {"native waits asked, none here", kDispatchSize, kDispatchMagic, 3, 1, true,
       "native shared-address waits are unavailable in this helper"},
      {"socket mode needs none", kDispatchSize, kDispatchMagic, 3, 0, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFile file(dispatch_bytes(c.length, c.magic, c.version, c.native_waits));
    // While it lives, ScopedAbsentForTesting makes native shared-address waits unavailable. It is
    // emplaced only for cases that ask for it, and it ends with the loop iteration.
    std::optional<address_wait::ScopedAbsentForTesting> hidden;
    if (c.hide_native_waits) hidden.emplace();
    auto mapping = open_dispatch(file.path());
    if (c.error != nullptr) {
      ASSERT_FALSE(mapping);
      EXPECT_EQ(mapping.error().chain(), c.error);
    } else {
      ASSERT_TRUE(mapping) << mapping.error().chain();
      EXPECT_EQ(mapping->length(), kDispatchSize);
    }
  }
}

// The application side creates what the helper side accepts, byte for byte.
TEST(Shm, FilesCreatedByTheApplicationHaveTheExactLayouts) {
  auto dispatch = app::Dispatch::create(app::unique_shm_path("dispatch"), app::WaitMode::Socket);
  ASSERT_TRUE(dispatch) << dispatch.error().chain();
  auto mapping = open_dispatch(dispatch->path());
  ASSERT_TRUE(mapping);
  const std::uint8_t* bytes = mapping->address();
  // The dispatch header holds "LPDQ", then version 3 at offset 4, then the wait mode at offset 8,
  // where Socket is 0.
  EXPECT_EQ(std::memcmp(bytes, "LPDQ", 4), 0);
  auto word = [&](std::size_t offset) {
    std::uint32_t value;
    std::memcpy(&value, bytes + offset, 4);
    return value;
  };
  EXPECT_EQ(word(4), 3u);
  EXPECT_EQ(word(8), 0u);
  // Cells sit 64 bytes apart. In the arrays at 0xC0 and 0x40140 the first word of cell i holds i,
  // and in the array at 0x80140 it is zero. This is checked for indexes 0, 1 and the last one,
  // 4095.
  for (std::uint32_t i : {0u, 1u, 4095u}) {
    EXPECT_EQ(word(0xC0 + 64 * i), i);
    EXPECT_EQ(word(0x40140 + 64 * i), i);
    EXPECT_EQ(word(0x80140 + 64 * i), 0u);
  }

  // 512 frames by 256 events gives the 24704-byte layout traced in the validation test.
  auto region = app::BlockRegion::create(app::unique_shm_path("block"), 512, 256);
  ASSERT_TRUE(region);
  auto shm = Shm::open(region->path());
  ASSERT_TRUE(shm) << shm.error().chain();
  EXPECT_EQ(std::memcmp(shm->mapping().address(), "LPSH", 4), 0);
  EXPECT_EQ(shm->mapping().length(), 24704u);
  EXPECT_EQ(shm->frames_cap(), 512u);
  EXPECT_EQ(shm->events_cap(), 256u);

  // The two sides see the same bytes through their own mappings.
  region->input_events()[3] = app::param_record(7, 42, 0.25);
  region->channel(BlockChannel::AuxInRight)[511] = 1.5f;
  // The record written with param 42 by the application side reads back through the helper's
  // mapping.
  EXPECT_EQ(shm->input_events()[3].param, 42u);
  EXPECT_EQ(shm->channel(BlockChannel::AuxInRight)[511], 1.5f);

  // Created files go away with their owners; a second one on the same path is refused.
  const std::string path = region->path();
  auto twin = app::BlockRegion::create(path, 1, 1);
  ASSERT_FALSE(twin);
  EXPECT_EQ(twin.error().chain(), "creating " + path + ": File exists (os error 17)");
  // Assigning a new region destroys the old one, which removes its file, so access on the old path
  // then fails.
  region = app::BlockRegion::create(app::unique_shm_path("other"), 1, 0);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

// A queue over plain memory laid out as in the mapping.
struct TestQueue {
  // Sets each cell's sequence as if start values had already passed through. Positions can then
  // begin near the 32-bit wrap while the queue still reads as empty.
  TestQueue(std::uint32_t start = 0) : producer(start), consumer(start) {
    for (std::uint32_t i = 0; i < kQueueCells; ++i) {
      // Cells as they are after `start` values went through the queue.
      const std::uint32_t index = (start + i) % kQueueCells;
      cells[index].sequence = start + i;
    }
  }
  // storage owns the cells, and cells is the raw pointer the queue functions take, as they would
  // take one into the mapping.
  std::vector<QueueCell> storage = std::vector<QueueCell>(kQueueCells);
  QueueCell* cells = storage.data();
  // Producer and consumer positions start out equal, which means empty.
  std::uint32_t producer;
  std::uint32_t consumer;
};

TEST(SharedQueue, HoldsExactly4096InOrderAcrossPositionWrapAround) {
  // With start at 0xFFFFFFFF - 100, the 101st push takes position 0xFFFFFFFF and the next one
  // wraps to 0.
  TestQueue queue(0xFFFFFFFFu - 100);  // positions wrap in the middle of the run
  // A second full round checks that a drained queue takes another 4096 values.
  for (int round = 0; round < 2; ++round) {
    for (std::uint32_t i = 0; i < kQueueCells; ++i) {
      ASSERT_TRUE(queue_push(queue.producer, queue.cells, i + 1));
    }
    // The 4097th push fails.
    EXPECT_FALSE(queue_push(queue.producer, queue.cells, 9999));
    for (std::uint32_t i = 0; i < kQueueCells; ++i) {
      ASSERT_EQ(queue_pop(queue.consumer, queue.cells), i + 1);
    }
    EXPECT_EQ(queue_pop(queue.consumer, queue.cells), std::nullopt);
  }
}

TEST(SharedQueue, APushedValueReadsAsTakenOnlyOnceAConsumerHasIt) {
  TestQueue queue(0xFFFFFFFFu);  // the second push wraps the position
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  // The last argument receives the position the value took: 0xFFFFFFFF for the first push, then 0
  // after the wrap.
  ASSERT_TRUE(queue_push(queue.producer, queue.cells, 1, &first));
  ASSERT_TRUE(queue_push(queue.producer, queue.cells, 2, &second));
  EXPECT_EQ(first, 0xFFFFFFFFu);
  EXPECT_EQ(second, 0u);
  // queue_taken turns true for a position only after that position's value has been popped.
  EXPECT_FALSE(queue_taken(queue.cells, first));
  ASSERT_EQ(queue_pop(queue.consumer, queue.cells), 1u);
  EXPECT_TRUE(queue_taken(queue.cells, first));
  EXPECT_FALSE(queue_taken(queue.cells, second));
}

TEST(SharedQueue, CorruptSequencesReadAsEmptyOrFullInsteadOfSpinning) {
  TestQueue queue;
  queue.cells[0].sequence = 77;  // ahead of both positions
  // Both calls return at once, as empty and as full, instead of retrying on a sequence they do not
  // expect.
  EXPECT_EQ(queue_pop(queue.consumer, queue.cells), std::nullopt);
  EXPECT_FALSE(queue_push(queue.producer, queue.cells, 1));
}

TEST(SharedQueue, ManyProducersAndConsumersLoseNothing) {
  TestQueue queue;
  constexpr std::uint32_t kPerProducer = 20000;
  std::atomic<std::uint64_t> sum{0};
  std::atomic<std::uint32_t> taken{0};
  std::vector<std::thread> threads;
  for (std::uint32_t p = 0; p < 2; ++p) {
    threads.emplace_back([&, p] {
      // The two producers push 1 to 20000 and 20001 to 40000, so every value from 1 to 40000 is
      // pushed once.
      for (std::uint32_t i = 1; i <= kPerProducer; ++i) {
        // A full queue makes the producer yield and try again.
        while (!queue_push(queue.producer, queue.cells, p * kPerProducer + i)) {
          std::this_thread::yield();
        }
      }
    });
  }
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&] {
      // Consumers stop once 40000 values have been taken between them.
      while (taken.load() < 2 * kPerProducer) {
        if (auto value = queue_pop(queue.consumer, queue.cells)) {
          sum += *value;
          ++taken;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::uint64_t n = 2 * kPerProducer;
  // 40000 × 40001 / 2 = 800020000. A duplicated value changes the sum, and a lost one keeps the
  // count from ever reaching 40000.
  EXPECT_EQ(sum.load(), n * (n + 1) / 2);
}

}  // namespace
}  // namespace orvane::bridge
