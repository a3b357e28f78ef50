#include "formats/clap/events.h"

#include <cstring>

namespace orvane::clap {

InputEvents::InputEvents(std::uint32_t capacity)
    : slots_(std::make_unique<EventSlot[]>(capacity > 0 ? capacity : 1)), capacity_(capacity) {
  list_.ctx = this;
  list_.size = size_of;
  list_.get = get;
}

bool InputEvents::push(const clap_event_header& event) {
  if (size_ >= capacity_ || event.size > kEventSlotSize || event.size < sizeof event) return false;
  EventSlot& slot = slots_[size_++];
  std::memset(slot.bytes, 0, kEventSlotSize);
  std::memcpy(slot.bytes, &event, event.size);
  return true;
}

std::uint32_t InputEvents::size_of(const clap_input_events* list) noexcept {
  if (list == nullptr || list->ctx == nullptr) return 0;
  return static_cast<const InputEvents*>(list->ctx)->size_;
}

const clap_event_header* InputEvents::get(const clap_input_events* list,
                                          std::uint32_t index) noexcept {
  if (list == nullptr || list->ctx == nullptr) return nullptr;
  const auto* self = static_cast<const InputEvents*>(list->ctx);
  if (index >= self->size_) return nullptr;
  return reinterpret_cast<const clap_event_header*>(self->slots_[index].bytes);
}

OutputEvents::OutputEvents(std::uint32_t capacity)
    : slots_(std::make_unique<EventSlot[]>(capacity > 0 ? capacity : 1)), capacity_(capacity) {
  list_.ctx = this;
  list_.try_push = try_push;
}

bool OutputEvents::try_push(const clap_output_events* list,
                            const clap_event_header* event) noexcept {
  if (list == nullptr || list->ctx == nullptr || event == nullptr) return false;
  auto* self = static_cast<OutputEvents*>(list->ctx);
  // Read the header field by field: the plug-in's event may be unaligned or short.
  clap_event_header header;
  std::memcpy(&header, event, sizeof header);
  if (header.space_id != CLAP_CORE_EVENT_SPACE_ID) return true;
  switch (header.type) {
    case CLAP_EVENT_NOTE_ON:
    case CLAP_EVENT_NOTE_OFF:
    case CLAP_EVENT_PARAM_VALUE:
    case CLAP_EVENT_PARAM_GESTURE_BEGIN:
    case CLAP_EVENT_PARAM_GESTURE_END:
    case CLAP_EVENT_MIDI:
      break;
    default:
      return true;
  }
  if (header.size < sizeof header || header.size > kEventSlotSize) return true;
  if (self->size_ >= self->capacity_) return false;
  EventSlot& slot = self->slots_[self->size_++];
  std::memset(slot.bytes, 0, kEventSlotSize);
  std::memcpy(slot.bytes, event, header.size);
  return true;
}

clap_event_param_value param_value_event(clap_id id, double plain, std::uint32_t time) {
  clap_event_param_value e{};
  e.header = {sizeof(clap_event_param_value), time, CLAP_CORE_EVENT_SPACE_ID,
              CLAP_EVENT_PARAM_VALUE, 0};
  e.param_id = id;
  e.cookie = nullptr;
  e.note_id = -1;
  e.port_index = -1;
  e.channel = -1;
  e.key = -1;
  e.value = plain;
  return e;
}

}  // namespace orvane::clap
