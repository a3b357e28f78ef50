// Fuzz target: reading a Standard MIDI File from any bytes. Beyond not crashing,
// hanging or allocating without bound, what reads is a time-ordered list of channel
// messages at finite, non-negative times.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tool/midi_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto events = orvane::tool::read_midi_file(std::span(data, size));
  if (!events) return 0;
  double previous = 0.0;
  for (const auto& event : *events) {
    const auto& m = event.message;
    const bool ok = std::isfinite(event.seconds) && event.seconds >= previous && m.status >= 0x80 &&
                    m.status < 0xF0 && m.data1 < 0x80 && m.data2 < 0x80;
    if (!ok) {
      std::fprintf(stderr, "bad event at %g s: %02x %02x %02x\n", event.seconds, m.status, m.data1,
                   m.data2);
      std::abort();
    }
    previous = event.seconds;
  }
  return 0;
}
