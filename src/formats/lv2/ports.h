#pragma once
// The ports of an LV2 plug-in as the host sees them, read once from its data. The
// adapter builds its parameters from them and the processor its buffers; nothing
// here calls lilv after `read_ports` returns, so the model may be used on any thread.

#include <lilv/lilv.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::lv2 {

class World;

enum class PortKind : std::uint8_t { Audio, Control, Atom, Cv, Other };
enum class PortDirection : std::uint8_t { Input, Output };

/// What a port's `lv2:designation` (or `lv2:reportsLatency`) makes of it.
enum class Designation : std::uint8_t { None, Latency, Enabled, FreeWheeling };

/// One `lv2:scalePoint` of a control port.
struct ScalePoint {
  float value = 0.0f;
  std::string label;
};

/// A control port's range as written in the plug-in's data.
struct ControlRange {
  float minimum = 0.0f;
  float maximum = 1.0f;
  float default_value = 0.0f;
  bool sample_rate = false;  // `lv2:sampleRate`: the bounds are fractions of the rate
  bool integer = false;
  bool enumeration = false;
  bool toggled = false;
  bool logarithmic = false;
  std::vector<ScalePoint> scale_points;  // sorted by value
  std::string unit;                      // display symbol such as "dB", or ""

  /// The bounds and default at `rate` Hz.
  [[nodiscard]] float scaled_minimum(double rate) const;
  [[nodiscard]] float scaled_maximum(double rate) const;
  [[nodiscard]] float scaled_default(double rate) const;
};

struct Port {
  std::uint32_t index = 0;
  std::string symbol;
  std::string name;
  PortKind kind = PortKind::Other;
  PortDirection direction = PortDirection::Input;
  Designation designation = Designation::None;
  bool side_chain = false;  // `lv2:isSideChain`
  bool optional = false;    // `lv2:connectionOptional`
  bool hidden = false;      // `pprops:notOnGUI`
  // Atom ports.
  bool supports_midi = false;           // `atom:supports midi:MidiEvent`
  bool supports_time_position = false;  // `atom:supports time:Position`
  std::uint32_t minimum_size = 0;       // `rsz:minimumSize` in bytes, 0 when not given
  // Control ports.
  ControlRange range;

  [[nodiscard]] bool is_input() const { return direction == PortDirection::Input; }
  [[nodiscard]] bool is_control() const { return kind == PortKind::Control; }
  /// The `lv2:enabled` control input, which stands for the plug-in's bypass.
  [[nodiscard]] bool is_bypass() const {
    return kind == PortKind::Control && direction == PortDirection::Input &&
           designation == Designation::Enabled;
  }
  /// A control input that is a parameter: an undesignated one, or the enabled port as
  /// the bypass.
  [[nodiscard]] bool is_parameter() const {
    return kind == PortKind::Control && direction == PortDirection::Input &&
           (designation == Designation::None || designation == Designation::Enabled);
  }
};

/// Reads every port of `plugin`, in index order. Main thread (lilv).
[[nodiscard]] std::vector<Port> read_ports(const World& world, const LilvPlugin* plugin);

/// The display symbol of an LV2 unit URI ("dB", "Hz", "kHz", "ms", "s", "%", ...), or
/// "" for a unit we do not know. Any thread.
[[nodiscard]] std::string unit_symbol(std::string_view unit_uri);

}  // namespace orvane::lv2
