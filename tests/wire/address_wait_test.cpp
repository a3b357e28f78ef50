#include "wire/address_wait.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace orvane::bridge::address_wait {
namespace {

int fake_wait(std::uint32_t*, std::uint32_t, std::uint64_t) {
  return 0;
}
int fake_wake(std::uint32_t*, int) {
  return 0;
}

TEST(AddressWait, TheRecordNeedsBothEntryPoints) {
  EXPECT_FALSE(make_api(&fake_wait, nullptr));
  EXPECT_FALSE(make_api(nullptr, &fake_wake));
  EXPECT_TRUE(make_api(&fake_wait, &fake_wake));
}

TEST(AddressWait, LookedUpOnceAndHiddenOnlyWhileATestAsks) {
  const Api* first = api();
  ASSERT_NE(first, nullptr) << "this Linux kernel has futexes";
  {
    ScopedAbsentForTesting hidden;
    EXPECT_EQ(api(), nullptr);
  }
  EXPECT_EQ(api(), first);
}

TEST(AddressWait, NormalReturnsCarryTheirCodes) {
  std::uint32_t word = 5;
  EXPECT_EQ(wait(*api(), &word, 4, 1'000'000'000), EAGAIN);  // the word already changed
  EXPECT_EQ(wait(*api(), &word, 5, 1'000'000), ETIMEDOUT);
  EXPECT_EQ(wake_any(*api(), &word), 0);  // nobody waiting
}

// The word is shared between processes: a private wait would never see this wake.
TEST(AddressWait, WakesAWaiterInAnotherProcess) {
  void* shared = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* word = static_cast<std::uint32_t*>(shared);
  auto* ready = word + 1;
  const Api& calls = *api();
  const pid_t child = fork();
  if (child == 0) {
    std::atomic_ref<std::uint32_t>(*ready).store(1);
    // Woken (0) or too late to sleep (EAGAIN) is right; only a wake that never
    // arrives runs into the ten-second time-out.
    int error;
    do {
      error = wait(calls, word, 0, 10'000'000'000);
    } while (error == EINTR);
    _exit(error == 0 || error == EAGAIN ? 0 : 1);
  }
  while (std::atomic_ref<std::uint32_t>(*ready).load() == 0) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it reach the wait
  std::atomic_ref<std::uint32_t>(*word).store(1);
  EXPECT_EQ(wake_any(calls, word), 0);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  munmap(shared, 4096);
}

}  // namespace
}  // namespace orvane::bridge::address_wait
