// The tool's validator, run as a program on our faulty test plug-ins (each misbehaves in
// exactly one way) and the mock plug-ins.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "wire/json_reader.h"

namespace {

namespace fs = std::filesystem;

// The tool and the faulty plug-ins are found from the directory of ORVANE_HOST_BINARY: the tool
// beside it, the plug-ins in a sibling directory.
const fs::path kBin = fs::path(ORVANE_HOST_BINARY).parent_path();
const fs::path kFaulty = kBin.parent_path() / "faulty-plugins";
const std::string kTool = (kBin / "orvane-bridge").string();
// Every plug-in's report must hold one entry for each of these groups and no others.
const std::string kGroups[] = {"open",     "parameters", "state", "process",
                               "realtime", "editor",     "crash"};

struct Run {
  // Stays -1 when the pipe cannot be opened or the tool did not exit normally, for example when it
  // was killed by a signal.
  int status = -1;
  std::string out;
};

// Runs "orvane-bridge validate `args`"; standard error is dropped.
Run run(const std::string& args) {
  // args go through the shell unquoted, so one string may carry several arguments.
  const std::string command = kTool + " validate " + args + " 2>/dev/null";
  Run result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  // Reads standard output in 4096-byte pieces until fread returns nothing.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    result.out.append(buffer, n);
  }
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

struct GroupEntry {
  std::string group, verdict, detail;
};
struct Plugin {
  std::string path, format, id, name, verdict;
  std::vector<GroupEntry> tests;
  // Returns the first entry for the group, or null when the report lacks it.
  [[nodiscard]] const GroupEntry* group(const std::string& name) const {
    for (const auto& test : tests) {
      if (test.group == name) return &test;
    }
    return nullptr;
  }
};

// Reads the --json output, refusing any key beyond the documented ones.
std::vector<Plugin> parse(const std::string& text) {
  using orvane::json::Reader;
  std::vector<Plugin> plugins;
  Reader r(text);
  // Opens an object and hands each key to on_key, which must consume its value. It stops on a read
  // error or when no key is left.
  const auto fields = [&](auto&& on_key) {
    EXPECT_TRUE(r.begin_object("an object"));
    for (;;) {
      auto key = r.next_key();
      EXPECT_TRUE(key) << key.error().chain();
      if (!key || !*key) break;
      on_key(std::string(**key));
    }
  };
  // On a failed read, the failure is recorded and an empty string returned, so parsing goes on.
  const auto string = [&] {
    auto value = r.string();
    EXPECT_TRUE(value);
    return value ? *value : std::string();
  };
  fields([&](const std::string& key) {
    // The top level may only hold "plugins".
    EXPECT_EQ(key, "plugins");
    EXPECT_TRUE(r.begin_array("the plug-ins"));
    // Stops at the end of the array, and also when the reader reports an error.
    while (r.next_element().value_or(false)) {
      Plugin plugin;
      fields([&](const std::string& field) {
        if (field == "path") {
          plugin.path = string();
        } else if (field == "format") {
          plugin.format = string();
        } else if (field == "id") {
          plugin.id = string();
        } else if (field == "name") {
          plugin.name = string();
        } else if (field == "verdict") {
          plugin.verdict = string();
        } else if (field == "tests") {
          EXPECT_TRUE(r.begin_array("the tests"));
          while (r.next_element().value_or(false)) {
            GroupEntry test;
            fields([&](const std::string& name) {
              if (name == "group") {
                test.group = string();
              } else if (name == "verdict") {
                test.verdict = string();
              } else if (name == "detail") {
                test.detail = string();
              } else {
                // An unknown key fails the test, and its value is skipped so the rest still
                // parses.
                ADD_FAILURE() << "unexpected key " << name;
                (void)r.skip_value();
              }
            });
            plugin.tests.push_back(test);
          }
        } else {
          ADD_FAILURE() << "unexpected key " << field;
          (void)r.skip_value();
        }
      });
      plugins.push_back(std::move(plugin));
    }
  });
  EXPECT_TRUE(r.finish());
  return plugins;
}

bool have_xvfb() {
  // Asks the shell whether Xvfb is on the path.
  return std::system("command -v Xvfb >/dev/null 2>&1") == 0;
}

// Each faulty plug-in against the groups it must fail or warn in; every other group
// passes (the editor's may be skipped without Xvfb, the realtime one after a crash or
// hang in processing). The words must appear in the group's detail.
struct Expected {
  const char* file;
  // Maps a group name to the expected verdict and the words its detail must contain.
  std::map<std::string, std::pair<std::string, std::vector<std::string>>> groups;
};

TEST(Validate, EachFaultyPluginIsCaughtInItsGroupAndNowhereElse) {
  // none.clap lists no group, so each of its groups must pass, or skip for the editor without a
  // display.
  const std::vector<Expected> table = {
      {"none.clap", {}},
      {"allocate.clap", {{"realtime", {"fail", {"allocation", "release", "allocate.clap"}}}}},
      {"lock.clap", {{"realtime", {"fail", {"lock", "pthread_mutex_lock", "lock.clap"}}}}},
      {"file_write.clap", {{"realtime", {"fail", {"I/O", "write (file)", "file_write.clap"}}}}},
      {"nan.clap", {{"process", {"fail", {"not finite", "NaN"}}}}},
      {"denormal.clap", {{"process", {"warn", {"denormal"}}}}},
      {"bad_restore.clap", {{"state", {"fail", {"after loading"}}}}},
      {"garbage_crash.clap",
       {{"state", {"fail", {"SIGILL", "while loading"}}}, {"crash", {"fail", {"state:"}}}}},
      {"hang.clap",
       {{"process", {"fail", {"hung", "while processing"}}},
        {"realtime", {"skip", {}}},
        {"crash", {"fail", {"process:"}}}}},
      {"crash_100.clap",
       {{"process", {"fail", {"SIGILL", "while processing"}}},
        {"realtime", {"skip", {}}},
        {"crash", {"fail", {"process:"}}}}},
      {"editor_crash.clap",
       {{"editor", {"fail", {"SIGILL", "opening the editor"}}}, {"crash", {"fail", {"editor:"}}}}},
  };
  // Without Xvfb or a DISPLAY, the editor group of a plug-in that does not list it must be skipped
  // instead of passed.
  const bool display = have_xvfb() || std::getenv("DISPLAY") != nullptr;
  // Runs with two jobs, a five-second timeout and a fixed seed. Exit status 1 is expected because
  // some plug-ins fail.
  const auto result = run(kFaulty.string() + " --json -j 2 --timeout 5 --seed 7");
  EXPECT_EQ(result.status, 1) << result.out;
  const auto plugins = parse(result.out);
  ASSERT_EQ(plugins.size(), table.size()) << result.out;
  for (const auto& expected : table) {
    SCOPED_TRACE(expected.file);
    const Plugin* found = nullptr;
    // Plug-ins are matched by file name alone.
    for (const auto& plugin : plugins) {
      if (fs::path(plugin.path).filename() == expected.file) found = &plugin;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->format, "Clap");
    EXPECT_EQ(found->id, "org.orvane.test.faulty");
    // Ranks fail above warn above pass, and skip never changes it. For denormal.clap only process
    // warns, so the overall verdict must be warn; for hang.clap two groups fail, so it must be
    // fail.
    std::string worst = "pass";
    for (const auto& group : kGroups) {
      SCOPED_TRACE(group);
      const GroupEntry* test = found->group(group);
      ASSERT_NE(test, nullptr);
      const auto it = expected.groups.find(group);
      if (it == expected.groups.end()) {
        if (group == "editor" && !display) {
          EXPECT_EQ(test->verdict, "skip") << test->detail;
        } else {
          EXPECT_EQ(test->verdict, "pass") << test->detail;
        }
        continue;
      }
      EXPECT_EQ(test->verdict, it->second.first) << test->detail;
      for (const auto& word : it->second.second) {
        EXPECT_NE(test->detail.find(word), std::string::npos) << word << " in " << test->detail;
      }
      if (it->second.first == "fail" || (it->second.first == "warn" && worst != "fail")) {
        worst = it->second.first;
      }
    }
    // The report must hold exactly as many entries as there are groups.
    EXPECT_EQ(found->tests.size(), std::size(kGroups));
    EXPECT_EQ(found->verdict, worst);
  }
}

TEST(Validate, WellBehavedPluginsPassAndTheTextReportNamesEveryGroup) {
  const auto result =
      run("orvane-mock " + (kFaulty / "none.clap").string() + " --level 2 --seed 3");
  EXPECT_EQ(result.status, 0) << result.out;
  for (const auto& group : kGroups) {
    EXPECT_NE(result.out.find(group), std::string::npos) << group;
  }
  EXPECT_EQ(result.out.find("FAIL"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("WARN"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("  PASS  realtime    no allocation, lock, I/O or sleep in"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("0 failed"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("--seed 3)"), std::string::npos) << result.out;
}

TEST(Validate, TheSameRandomStartGivesTheSameReport) {
  const std::string args = "orvane-mock " + (kFaulty / "none.clap").string() + " --json --level 1";
  const auto first = run(args + " --seed 11");
  // The second run adds two jobs. Its JSON must match the first byte for byte, so the job count
  // must not change the report's order or contents.
  const auto second = run(args + " --seed 11 -j 2");
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, second.out);
  EXPECT_EQ(parse(first.out).size(), 3u);  // the two mocks and the faulty plug-in's good twin
}

TEST(Validate, UsageErrorsExitWithTwo) {
  for (const std::string args :
       {"--level 0 orvane-mock", "--level 11 orvane-mock", "--jobs 0 orvane-mock",
        "/no/such/plugin.clap", "--timeout -1 orvane-mock", "--bogus orvane-mock"}) {
    // Levels 0 and 11, zero jobs, a missing plug-in, a negative timeout and an unknown option must
    // each exit 2.
    EXPECT_EQ(run(args).status, 2) << args;
  }
}

}  // namespace
