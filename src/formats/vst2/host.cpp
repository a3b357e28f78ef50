/*
 * Implements the one host callback every VST2 plug-in calls, together with the HostState it
 * reports into. The callback first finds the instance's state: the thread-local CREATING while the
 * entry point runs, otherwise AEffect.user. It then either answers a query directly or records
 * what the plug-in said, putting automation marks in per-parameter slots, window sizes and flags
 * in atomics, and MIDI in the current block's event list. The audio thread publishes transport
 * through store_transport for callers outside processing, and the main thread later calls drain to
 * turn the marks into notices.
 */
#include "formats/vst2/host.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "realtime/event_ranges.h"

namespace orvane::vst2 {

// Thread-local, so creating or processing different plug-ins on different threads never mixes up
// their states.
thread_local HostState* CREATING = nullptr;
thread_local HostState* PROCESSING = nullptr;
thread_local bool SUPPRESS = false;

namespace {

// Returned by audioMasterGetTime to callers that are not processing this plug-in.
thread_local abi::VstTimeInfo OFF_AUDIO_TIME{};

constexpr std::string_view kHostName = "Orvane";

// Names answered with 1 by audioMasterCanDo; any other text gets -1. Matching is exact and
// case-sensitive.
constexpr std::string_view kCanDo[] = {"sizeWindow",         "supplyIdle",       "supportShell",
                                       "sendVstEvents",      "shellCategory",    "sendVstTimeInfo",
                                       "sendVstMidiEvent",   "receiveVstEvents", "startStopProcess",
                                       "receiveVstMidiEvent"};

// CREATING takes priority because AEffect.user is not set yet during the entry point.
// HostState::from checks alignment and tag, so a user pointer that is not a state yields null.
HostState* find_state(abi::AEffect* effect) {
  if (CREATING != nullptr) return HostState::from(CREATING);
  if (effect != nullptr) return HostState::from(effect->user);
  return nullptr;
}

// Marks a parameter slot when the plug-in reports on a thread the host is not
// changing parameters on.
void mark(HostState* state, abi::VstInt32 index, std::uint8_t bits, const float* value) {
  // While the host itself sets a parameter on this thread, the plug-in's echoed automation would
  // otherwise come back as a user change.
  if (state == nullptr || SUPPRESS) return;
  ParamSlot* slot = state->slot(index);
  if (slot == nullptr) return;
  // The value is stored before the release fetch_or on marks. drain's acq_rel exchange of marks
  // therefore also sees this value.
  if (value != nullptr) slot->value.store(*value, std::memory_order_relaxed);
  slot->marks.fetch_or(bits, std::memory_order_release);
  // dirty is set last, which lets drain skip scanning every slot when nothing was marked.
  state->dirty.store(true, std::memory_order_release);
}

// Data bytes are masked to 7 bits and velocity is scaled by 127, so a byte of 100 becomes about
// 0.787. A note-on with velocity 0 becomes a note-off, and other statuses pass through raw.
Event midi_to_event(const abi::VstMidiEvent& midi, std::uint32_t time) {
  const auto status = static_cast<std::uint8_t>(midi.midiData[0]);
  const auto data1 = static_cast<std::uint8_t>(midi.midiData[1]);
  const auto data2 = static_cast<std::uint8_t>(midi.midiData[2]);
  // For example, status 0x93 gives channel 3 and type 0x90.
  const auto channel = static_cast<std::uint8_t>(status & 0x0F);
  const auto key = static_cast<std::uint8_t>(data1 & 0x7F);
  const float velocity = static_cast<float>(data2 & 0x7F) / 127.0f;
  switch (status & 0xF0) {
    case 0x80:
      return Event::note_off(time, channel, key, velocity);
    case 0x90:
      return data2 != 0 ? Event::note_on(time, channel, key, velocity)
                        : Event::note_off(time, channel, key, velocity);
    default:
      return Event::midi(time, status, data1, data2);
  }
}

// Plug-in MIDI output, accepted only from inside this plug-in's processing call.
void take_midi_output(HostState* state, const abi::VstEvents* events) {
  // Output is refused unless this thread is inside this very instance's processing call, because
  // midi_out, block_offset and block_frames describe only that call.
  if (state == nullptr || PROCESSING != state || events == nullptr) return;
  EventList* out = state->midi_out;
  if (out == nullptr) return;
  for (abi::VstInt32 i = 0; i < events->numEvents; ++i) {
    const abi::VstEvent* event = events->events[i];
    if (event == nullptr || event->type != abi::kVstMidiType) continue;
    abi::VstMidiEvent midi;
    // Copying into a local avoids reading through a possibly misaligned pointer. Both records are
    // 32 bytes, so the copy stays within the event.
    std::memcpy(&midi, event, sizeof midi);
    // A negative delta clamps to 0. With block_offset 128 and delta 10 the event time is 138; if
    // checked_event rejects it, the event is skipped.
    const auto delta = static_cast<std::uint32_t>(std::max(midi.deltaFrames, 0));
    const auto checked =
        checked_event(midi_to_event(midi, state->block_offset + delta), state->block_frames);
    // Once the output list is full, the remaining events are discarded.
    if (checked && !out->push(*checked)) return;
  }
}

// During this instance's processing the plug-in gets the live sub-block time. Otherwise the
// snapshot is rebuilt into a thread-local record, so the returned pointer stays valid after return
// and threads don't overwrite each other's copy; the three SMPTE and clock fields are zero.
abi::VstIntPtr get_time(HostState* state) {
  if (state == nullptr) return 0;
  if (PROCESSING == state) return reinterpret_cast<abi::VstIntPtr>(&state->time);
  const TransportSnapshot t = state->load_transport();
  OFF_AUDIO_TIME = abi::VstTimeInfo{
      t.sample_pos, t.sample_rate, t.nano_seconds, t.ppq_pos, t.tempo, t.bar_start, t.cycle_start,
      t.cycle_end,  t.numerator,   t.denominator,  0,         0,       0,           t.flags};
  return reinterpret_cast<abi::VstIntPtr>(&OFF_AUDIO_TIME);
}

}  // namespace

HostState::HostState(std::int32_t current_id_value) : current_id(current_id_value) {}

HostState* HostState::from(void* candidate) {
  // Null and misaligned pointers are rejected before tag is read, since reading through a
  // misaligned HostState is undefined.
  if (candidate == nullptr || reinterpret_cast<std::uintptr_t>(candidate) % alignof(HostState)) {
    return nullptr;
  }
  auto* state = static_cast<HostState*>(candidate);
  return state->tag == kTag ? state : nullptr;
}

void HostState::publish_slots(std::int32_t count) {
  // Only the first call allocates; later calls are ignored.
  if (slot_storage_) return;
  const std::int32_t n = std::max(count, 0);
  // Allocates n+1 slots, so a count of 0 or less still yields an array; slot() never returns the
  // extra one because it checks against n.
  slot_storage_ = std::make_unique<ParamSlot[]>(static_cast<std::size_t>(n) + 1);
  // The release store makes the allocation visible to any thread that acquires a nonzero count.
  slot_count_.store(n, std::memory_order_release);
}

ParamSlot* HostState::slot(std::int32_t index) {
  // Until publication the count is 0, so every index yields null.
  if (index < 0 || index >= slot_count_.load(std::memory_order_acquire)) return nullptr;
  return &slot_storage_[static_cast<std::size_t>(index)];
}

void HostState::store_transport(const TransportSnapshot& t) {
  const double f64[8] = {t.sample_pos, t.sample_rate, t.nano_seconds, t.ppq_pos,
                         t.tempo,      t.bar_start,   t.cycle_start,  t.cycle_end};
  for (std::size_t i = 0; i < 8; ++i) transport_f64_[i].store(f64[i], std::memory_order_relaxed);
  transport_i32_[0].store(t.numerator, std::memory_order_relaxed);
  transport_i32_[1].store(t.denominator, std::memory_order_relaxed);
  transport_i32_[2].store(t.flags, std::memory_order_relaxed);
}

TransportSnapshot HostState::load_transport() const {
  const auto f = [&](std::size_t i) { return transport_f64_[i].load(std::memory_order_relaxed); };
  const auto n = [&](std::size_t i) { return transport_i32_[i].load(std::memory_order_relaxed); };
  return TransportSnapshot{f(0), f(1), f(2), f(3), f(4), f(5), f(6), f(7), n(0), n(1), n(2)};
}

void HostState::drain(std::vector<Notice>& out, abi::AEffect* effect,
                      abi::AEffectGetParameterProc get_parameter, std::int32_t num_params) {
  // Handled separately from dirty; the exchange clears the flag, so each request yields one
  // notice.
  if (update_display.exchange(false, std::memory_order_acq_rel)) {
    out.push_back(Notice::params_changed());
  }
  // dirty is cleared before scanning. A mark that lands mid-scan is either taken in this scan or
  // causes one extra scan next time, and is never lost.
  if (!dirty.exchange(false, std::memory_order_acq_rel)) return;
  const std::int32_t count = slot_count_.load(std::memory_order_acquire);
  for (std::int32_t i = 0; i < count; ++i) {
    ParamSlot& s = slot_storage_[static_cast<std::size_t>(i)];
    const std::uint8_t marks = s.marks.exchange(0, std::memory_order_acq_rel);
    if (marks == 0) continue;
    double value;
    if (marks & ParamSlot::kChanged) {
      value = s.value.load(std::memory_order_relaxed);
    } else {
      // A gesture without a value reads the current value; indices at or beyond num_params report
      // 0.
      value = i < num_params ? get_parameter(effect, i) : 0.0;
    }
    const auto id = static_cast<std::uint32_t>(i);
    // The notices go out as begin, change, end, so a gesture that both started and finished
    // between drains still brackets its change.
    if (marks & ParamSlot::kBegin) out.push_back(Notice::param_changed(id, value, true));
    if (marks & ParamSlot::kChanged) out.push_back(Notice::param_changed(id, value));
    if (marks & ParamSlot::kEnd) out.push_back(Notice::param_changed(id, value, false));
  }
}

abi::VstIntPtr callback(abi::AEffect* effect, abi::VstInt32 opcode, abi::VstInt32 index,
                        abi::VstIntPtr value, void* ptr, float opt) noexcept {
  HostState* state = find_state(effect);
  switch (opcode) {
    case abi::audioMasterAutomate:
      mark(state, index, ParamSlot::kChanged, &opt);
      return 0;
    case abi::audioMasterVersion:
      return abi::kVstVersion;
    case abi::audioMasterCurrentId:
      return state ? state->current_id.load(std::memory_order_relaxed) : 0;
    case abi::audioMasterIdle:
      return 1;
    case abi::audioMasterPinConnected:
      return index > 1 ? 1 : 0;
    case abi::audioMasterWantMidi:
      return 1;
    case abi::audioMasterGetTime:
      return get_time(state);
    case abi::audioMasterProcessEvents:
      take_midi_output(state, static_cast<const abi::VstEvents*>(ptr));
      return 1;
    case abi::audioMasterIOChanged:
      if (state) state->io_changed.store(true, std::memory_order_relaxed);
      return 1;
    case abi::audioMasterNeedIdle:
      if (state) state->need_idle.store(true, std::memory_order_relaxed);
      return 1;
    case abi::audioMasterSizeWindow:
      // index is the width and value the height; for example 800 by 600 packs to 800 << 32 | 600.
      // Sizes below 1 are refused.
      if (value < 1 || index < 1 || state == nullptr) return 0;
      state->pending_size.store((static_cast<std::uint64_t>(index) << 32) |
                                    (static_cast<std::uint64_t>(value) & 0xFFFFFFFFu),
                                std::memory_order_relaxed);
      return 1;
    case abi::audioMasterGetSampleRate:
      // Without a state, the fallbacks are 44100 and 512; the stored rate is truncated to an
      // integer.
      return state ? static_cast<abi::VstIntPtr>(state->sample_rate.load(std::memory_order_relaxed))
                   : 44100;
    case abi::audioMasterGetBlockSize:
      return state ? state->block_size.load(std::memory_order_relaxed) : 512;
    case abi::audioMasterWillReplaceOrAccumulate:
      return 1;
    case abi::audioMasterGetCurrentProcessLevel:
      // Checks whether this thread is processing any plug-in, not only this one.
      return PROCESSING != nullptr ? 2 : 1;
    case abi::audioMasterGetAutomationState:
      return 1;
    case abi::audioMasterGetVendorString:
    case abi::audioMasterGetProductString:
      if (ptr == nullptr) return 0;
      // Writes the name plus a terminator (7 bytes), relying on the caller's buffer being at least
      // that large.
      std::memcpy(ptr, kHostName.data(), kHostName.size());
      static_cast<char*>(ptr)[kHostName.size()] = '\0';
      return 1;
    case abi::audioMasterGetVendorVersion:
      return 1000;
    case abi::audioMasterCanDo: {
      if (ptr == nullptr) return 0;
      // ptr is read as a NUL-terminated string.
      const std::string_view text(static_cast<const char*>(ptr));
      return std::find(std::begin(kCanDo), std::end(kCanDo), text) != std::end(kCanDo) ? 1 : -1;
    }
    case abi::audioMasterGetLanguage:
      return 1;
    case abi::audioMasterUpdateDisplay:
      if (state) state->update_display.store(true, std::memory_order_release);
      return 1;
    case abi::audioMasterBeginEdit:
      mark(state, index, ParamSlot::kBegin, nullptr);
      return 1;
    case abi::audioMasterEndEdit:
      mark(state, index, ParamSlot::kEnd, nullptr);
      return 1;
    default:
      return 0;
  }
}

}  // namespace orvane::vst2
