#include "bridge/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace orvane::bridge {
namespace {

using namespace std::chrono_literals;
using Channel = UnboundedChannel<int>;

// A receiver that looks before it sleeps must still see every value in order, the
// end of the sender, and its deadline, whether things happen during the look or after.
TEST(UnboundedChannel, ALookingReceiverMissesNothing) {
  for (const auto spin : {0us, 50us, 20000us}) {
    Channel channel;
    std::thread sender([&] {
      for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(channel.send(i));
        if (i % 100 == 0) std::this_thread::sleep_for(100us);
      }
      channel.close_sender();
    });
    int value = -1;
    for (int i = 0; i < 2000; ++i) {
      ASSERT_EQ(channel.receive(value, 10s, spin), Channel::Status::Received) << spin.count();
      ASSERT_EQ(value, i);
    }
    EXPECT_EQ(channel.receive(value, 10s, spin), Channel::Status::Disconnected);
    sender.join();

    Channel quiet;
    EXPECT_EQ(quiet.receive(value, 1ms, spin), Channel::Status::TimedOut);
    quiet.close_receiver();
    EXPECT_FALSE(quiet.send(1));
  }
}

}  // namespace
}  // namespace orvane::bridge
