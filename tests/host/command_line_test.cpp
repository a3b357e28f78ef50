// The executable's command line, run as a real process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "wire/frame.h"
#include "host/cli.h"
#include "wire/descriptor_json.h"
#include "support/process.h"

namespace orvane {
namespace {

using test::host_binary;
using test::run;

// The exact standard output of a mock scan: a leading newline, the ORVANE-SCAN: prefix and one
// JSON object listing both mock descriptors, then a newline. Tests compare it byte for byte, so
// any change in the writer's field order or spacing fails them.
const std::string kMockScanLine =
    "\nORVANE-SCAN:{\"Found\":[{\"plugin\":{\"format\":\"Clap\",\"path\":\"orvane-mock\",\"id\":"
    "\"orvane.mock.gain\",\"name\":\"Mock Gain\",\"vendor\":\"Orvane\",\"windows\":false},"
    "\"instrument\":false,\"midi_input\":false,\"version\":\"1.0\",\"category\":\"Fx|Dynamics\"},"
    "{\"plugin\":{\"format\":\"Clap\",\"path\":\"orvane-mock\",\"id\":\"orvane.mock.sine\","
    "\"name\":\"Mock Sine\",\"vendor\":\"Orvane\",\"windows\":false},\"instrument\":true,"
    "\"midi_input\":true,\"version\":\"1.0\",\"category\":\"Instrument|Synth\"}]}\n";

TEST(CommandLine, MockScanPrintsTheExactLineWhereverThePortStands) {
  // The four lists show that --port may stand before or after --scan without changing the output,
  // and that a trailing slash on the mock path still yields the same line.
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
  // Each list is a usage error: no arguments, an option missing its value, a port above 65535 or
  // with a sign, empty text, trailing or leading characters, --token with no --port, and an option
  // name in the wrong case. Each must print exactly the usage text on stderr, nothing on stdout,
  // and exit with 2.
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
  // These names have no supported extension; ".clap" shows that a bare extension with no name
  // counts as unsupported too. They are not usage errors: the failure goes into the scan line on
  // stdout, and the exit code is 1.
  for (const std::string path : {"notes.txt", "name.", ".clap", "dir/..", "plugin"}) {
    const auto out = run(host_binary(), {"--scan", path});
    EXPECT_EQ(out.out, "\nORVANE-SCAN:{\"Failed\":\"unsupported plug-in format: " + path + "\"}\n");
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(out.exit_code, 1);
  }
}

// Bytes that are not UTF-8 never reach the JSON the helper writes: they are replaced
// with U+FFFD, in the scan line and in the hello that carries the token.
TEST(CommandLine, BytesThatAreNotUtf8AreReplacedInTheJsonWritten) {
  const auto out = run(host_binary(), {"--scan", "pl\xFFug.txt"});
  EXPECT_EQ(out.out,
            "\nORVANE-SCAN:{\"Failed\":\"unsupported plug-in format: pl\xEF\xBF\xBDug.txt\"}\n");

  // Binding to port 0 on loopback lets the kernel choose a free port, which getsockname then reads
  // back so the helper can be pointed at it.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 2), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  // The helper fails at its second connection once the listener is gone.
  std::thread helper([&] {
    (void)run(host_binary(), {"--port", port, "--token",
                              "a\xFE"
                              "z"});
  });
  // Only the first connection is accepted, and the listener is closed at once, so the helper's
  // next attempt to connect fails, it exits, and join returns.
  const int control = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  ASSERT_GE(control, 0);
  // The first frame on the accepted connection is the hello, whose body is compared as JSON text
  // below.
  const auto hello = bridge::read_frame_body(control);
  ::close(control);
  helper.join();
  ASSERT_TRUE(hello) << hello.error().chain();
  EXPECT_EQ(*hello, "{\"token\":\"a\xEF\xBF\xBDz\",\"version\":3,\"channel\":\"Control\"}");
}

TEST(CommandLine, NothingListeningIsAFatalStartUpError) {
  // With port 0 nothing can be listening. rfind at position 0 checks that stderr starts with the
  // program name and the port, and the next check requires the OS error code in parentheses.
  const auto out = run(host_binary(), {"--port", "0"});
  EXPECT_EQ(out.err.rfind("orvane-plugin-host: connecting to Orvane on port 0: ", 0), 0u)
      << out.err;
  EXPECT_NE(out.err.find(" (os error "), std::string::npos);
  EXPECT_EQ(out.exit_code, 1);
}

// Encoding a descriptor does not replace bad bytes the way the scan line does: to_json fails with
// this error.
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
  // parse_port accepts one leading plus and leading zeros. It rejects a minus sign, empty text, a
  // lone or doubled sign, inner spaces, trailing letters and values above 65535, including ones
  // too long for any integer type.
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
  // Gives the HostMode when parse_arguments chose host mode, and nullopt otherwise; the second
  // argument is the token used when --token has no value.
  const auto host_mode = [](std::vector<std::string> args, std::optional<std::string> env) {
    auto mode = host::parse_arguments(args, std::move(env));
    return std::get_if<HostMode>(&mode) ? std::optional(std::get<HostMode>(mode)) : std::nullopt;
  };
  EXPECT_EQ(host_mode({"--port", "5", "--token", "abc"}, "env")->token, "abc");
  // --token as the last argument takes the fallback, or an empty token when there is none, while
  // an explicit empty value wins over the fallback.
  EXPECT_EQ(host_mode({"--port", "5", "--token"}, "env")->token, "env");
  EXPECT_EQ(host_mode({"--port", "5", "--token"}, std::nullopt)->token, "");
  EXPECT_EQ(host_mode({"--port", "5", "--token", ""}, "env")->token, "");
  // "--scan" as the last argument is ignored; as an option value it is the value.
  EXPECT_EQ(host_mode({"--port", "5", "--token", "--scan"}, std::nullopt)->token, "--scan");
  // A later "--port x" neither replaces the first port nor turns the command line into a usage
  // error.
  EXPECT_EQ(host_mode({"--port", "5", "--port", "x"}, std::nullopt)->port, 5);
  // The word after --scan becomes the path even when it looks like an option.
  auto scan = host::parse_arguments({"--scan", "--port", "--port", "5"}, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<ScanMode>(scan));
  EXPECT_EQ(std::get<ScanMode>(scan).path, "--port");
}

}  // namespace
}  // namespace orvane
