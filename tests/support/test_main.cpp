/*
 * Records the main thread before any test runs, then runs every test.
 */
#include <gtest/gtest.h>

#include "platform/main_thread.h"

int main(int argc, char** argv) {
  orvane::platform::record_main_thread();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
