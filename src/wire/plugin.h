#pragma once
// The two interfaces every plug-in format implements: `Plugin` (main thread) and
// `Processor` (one audio thread at a time), and the value types crossing them.
// Every parameter value crossing these interfaces is normalized to 0..1.

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wire/descriptor.h"
#include "wire/error.h"

namespace orvane {

/// One parameter as reported by `Plugin::params`.
struct ParamInfo {
  std::uint32_t id = 0;
  std::string name;
  std::string module;
  double default_value = 0.0;  // written as "default"
  std::optional<std::uint32_t> steps;
  bool automatable = false;
  bool hidden = false;
  bool bypass = false;
};

/// Something an opened plug-in reports outside any request.
struct Notice {
  enum class Kind : std::uint8_t {
    ParamChanged = 0,
    ParamsChanged = 1,
    LatencyChanged = 2,
    StateDirty = 3,
    EditorClosed = 4,
  };
  Kind kind = Kind::ParamsChanged;
  std::uint32_t id = 0;         // ParamChanged
  double value = 0.0;           // ParamChanged
  std::optional<bool> gesture;  // ParamChanged: true begins, false ends a gesture
  std::uint32_t latency = 0;    // LatencyChanged

  [[nodiscard]] static Notice param_changed(std::uint32_t id, double value,
                                            std::optional<bool> gesture = std::nullopt) {
    return Notice{Kind::ParamChanged, id, value, gesture, 0};
  }
  [[nodiscard]] static Notice params_changed() { return Notice{Kind::ParamsChanged}; }
  [[nodiscard]] static Notice latency_changed(std::uint32_t samples) {
    return Notice{Kind::LatencyChanged, 0, 0.0, std::nullopt, samples};
  }
  [[nodiscard]] static Notice state_dirty() { return Notice{Kind::StateDirty}; }
  [[nodiscard]] static Notice editor_closed() { return Notice{Kind::EditorClosed}; }

  bool operator==(const Notice& other) const {
    if (kind != other.kind) return false;
    if (kind == Kind::LatencyChanged) return latency == other.latency;
    if (kind == Kind::ParamChanged) {
      return id == other.id && value == other.value && gesture == other.gesture;
    }
    return true;
  }
};

enum class EventKind : std::uint8_t {
  NoteOn = 0,
  NoteOff = 1,
  Midi = 2,
  ParamValue = 3,
  Expression = 4
};

/// One timed event inside an audio block (24 bytes).
struct Event {
  EventKind kind = EventKind::NoteOn;
  std::uint8_t b1 = 0;        // channel, or MIDI status
  std::uint8_t b2 = 0;        // key, or first MIDI data byte
  std::uint8_t b3 = 0;        // second MIDI data byte, or expression type
  std::uint32_t value32 = 0;  // velocity/expression as f32 bits, or parameter id
  double value64 = 0.0;       // ParamValue: normalized value
  std::uint32_t time = 0;     // sample offset inside the block

  [[nodiscard]] float value_f32() const {
    float f;
    std::memcpy(&f, &value32, sizeof f);
    return f;
  }
  void set_value_f32(float f) { std::memcpy(&value32, &f, sizeof f); }

  [[nodiscard]] static Event note_on(std::uint32_t time, std::uint8_t channel, std::uint8_t key,
                                     float velocity) {
    Event e{EventKind::NoteOn, channel, key, 0, 0, 0.0, time};
    e.set_value_f32(velocity);
    return e;
  }
  [[nodiscard]] static Event note_off(std::uint32_t time, std::uint8_t channel, std::uint8_t key,
                                      float velocity) {
    Event e{EventKind::NoteOff, channel, key, 0, 0, 0.0, time};
    e.set_value_f32(velocity);
    return e;
  }
  [[nodiscard]] static Event midi(std::uint32_t time, std::uint8_t status, std::uint8_t d1,
                                  std::uint8_t d2) {
    return Event{EventKind::Midi, status, d1, d2, 0, 0.0, time};
  }
  [[nodiscard]] static Event param_value(std::uint32_t time, std::uint32_t id, double value) {
    return Event{EventKind::ParamValue, 0, 0, 0, id, value, time};
  }
  [[nodiscard]] static Event expression(std::uint32_t time, std::uint8_t channel, std::uint8_t key,
                                        std::uint8_t type, float value) {
    Event e{EventKind::Expression, channel, key, type, 0, 0.0, time};
    e.set_value_f32(value);
    return e;
  }

  bool operator==(const Event&) const = default;
};
static_assert(sizeof(Event) == 24, "Event must stay 24 bytes");

/// The audio configuration given when a processor is created.
struct Setup {
  double sample_rate = 0.0;
  std::uint32_t max_frames = 0;
};

/// The largest block a processor is made for. Buffers are sized from `max_frames`
/// before any block runs, so a huge value would commit memory nobody uses.
inline constexpr std::uint32_t kMaxFramesLimit = 65536;

/// Whether a processor may be made for `setup`: a finite sample rate above 0 and
/// `max_frames` from 1 to `kMaxFramesLimit`. Checked before anything is allocated.
[[nodiscard]] Result<void> check_setup(const Setup& setup);

/// The host's musical position for one block.
struct Transport {
  bool looping = false;
  double loop_start = 0.0;
  double loop_end = 0.0;
  double tempo = 0.0;
  double position = 0.0;
  std::uint16_t numerator = 0;
  std::uint16_t denominator = 0;
  bool playing = false;
  bool recording = false;
};

/// A bounded list of output events over storage owned by the audio worker. It never
/// grows: `push` drops the event once the list is full.
class EventList {
 public:
  EventList() = default;
  EventList(Event* storage, std::uint32_t capacity) : data_(storage), capacity_(capacity) {}

