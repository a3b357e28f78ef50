// `--scan` of VST2 plug-ins through the real helper executable.

#include <gtest/gtest.h>

#include "formats/vst2/vst2_support.h"
#include "support/process.h"

namespace orvane::vst2 {
namespace {

using testing::plugin_path;
using testing::scan_json;

// Runs the real host binary with `--scan` on one plug-in path and captures its exit code and
// output.
test::Output run_scan(const std::string& path) {
  return test::run(test::host_binary(), {"--scan", path});
}

// The scan result is printed on its own line as "ORVANE-SCAN:" followed by JSON. A shell plug-in's
// members get ids made of two parts joined by a colon. A file without the VST2 magic exits with
// code 1 and a Failed message.
TEST(Vst2ScanCommand, PrintsTheScanLine) {
  const auto full = run_scan(plugin_path("full"));
  EXPECT_EQ(full.exit_code, 0);
  EXPECT_EQ(full.out, "\nORVANE-SCAN:{\"Found\":[{\"plugin\":{\"format\":\"Vst2\",\"path\":\"" +
                          plugin_path("full") +
                          "\",\"id\":\"5446756C\",\"name\":\"Test full\",\"vendor\":\"Orvane "
                          "Tests\",\"windows\":false},\"instrument\":false,\"midi_input\":true,"
                          "\"version\":\"1.2.3\",\"category\":\"Fx\"}]}\n");

  const auto shell = run_scan(plugin_path("shell"));
  EXPECT_EQ(shell.exit_code, 0);
  EXPECT_NE(scan_json(shell.out).find("\"id\":\"5368656C:4D656D42\",\"name\":\"Beta\""),
            std::string::npos);

  const auto broken = run_scan(plugin_path("badmagic"));
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_EQ(scan_json(broken.out),
            "{\"Failed\":\"" + plugin_path("badmagic") + " isn't a VST2 plug-in\"}");
}

}  // namespace
}  // namespace orvane::vst2
