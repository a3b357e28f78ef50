// The executable's command line, run as a real process.
#include <gtest/gtest.h>

#include "host/cli.h"
#include "lib/descriptor_json.h"
#include "support/process.h"

namespace orvane {
namespace {

using test::host_binary;
using test::run;

const std::string kMockScanLine =
    "\nORVANE-SCAN:{\"Found\":[{\"plugin\":{\"format\":\"Clap\",\"path\":\"orvane-mock\",\"id\":"
    "\"orvane.mock.gain\",\"name\":\"Mock Gain\",\"vendor\":\"Orvane\",\"windows\":false},"
    "\"instrument\":false,\"midi_input\":false,\"version\":\"1.0\",\"category\":\"Fx|Dynamics\"},"
    "{\"plugin\":{\"format\":\"Clap\",\"path\":\"orvane-mock\",\"id\":\"orvane.mock.sine\","
    "\"name\":\"Mock Sine\",\"vendor\":\"Orvane\",\"windows\":false},\"instrument\":true,"
    "\"midi_input\":true,\"version\":\"1.0\",\"category\":\"Instrument|Synth\"}]}\n";

TEST(CommandLine, MockScanPrintsTheExactLineWhereverThePortStands) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--scan", "orvane-mock"},
                                             {"--scan", "orvane-mock", "--port", "5"},
                                             {"--port", "5", "--scan", "orvane-mock"},
                                             {"--scan", "orvane-mock/"}}) {
    const auto out = run(host_binary(), args);
    EXPECT_EQ(out.out, kMockScanLine) << args.back();
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(out.exit_code, 0);
  }
}

TEST(CommandLine, UsageErrorsPrintTheUsageLineAndExit2) {
  for (const auto& args : std::vector<std::vector<std::string>>{{},
                                                                {"--scan"},
                                                                {"--port"},
                                                                {"--port", "65536"},
                                                                {"--port", "-1"},
                                                                {"--port", ""},
                                                                {"--port", "+"},
                                                                {"--port", "80x"},
                                                                {"--port", " 80"},
                                                                {"--token", "t"},
                                                                {"--Port", "80"}}) {
    const auto out = run(host_binary(), args);
    EXPECT_EQ(out.err, host::kUsage) << (args.empty() ? "" : args.front());
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.exit_code, 2);
  }
}

TEST(CommandLine, UnsupportedPathsFailInsideTheScanLine) {
  for (const std::string path : {"notes.txt", "name.", ".clap", "dir/..", "plugin"}) {
    const auto out = run(host_binary(), {"--scan", path});
    EXPECT_EQ(out.out, "\nORVANE-SCAN:{\"Failed\":\"unsupported plug-in format: " + path + "\"}\n");
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(out.exit_code, 1);
  }
}

TEST(CommandLine, NothingListeningIsAFatalStartUpError) {
  const auto out = run(host_binary(), {"--port", "0"});
  EXPECT_EQ(out.err.rfind("orvane-plugin-host: connecting to Orvane on port 0: ", 0), 0u)
      << out.err;
  EXPECT_NE(out.err.find(" (os error "), std::string::npos);
  EXPECT_EQ(out.exit_code, 1);
}

TEST(CommandLine, ANonUtf8PathCannotBeEncoded) {
  PluginInfo info = infos()[0];
  info.plugin.path = "plug\xFFin.clap";
  const auto json = to_json(ScanOutput{std::vector{info}});
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().chain(), "path contains invalid UTF-8 characters");
}

TEST(CommandLine, PortParsing) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  for (const Case& c :
       {Case{"65535", 65535}, Case{"+80", 80}, Case{"00080", 80}, Case{"0", 0}, Case{"65536", {}},
        Case{"-1", {}}, Case{"", {}}, Case{"+", {}}, Case{"-", {}}, Case{"80x", {}},
        Case{"8 0", {}}, Case{"++80", {}}, Case{"99999999999999999999", {}}}) {
    EXPECT_EQ(host::parse_port(c.text), c.port) << c.text;
  }
}

TEST(CommandLine, TokenAndModeResolution) {
  using host::HostMode;
  using host::ScanMode;
  const auto host_mode = [](std::vector<std::string> args, std::optional<std::string> env) {
    auto mode = host::parse_arguments(args, std::move(env));
    return std::get_if<HostMode>(&mode) ? std::optional(std::get<HostMode>(mode)) : std::nullopt;
  };
  EXPECT_EQ(host_mode({"--port", "5", "--token", "abc"}, "env")->token, "abc");
  EXPECT_EQ(host_mode({"--port", "5", "--token"}, "env")->token, "env");
  EXPECT_EQ(host_mode({"--port", "5", "--token"}, std::nullopt)->token, "");
  EXPECT_EQ(host_mode({"--port", "5", "--token", ""}, "env")->token, "");
  // "--scan" as the last argument is ignored; as an option value it is the value.
  EXPECT_EQ(host_mode({"--port", "5", "--token", "--scan"}, std::nullopt)->token, "--scan");
  EXPECT_EQ(host_mode({"--port", "5", "--port", "x"}, std::nullopt)->port, 5);
  auto scan = host::parse_arguments({"--scan", "--port", "--port", "5"}, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<ScanMode>(scan));
  EXPECT_EQ(std::get<ScanMode>(scan).path, "--port");
}

}  // namespace
}  // namespace orvane
