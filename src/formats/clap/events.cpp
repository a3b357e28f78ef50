/*
 * Builds the fixed-size event lists a CLAP plug-in reads and writes during processing, and the
 * events placed in them. InputEvents and OutputEvents each allocate one array of equal-sized slots
 * at construction and expose a CLAP list table whose ctx holds the object's own address, so the
 * static callbacks the plug-in invokes reach that object. Each stored event is zero-filled and
 * copied whole into a slot, and no call allocates. The free functions fill CLAP event records from
 * host values: parameter changes, notes as CLAP notes or raw MIDI, note expressions, and a
 * transport record in CLAP fixed-point time.
 */
#include "formats/clap/events.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "wire/text.h"

namespace orvane::clap {

// A capacity of 0 still allocates one slot so slots_ is never null, while capacity_ stays 0 and
// every push is refused.
InputEvents::InputEvents(std::uint32_t capacity)
    : slots_(std::make_unique<EventSlot[]>(capacity > 0 ? capacity : 1)), capacity_(capacity) {
  list_.ctx = this;
  list_.size = size_of;
  list_.get = get;
}

bool InputEvents::push(const clap_event_header& event) {
  // Refuses a full list, an event larger than a slot, or one claiming less than a header; clearing
  // the slot first keeps a shorter event from carrying bytes of an earlier one.
  if (size_ >= capacity_ || event.size > kEventSlotSize || event.size < sizeof event) return false;
  EventSlot& slot = slots_[size_++];
  std::memset(slot.bytes, 0, kEventSlotSize);
  std::memcpy(slot.bytes, &event, event.size);
  return true;
}

std::uint32_t InputEvents::size_of(const clap_input_events* list) noexcept {
  // A null list or ctx reads as an empty list instead of a crash in the plug-in.
  if (list == nullptr || list->ctx == nullptr) return 0;
  return static_cast<const InputEvents*>(list->ctx)->size_;
}

const clap_event_header* InputEvents::get(const clap_input_events* list,
                                          std::uint32_t index) noexcept {
  if (list == nullptr || list->ctx == nullptr) return nullptr;
  const auto* self = static_cast<const InputEvents*>(list->ctx);
  if (index >= self->size_) return nullptr;
  // The pointer points into the slot itself and stays valid only until that slot is written again.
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
  // Events of other spaces, types outside the list below and malformed sizes are dropped but
  // answered true, so only a full list makes try_push report failure.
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

// -1 in note_id, port, channel and key makes the change apply to the whole parameter rather than
// to one note.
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

// Channel and key widen to 16 bits unchanged; velocity passes through with no range check.
clap_event_note note_event(bool on, std::uint32_t time, std::uint8_t channel, std::uint8_t key,
                           float velocity) {
  clap_event_note e{};
  e.header = {sizeof(clap_event_note), time, CLAP_CORE_EVENT_SPACE_ID,
              on ? CLAP_EVENT_NOTE_ON : CLAP_EVENT_NOTE_OFF, 0};
  e.note_id = -1;
  e.port_index = 0;
  e.channel = channel;
  e.key = key;
  e.velocity = static_cast<double>(velocity);
  return e;
}

clap_event_midi midi_event(std::uint32_t time, std::uint8_t status, std::uint8_t data1,
                           std::uint8_t data2) {
  clap_event_midi e{};
  e.header = {sizeof(clap_event_midi), time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI, 0};
  e.port_index = 0;
  e.data[0] = status;
  e.data[1] = data1;
  e.data[2] = data2;
  return e;
}

clap_event_midi midi_note_event(bool on, std::uint32_t time, std::uint8_t channel, std::uint8_t key,
                                float velocity) {
  const std::uint8_t v = midi_7bit(velocity);
  // Channel keeps its low 4 bits and key its low 7 (channel 17 becomes 1); a note-on velocity of 0
  // is raised to 1, since in MIDI a note-on with velocity 0 means note-off.
  return on ? midi_event(time, 0x90 | (channel & 0x0F), key & 0x7F, std::max<std::uint8_t>(v, 1))
            : midi_event(time, 0x80 | (channel & 0x0F), key & 0x7F, v);
}

clap_event_note_expression expression_event(std::uint32_t time, std::uint8_t channel,
                                            std::uint8_t key, std::uint8_t selector, float value) {
  clap_event_note_expression e{};
  e.header = {sizeof(clap_event_note_expression), time, CLAP_CORE_EVENT_SPACE_ID,
              CLAP_EVENT_NOTE_EXPRESSION, 0};
  e.expression_id = selector == 0   ? CLAP_NOTE_EXPRESSION_TUNING
                    : selector == 1 ? CLAP_NOTE_EXPRESSION_BRIGHTNESS
                                    : CLAP_NOTE_EXPRESSION_PRESSURE;
  e.note_id = -1;
  e.port_index = 0;
  e.channel = channel;
  e.key = key;
  e.value = static_cast<double>(value);
  return e;
}

clap_event_midi midi_expression_event(std::uint32_t time, std::uint8_t channel,
                                      std::uint8_t selector, float value) {
  const MidiMessage m = midi_expression(channel, selector, value);
  return midi_event(time, m.status, m.data1, m.data2);
}

namespace {
// Same scale as CLAP_BEATTIME_FACTOR and CLAP_SECTIME_FACTOR: 0.25 beats becomes 536870912.
constexpr double kFixedOne = 2147483648.0;  // 2^31 per beat or second

std::int64_t fixed(double units) {
  return round_nearest(units * kFixedOne);
}
}  // namespace

clap_event_transport transport_event(const Transport& t) {
  clap_event_transport e{};
  e.header = {sizeof(clap_event_transport), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_TRANSPORT, 0};
  // The seconds timeline is flagged only with a tempo, because seconds are derived from beats at
  // that tempo.
  const bool has_tempo = t.tempo > 0.0;  // false for NaN too
  const bool has_signature = t.numerator != 0 && t.denominator != 0;
  std::uint32_t flags = CLAP_TRANSPORT_HAS_BEATS_TIMELINE;
  if (t.playing) flags |= CLAP_TRANSPORT_IS_PLAYING;
  if (t.recording) flags |= CLAP_TRANSPORT_IS_RECORDING;
  if (has_tempo) flags |= CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_HAS_SECONDS_TIMELINE;
  if (has_signature) flags |= CLAP_TRANSPORT_HAS_TIME_SIGNATURE;
  if (t.looping) flags |= CLAP_TRANSPORT_IS_LOOP_ACTIVE;
  e.flags = flags;

  // Constant-tempo conversion: 8 beats at 120 BPM gives 4 seconds; with no tempo every seconds
  // field stays 0.
  const auto seconds = [&](double beats) { return has_tempo ? beats * 60.0 / t.tempo : 0.0; };
  e.song_pos_beats = fixed(t.position);
  e.song_pos_seconds = fixed(seconds(t.position));
  e.tempo = has_tempo ? t.tempo : 0.0;
  e.tempo_inc = 0.0;
  // When not looping, the loop fields keep the zeros from e{}.
  if (t.looping) {
    e.loop_start_beats = fixed(t.loop_start);
    e.loop_end_beats = fixed(t.loop_end);
    e.loop_start_seconds = fixed(seconds(t.loop_start));
    e.loop_end_seconds = fixed(seconds(t.loop_end));
  }
  if (has_signature) {
    // Bar length in quarter-note beats: 6/8 gives 3, so position 7.5 lands in bar 2 (counting from
    // 0) starting at beat 6. The 1e-9 lets a position a hair under a bar line from rounding error,
    // such as 2.9999999999 in 3/4, count as the next bar.
    const double bar_length = t.numerator * 4.0 / t.denominator;
    const double bar = std::floor(t.position / bar_length + 1e-9);
    // A position too far out (or not a number) for a 32-bit bar count saturates.
    const double limited =
        std::isnan(bar)
            ? 0.0
            : std::clamp(bar, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                         static_cast<double>(std::numeric_limits<std::int32_t>::max()));
    e.bar_number = static_cast<std::int32_t>(limited);
    e.bar_start = fixed(bar_length * e.bar_number);
  }
  // Copied even without a signature, when they hold 0 and the flag stays clear.
  e.tsig_num = t.numerator;
  e.tsig_denom = t.denominator;
  return e;
}

}  // namespace orvane::clap
