#include "realtime/event_ranges.h"

#include <algorithm>

#include "wire/text.h"

namespace orvane {

std::optional<Event> checked_event(const Event& event, std::uint32_t frames) {
  Event checked = event;
  checked.time = frames == 0 ? 0 : std::min(event.time, frames - 1);
  switch (event.kind) {
    case EventKind::NoteOn:
    case EventKind::NoteOff:
      if (event.b1 > 15 || event.b2 > 127) return std::nullopt;
      checked.set_value_f32(static_cast<float>(clamp01(event.value_f32())));
      break;
    case EventKind::Expression:
      if (event.b1 > 15 || event.b2 > 127) return std::nullopt;
      break;
    case EventKind::Midi:
      // Data bytes stay as they are: a note on whose velocity byte is 0x80 is a note on
      // of velocity 0, told apart from a note off only by the eighth bit.
      if (event.b1 < 0x80) return std::nullopt;
      break;
    case EventKind::ParamValue:
      checked.value64 = clamp01(event.value64);
      break;
  }
  return checked;
}

}  // namespace orvane