  /// Audio thread; no allocation. False when the list is full and the event dropped.
  bool push(const Event& event) {
    if (size_ >= capacity_) return false;
    data_[size_++] = event;
    return true;
  }
  void clear() { size_ = 0; }
  [[nodiscard]] std::uint32_t size() const { return size_; }
  [[nodiscard]] std::uint32_t capacity() const { return capacity_; }
  [[nodiscard]] bool full() const { return size_ >= capacity_; }
  [[nodiscard]] std::span<const Event> events() const { return {data_, size_}; }
  [[nodiscard]] const Event& operator[](std::uint32_t i) const { return data_[i]; }

 private:
  Event* data_ = nullptr;
  std::uint32_t capacity_ = 0;
  std::uint32_t size_ = 0;
};

/// The argument of `Processor::process`; borrows the worker's memory for one call.
struct ProcessBlock {
  Transport transport;
  std::span<const float> input_left;  // `frames` samples, or empty without main input
  std::span<const float> input_right;
  std::span<float> output_left;  // `frames` samples, zero-filled before the call
  std::span<float> output_right;
  std::span<const Event> events;
  EventList* out_events = nullptr;
  std::uint32_t frames = 0;
  struct Aux {
    std::span<const float> left;
    std::span<const float> right;
  };
  std::optional<Aux> aux;  // side-chain input, when the block carries one
};

/// What a plug-in's editor is attached to.
struct ParentHandle {
  enum class Kind : std::uint8_t { Cocoa = 0, Win32 = 1, X11 = 2, Wayland = 3 };
  Kind kind = Kind::X11;
  std::uintptr_t handle = 0;  // for X11: the window id
};

/// A window made by a `WindowHost`.
struct NativeWindow {
  std::uint32_t id = 0;
  ParentHandle parent;
};

/// Gives an adapter its editor window. One per instance. Main thread.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  [[nodiscard]] virtual bool is_wayland() { return false; }
  [[nodiscard]] virtual bool x11_available() { return false; }
  [[nodiscard]] virtual float x11_scale() { return 1.0f; }
  [[nodiscard]] virtual Result<NativeWindow> create_x11(std::string_view title, std::uint32_t width,
                                                        std::uint32_t height, bool resizable);
  [[nodiscard]] virtual Result<NativeWindow> create(std::string_view title, std::uint32_t width,
                                                    std::uint32_t height, bool resizable) = 0;
  virtual void resize(std::uint32_t id, std::uint32_t width, std::uint32_t height) = 0;
  virtual void close(std::uint32_t id) = 0;
};

/// The message of every window request that cannot reach a window system.
inline constexpr std::string_view kNoX11Windows = "no X11 windows here";

/// The real-time side of one instance. Used by one audio thread at a time.
class Processor {
 public:
  virtual ~Processor() = default;
  /// Audio thread; no allocation, no locks, no I/O.
  virtual void process(ProcessBlock& block) = 0;
  [[nodiscard]] virtual bool is_asynchronous() { return false; }
  /// Audio thread. Starts a block; true while it is still pending.
  [[nodiscard]] virtual bool begin_process(ProcessBlock& block) {
    process(block);
    return false;
  }
  /// Audio thread. Only asynchronous processors have pending blocks.
  [[nodiscard]] virtual bool poll_process();
  /// Audio thread; drops sounding notes and tails.
  virtual void reset() = 0;
};

/// One opened plug-in instance. Main thread only.
class Plugin {
 public:
  virtual ~Plugin() = default;
  [[nodiscard]] virtual const PluginInfo& info() const = 0;
  [[nodiscard]] virtual std::vector<ParamInfo> params() = 0;
  [[nodiscard]] virtual double value(std::uint32_t id) = 0;
  virtual void set_value(std::uint32_t id, double value) = 0;
  [[nodiscard]] virtual std::string format_value(std::uint32_t id, double value) = 0;
  [[nodiscard]] virtual std::optional<double> parse_value(std::uint32_t id,
                                                          std::string_view text) = 0;
  [[nodiscard]] virtual std::uint32_t latency() = 0;
  [[nodiscard]] virtual Result<std::vector<std::uint8_t>> save_state() = 0;
  [[nodiscard]] virtual Result<void> load_state(std::span<const std::uint8_t> bytes) = 0;
  [[nodiscard]] virtual bool has_editor() = 0;
  [[nodiscard]] virtual bool editor_available(WindowHost& windows) = 0;
  [[nodiscard]] virtual Result<void> open_editor(WindowHost& windows) = 0;
  virtual void close_editor(WindowHost& windows) = 0;
  [[nodiscard]] virtual bool editor_open() = 0;
  /// The user resized the editor's window to `width` x `height`: the size the window
  /// should have now, or nothing to leave it as it is (the default, for editors that
  /// do not follow their window).
  [[nodiscard]] virtual std::optional<std::pair<std::uint32_t, std::uint32_t>> editor_resized(
      std::uint32_t /*width*/, std::uint32_t /*height*/) {
    return std::nullopt;
  }
  [[nodiscard]] virtual std::vector<Notice> idle(WindowHost& windows) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<Processor>> processor(double sample_rate,
                                                                     std::uint32_t max_frames) = 0;
};

}  // namespace orvane
