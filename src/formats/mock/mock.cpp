/*
 * Implements a test plug-in, either an effect or an instrument, with parameters held as atomics in
 * a `ParamStore`. That store is shared between the `Mock` (editor, state, parameter calls) and the
 * single `MockProcessor` it hands out, so values set on one side are seen by the other without
 * locks. Latency changes made through `set_value` or `load_state` are noticed by `watch_latency`
 * and queued until `idle` returns them. The processor applies events sample by sample, scales
 * input by gain (effect) or plays a sine for the last note (instrument), and has switch parameters
 * that crash, hang or stall it on purpose.
 */
#include "formats/mock/mock.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <numbers>

#include "wire/text.h"

namespace orvane::mock {
namespace {

// Indexes into `cells_`; `ParamStore::cell` maps public parameter ids onto them.
constexpr std::size_t kCellGain = 0, kCellLatency = 1, kCellCrash = 2, kCellHang = 3, kCellLate = 4,
                      kCellSlow = 5;
constexpr std::uint8_t kStateMagic[4] = {'M', 'O', 'C', 'K'};
// The magic (4 bytes) plus the gain and latency cells as two 8-byte doubles: 4 + 8 + 8 = 20.
constexpr std::size_t kStateSize = 20;

// Sleeps the whole duration, resuming after signals.
void sleep_for(long seconds, long nanoseconds) {
  timespec left{seconds, nanoseconds};
  // `nanosleep` writes the time still left back into `left`, so each retry after a signal sleeps
  // only the remainder.
  while (nanosleep(&left, &left) == -1 && errno == EINTR) {
  }
}

ParamInfo param(std::uint32_t id, const char* name, double def, std::optional<std::uint32_t> steps,
                bool automatable, bool hidden) {
  return ParamInfo{id, name, "", def, steps, automatable, hidden, false};
}

void put_f64(std::vector<std::uint8_t>& out, double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, 8);
  // Writes the bits low byte first, so the state bytes are the same whatever the host's byte
  // order.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

double get_f64(const std::uint8_t* bytes) {
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  double value;
  std::memcpy(&value, &bits, 8);
  return value;
}

// Parses a whole decimal floating-point text; accepts the usual spellings of
// infinity and not-a-number.
std::optional<double> parse_f64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string copy(text);
  // strtod also takes hexadecimal floats, which a decimal reader must refuse.
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  // Only the text after one optional sign is checked, so "-0x1p3" is refused as well as "0x10".
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    return std::nullopt;
  }
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(copy.c_str(), &end);
  // The whole text must be consumed, so "1.5abc" is refused; `strtod` itself accepts "inf" and
  // "nan".
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

std::string_view trim(std::string_view text) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

ParamStore::ParamStore() {
  for (auto& c : cells_) c.store(0.0, std::memory_order_relaxed);
  // Gain is shown as twice its value, so 0.5 is unity ("1.00x"); every other cell starts at 0,
  // which is off.
  cells_[kCellGain].store(0.5, std::memory_order_relaxed);
}

std::atomic<double>* ParamStore::cell(std::uint32_t id) {
  switch (id) {
    case kGain:
      return &cells_[kCellGain];
    case kLatency:
      return &cells_[kCellLatency];
    case kCrash:
      return &cells_[kCellCrash];
    case kHang:
      return &cells_[kCellHang];
    case kLate:
      return &cells_[kCellLate];
    case kSlow:
      return &cells_[kCellSlow];
    default:
      return nullptr;
  }
}

Mock::Mock(PluginInfo info) : info_(std::move(info)), store_(std::make_shared<ParamStore>()) {}

std::vector<ParamInfo> Mock::params() {
  // An instrument exposes only gain, named "Level"; the other cells exist but are not listed.
  if (info_.instrument) return {param(kGain, "Level", 0.5, std::nullopt, true, false)};
  return {param(kGain, "Gain", 0.5, std::nullopt, true, false),
          param(kLatency, "Latency", 0.0, 1, true, false),
          param(kCrash, "Crash", 0.0, 1, false, true),
          param(kHang, "Hang", 0.0, 1, false, true),
          param(kLate, "Late", 0.0, 1, false, true),
          param(kSlow, "Slow", 0.0, 1, false, true)};
}

double Mock::value(std::uint32_t id) {
  const auto* cell = store_->cell(id);
  return cell ? cell->load(std::memory_order_relaxed) : 0.0;
}

template <class F>
void Mock::watch_latency(F&& change) {
  const std::uint32_t before = latency();
  change();
  const std::uint32_t after = latency();
  // Only effects report latency changes; an instrument's latency is always 0 anyway.
  if (!info_.instrument && after != before) pending_.push_back(Notice::latency_changed(after));
}

void Mock::set_value(std::uint32_t id, double value) {
  auto* cell = store_->cell(id);
  if (cell == nullptr) return;
  // Values are clamped to 0..1 before storing, and the store runs inside `watch_latency` so
  // switching Latency queues a notice.
  watch_latency([&] { cell->store(clamp01(value), std::memory_order_relaxed); });
}

std::string Mock::format_value(std::uint32_t id, double value) {
  if (id == kGain) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2fx", 2.0 * value);
    return text;
  }
  // Every non-gain parameter is a switch, with 0.5 as the threshold between Off and On.
  return value >= 0.5 ? "On" : "Off";
}

