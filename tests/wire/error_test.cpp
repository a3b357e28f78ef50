/*
 * Checks the error chain. Context added on top of a failure prints first, with colons between
 * layers, while the kind stays that of the innermost failure. An OS error code prints its system
 * text followed by the number.
 */
#include "wire/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace orvane {
namespace {

Result<int> inner_failure() {
  return fail("frame too large", ErrorKind::InvalidData);
}

Result<int> wrapped() {
  // ORVANE_TRY_CTX returns early with the failure wrapped in this message, so the + 1 is never
  // reached.
  const int value = ORVANE_TRY_CTX(inner_failure(), "reading a request");
  return value + 1;
}

TEST(Error, ChainPrintsOutermostFirstJoinedByColons) {
  auto result = wrapped();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "reading a request: frame too large");
  EXPECT_EQ(result.error().message(), "reading a request");
  EXPECT_EQ(result.error().kind(), ErrorKind::InvalidData);
}

TEST(Error, SystemErrorsPrintDescriptionAndCode) {
  const Error error = Error::os(ECONNREFUSED).context("connecting to Orvane on port 5");
  EXPECT_EQ(error.chain(), "connecting to Orvane on port 5: Connection refused (os error 111)");
  EXPECT_EQ(error.os_code(), ECONNREFUSED);
  EXPECT_FALSE(Error("plain").os_code());
}

}  // namespace
}  // namespace orvane
