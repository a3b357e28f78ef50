// Fuzz target: decoding a `Command` from any frame body. Beyond not crashing, a
// command that decodes must encode and decode again to the same command.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "wire/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane::bridge;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto command = decode_message<Command>(body);
  if (!command) {
    // Every failure carries a positioned message.
    if (command.error().chain().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  const auto text = to_json(*command);
  if (!text) {
    std::fprintf(stderr, "decoded command does not encode: %s\n", text.error().chain().c_str());
    std::abort();
  }
  const auto again = decode_message<Command>(*text);
  if (!again || !(*again == *command)) {
    std::fprintf(stderr, "command does not round-trip: %s\n", text->c_str());
    std::abort();
  }
  return 0;
}