std::optional<double> Mock::parse_value(std::uint32_t id, std::string_view text) {
  text = trim(text);
  if (id == kGain) {
    while (!text.empty() && text.back() == 'x') text.remove_suffix(1);
    const auto number = parse_f64(text);
    if (!number) return std::nullopt;
    return *number / 2.0;
  }
  // Matched exactly and case-sensitively after trimming; "on" is refused.
  if (text == "On") return 1.0;
  if (text == "Off") return 0.0;
  return std::nullopt;
}

std::uint32_t Mock::latency() {
  if (info_.instrument) return 0;
  return store_->load(kCellLatency) >= 0.5 ? kLatencySamples : 0;
}

Result<std::vector<std::uint8_t>> Mock::save_state() {
  // Layout: "MOCK", gain, latency, each double little-endian; the other cells are not saved.
  std::vector<std::uint8_t> out(std::begin(kStateMagic), std::end(kStateMagic));
  out.reserve(kStateSize);
  put_f64(out, store_->load(kCellGain));
  put_f64(out, store_->load(kCellLatency));
  return out;
}

Result<void> Mock::load_state(std::span<const std::uint8_t> bytes) {
  // Only exactly 20 bytes starting with the magic are accepted, so longer or truncated data fails.
  if (bytes.size() != kStateSize || std::memcmp(bytes.data(), kStateMagic, 4) != 0) {
    return fail("not a mock state");
  }
  // Both loads happen inside one `watch_latency`, so restoring a state that flips latency queues
  // exactly one notice.
  watch_latency([&] {
    store_->cell(kGain)->store(clamp01(get_f64(bytes.data() + 4)), std::memory_order_relaxed);
    store_->cell(kLatency)->store(clamp01(get_f64(bytes.data() + 12)), std::memory_order_relaxed);
  });
  return {};
}

Result<void> Mock::open_editor(WindowHost& windows) {
  // Opening an editor that is already open does nothing.
  if (editor_open_) return {};
  auto window = windows.create(info_.plugin.name, 320, 200, false);
  if (!window) return fail(std::move(window).error());
  editor_window_ = window->id;
  editor_open_ = true;
  return {};
}

void Mock::close_editor(WindowHost& windows) {
  const bool was_open = editor_open_;
  // The flag is cleared before the window is closed, so a close reached again from within
  // `windows.close` sees the editor as closed.
  editor_open_ = false;
  if (was_open) windows.close(editor_window_);
}

std::vector<Notice> Mock::idle(WindowHost&) {
  // Hands over the queued notices and leaves the queue empty, so each notice is reported once.
  return std::exchange(pending_, {});
}

Result<std::unique_ptr<Processor>> Mock::processor(double sample_rate, std::uint32_t) {
  // Only one processor per `Mock`; it shares `store_`, so parameter changes from either side use
  // the same cells.
  if (processor_taken_) return fail("the processor was already taken");
  processor_taken_ = true;
  return std::make_unique<MockProcessor>(store_, sample_rate, info_.instrument);
}

