// What scripts/setup installs: the demo gets what it builds and runs, the test command
// everything.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "support/process.h"

namespace orvane::test {
namespace {

std::vector<std::string> packages(std::vector<std::string> options) {
  options.insert(options.begin(), std::string(ORVANE_SOURCE_DIR) + "/scripts/setup");
  const auto out = run("/bin/bash", options);
  EXPECT_EQ(out.exit_code, 0) << out.err;
  std::istringstream lines(out.out);
  std::vector<std::string> list;
  for (std::string line; std::getline(lines, line);) list.push_back(line);
  return list;
}

bool has(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

TEST(Setup, TheDemoInstallsOnlyWhatItBuildsAndRuns) {
  const auto demo = packages({"--demo", "--print"});
  const auto all = packages({"--print"});
  for (const char* needed : {"cmake", "ninja-build", "g++", "libx11-dev"}) {
    EXPECT_TRUE(has(demo, needed)) << needed;
  }
  // The test framework, the benchmarks, Xvfb, the fuzzing compiler, Debian plug-ins and
  // the libraries only the command-line tool builds on.
  for (const char* test_only : {"libgtest-dev", "libbenchmark-dev", "xvfb", "clang-19",
                                "dpf-plugins-vst", "libsqlite3-dev", "libcli11-dev"}) {
    EXPECT_FALSE(has(demo, test_only)) << test_only;
    EXPECT_TRUE(has(all, test_only)) << test_only;
  }
  for (const auto& name : demo) EXPECT_TRUE(has(all, name)) << name;
}

}  // namespace
}  // namespace orvane::test
