// An application built against the installed package: it starts the installed helper,
// opens the built-in Mock Gain, sets its gain and processes one block through shared
// memory. Exits 0 when the block came back at the gain that was set:
//   consumer <path of orvane-plugin-host>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "orvane/session.h"

using namespace orvane;

namespace {
int fail_with(const std::string& what) {
  std::fprintf(stderr, "consumer: %s\n", what.c_str());
  return 1;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail_with("usage: consumer <helper>");
  auto plugins = app::scan(argv[1], "orvane-mock");
  if (!plugins) return fail_with(plugins.error().chain());
  auto session = app::Session::start({.helper = argv[1]});
  if (!session) return fail_with(session.error().chain());
  auto gain = session->open(plugins->front());
  if (!gain) return fail_with(gain.error().chain());
  if (auto set = gain->set_value(0, 0.25); !set) return fail_with(set.error().chain());
  if (auto prepared = gain->prepare(48000, 64); !prepared) {
    return fail_with(prepared.error().chain());
  }
  const std::vector<float> input(64, 0.5f);
  auto out = gain->process({.frames = 64, .left = input, .right = input});
  if (!out) return fail_with(out.error().chain());
  std::printf("%s at 0.25: 0.5 in, %.4f out\n", gain->info().plugin.name.c_str(), out->left[63]);
  return std::abs(out->left[63] - 0.25f) < 1e-4f ? 0 : 1;
}