MockProcessor::MockProcessor(std::shared_ptr<ParamStore> store, double sample_rate, bool instrument)
    : store_(std::move(store)), sample_rate_(sample_rate), instrument_(instrument) {}

void MockProcessor::apply(const Event& event, EventList* out_events) {
  switch (event.kind) {
    case EventKind::NoteOn:
      // Monophonic: a new note replaces the current one and restarts the sine at phase 0.
      key_ = event.b2;
      velocity_ = event.value_f32();
      note_active_ = true;
      phase_ = 0.0;
      break;
    case EventKind::NoteOff:
      // A note-off for a key other than the sounding one is ignored.
      if (note_active_ && key_ == event.b2) note_active_ = false;
      break;
    case EventKind::ParamValue:
      // `value32` carries the parameter id. The clamped value is stored directly, so a latency
      // change made here queues no notice.
      if (auto* cell = store_->cell(event.value32)) {
        double v = event.value64;
        if (v < 0.0) v = 0.0;
        if (v > 1.0) v = 1.0;
        cell->store(v, std::memory_order_relaxed);
      }
      break;
    case EventKind::Midi:
    case EventKind::Expression:
      break;
  }
  const bool note = event.kind == EventKind::NoteOn || event.kind == EventKind::NoteOff;
  // Effects pass note events through to the output list; instruments consume them.
  if (note && !instrument_ && out_events != nullptr) out_events->push(event);
}

void MockProcessor::process(ProcessBlock& block) {
  // Test hooks: deliberately break the real-time rules.
  if (store_->load(kCellCrash) >= 0.5) _exit(kCrashExitStatus);
  if (store_->load(kCellHang) >= 0.5) sleep_for(60, 0);
  if (store_->load(kCellLate) >= 0.5 && !late_done_) {
    late_done_ = true;
    sleep_for(0, 200'000'000);
  }
  if (store_->load(kCellSlow) >= 0.5) sleep_for(0, 2'000'000);

  std::size_t next = 0;
  const auto& events = block.events;
  for (std::uint32_t j = 0; j < block.frames; ++j) {
    while (next < events.size() && events[next].time <= j) apply(events[next++], block.out_events);
    const double cell = store_->load(kCellGain);
    // Gain is read each frame and doubled, so a cell of 0.5 passes input unchanged.
    const auto g = static_cast<float>(cell + cell);
    if (!instrument_) {
      // Input shorter than the block is read as silence for the frames it lacks.
      const float l = j < block.input_left.size() ? block.input_left[j] : 0.0f;
      const float r = j < block.input_right.size() ? block.input_right[j] : 0.0f;
      block.output_left[j] = l * g;
      block.output_right[j] = r * g;
    } else if (note_active_) {
      const float s = velocity_ * static_cast<float>(std::sin(2.0 * std::numbers::pi * phase_)) * g;
      block.output_left[j] = s;
      block.output_right[j] = s;
    } else {
      block.output_left[j] = 0.0f * g;
      block.output_right[j] = 0.0f * g;
    }
    if (note_active_) {
      // Phase advances in cycles per sample: key 69 gives 440 Hz and key 81 gives 880 Hz, so at 48
      // kHz each step adds 880/48000.
      phase_ += 440.0 * std::exp2((static_cast<double>(key_) - 69.0) / 12.0) / sample_rate_;
      // Keeps phase in 0..1 so it never grows large enough to lose precision.
      phase_ -= std::trunc(phase_);
    }
  }
  while (next < events.size()) apply(events[next++], block.out_events);
}

Result<std::unique_ptr<Plugin>> open(const PluginInfo& info) {
  for (auto& candidate : infos()) {
    // Matched by plug-in id only; the rest of the caller's info is replaced by the mock's own
    // entry.
    if (candidate.plugin.id == info.plugin.id) {
      return std::unique_ptr<Plugin>(std::make_unique<Mock>(std::move(candidate)));
    }
  }
  return fail("no mock plug-in " + info.plugin.id);
}

}  // namespace orvane::mock
