/*
 * Turns the lilv description of a plug-in into one `Port` record per port index, covering kind,
 * direction, flags, designation, atom buffer size and, for control ports, a `ControlRange`.
 * `read_ports` drives the work and calls `read_range` for control ports. `read_range` reads the
 * bounds through `number_or`, settles them into a consistent range, then adds sorted scale points
 * and a unit symbol. `unit_symbol` maps units from the LV2 units vocabulary to short display text.
 */
#include "formats/lv2/ports.h"

#include <lv2/units/units.h>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "formats/lv2/world.h"

namespace orvane::lv2 {
namespace {

// Returns `fallback` when the node is missing, is not numeric, or holds NaN or infinity, so every
// bound read below is finite.
float number_or(const LilvNode* node, float fallback) {
  if (node == nullptr || !(lilv_node_is_float(node) || lilv_node_is_int(node))) return fallback;
  const float value = lilv_node_as_float(node);
  return std::isfinite(value) ? value : fallback;
}

// The order matters: toggled ports override the bounds, the bounds are then made consistent, and
// only then is the default clamped into them.
ControlRange read_range(const World& world, const LilvPlugin* plugin, const LilvPort* port) {
  const Uris& u = world.uris();
  ControlRange range;
  LilvNode* def = nullptr;
  LilvNode* min = nullptr;
  LilvNode* max = nullptr;
  lilv_port_get_range(plugin, port, &def, &min, &max);
  range.minimum = number_or(min, 0.0f);
  range.maximum = number_or(max, 1.0f);
  // With no declared default, the minimum is used; this reads the minimum already resolved on the
  // line above.
  range.default_value = number_or(def, range.minimum);
  lilv_node_free(def);
  lilv_node_free(min);
  lilv_node_free(max);
  range.sample_rate = lilv_port_has_property(plugin, port, u.sample_rate.get());
  range.integer = lilv_port_has_property(plugin, port, u.integer.get());
  range.enumeration = lilv_port_has_property(plugin, port, u.enumeration.get());
  range.toggled = lilv_port_has_property(plugin, port, u.toggled.get());
  range.logarithmic = lilv_port_has_property(plugin, port, u.logarithmic.get());
  if (range.toggled) {
    range.minimum = 0.0f;
    range.maximum = 1.0f;
  }
  // Collapses an empty or inverted range to one point, so `std::clamp` below always gets lo <= hi;
  // for example, min 5 and max 2 become min 5 and max 5.
  if (!(range.maximum > range.minimum)) range.maximum = range.minimum;
  // A logarithmic mapping needs bounds of one sign away from zero.
  if (range.logarithmic && !(range.minimum * range.maximum > 0.0f)) range.logarithmic = false;
  // A range of min -1 and max 1 has already lost `logarithmic` above, since -1 * 1 is not
  // positive; the default is clamped only after that.
  range.default_value = std::clamp(range.default_value, range.minimum, range.maximum);

  if (LilvScalePoints* points = lilv_port_get_scale_points(plugin, port)) {
    LILV_FOREACH(scale_points, it, points) {
      const LilvScalePoint* point = lilv_scale_points_get(points, it);
      const LilvNode* value = lilv_scale_point_get_value(point);
      // Scale points without a numeric value are skipped rather than stored with a made-up number.
      if (value == nullptr || !(lilv_node_is_float(value) || lilv_node_is_int(value))) continue;
      range.scale_points.push_back(
          ScalePoint{lilv_node_as_float(value), node_text(lilv_scale_point_get_label(point))});
    }
    lilv_scale_points_free(points);
    // A stable sort keeps the declared order of points that share a value.
    std::stable_sort(range.scale_points.begin(), range.scale_points.end(),
                     [](const ScalePoint& a, const ScalePoint& b) { return a.value < b.value; });
  }

  // Only the first `units:unit` value is used.
  if (LilvNodes* units = lilv_port_get_value(plugin, port, world.uris().unit.get())) {
    const LilvNode* unit = lilv_nodes_get_first(units);
    if (unit != nullptr && lilv_node_is_uri(unit)) range.unit = unit_symbol(node_text(unit));
    // A blank node, or a URI that the table does not know, falls back to that unit's own
    // `units:symbol`; if neither gives a symbol, `unit` stays empty.
    if (unit != nullptr && (lilv_node_is_blank(unit) || range.unit.empty())) {
      // A unit of the plug-in's own, with its own symbol.
      if (LilvNode* symbol = lilv_world_get(world.lilv(), unit, u.unit_symbol.get(), nullptr)) {
        range.unit = node_text(symbol);
        lilv_node_free(symbol);
      }
    }
    lilv_nodes_free(units);
  }
  return range;
}

}  // namespace

// A sample-rate range is stored as a fraction of the rate, so a maximum of 0.5 at 48000 Hz scales
// to 24000.
float ControlRange::scaled_minimum(double rate) const {
  return sample_rate ? static_cast<float>(minimum * rate) : minimum;
}
float ControlRange::scaled_maximum(double rate) const {
  return sample_rate ? static_cast<float>(maximum * rate) : maximum;
}
float ControlRange::scaled_default(double rate) const {
  return sample_rate ? static_cast<float>(default_value * rate) : default_value;
}

// Returns an empty string for URIs outside the units namespace and for names missing from the
// table.
std::string unit_symbol(std::string_view uri) {
  static constexpr std::string_view kPrefix = LV2_UNITS_PREFIX;
  if (!uri.starts_with(kPrefix)) return {};
  const std::string_view name = uri.substr(kPrefix.size());
  static constexpr std::pair<std::string_view, std::string_view> kSymbols[] = {
      {"bar", "bars"}, {"beat", "beats"}, {"bpm", "BPM"},     {"cent", "ct"},
      {"cm", "cm"},    {"db", "dB"},      {"degree", "°"},    {"frame", "frames"},
      {"hz", "Hz"},    {"inch", "in"},    {"khz", "kHz"},     {"km", "km"},
      {"m", "m"},      {"mhz", "MHz"},    {"midiNote", "note"}, {"mile", "mi"},
      {"min", "min"},  {"mm", "mm"},      {"ms", "ms"},       {"oct", "oct"},
      {"pc", "%"},     {"s", "s"},        {"semitone12TET", "semi"}};
  for (const auto& [key, symbol] : kSymbols) {
    if (key == name) return std::string(symbol);
  }
  return {};
}

// Every index gets an entry, even when lilv returns no port for it, so `ports[i].index == i`
// holds; such a port keeps the `Port` defaults.
std::vector<Port> read_ports(const World& world, const LilvPlugin* plugin) {
  const Uris& u = world.uris();
  std::vector<Port> ports;
  const std::uint32_t count = lilv_plugin_get_num_ports(plugin);
  ports.reserve(count);
  for (std::uint32_t index = 0; index < count; ++index) {
    const LilvPort* lport = lilv_plugin_get_port_by_index(plugin, index);
    Port port;
    port.index = index;
    if (lport == nullptr) {
      ports.push_back(std::move(port));
      continue;
    }
    port.symbol = node_text(lilv_port_get_symbol(plugin, lport));
    if (LilvNode* name = lilv_port_get_name(plugin, lport)) {
      port.name = node_text(name);
      lilv_node_free(name);
    }
    if (port.name.empty()) port.name = port.symbol;
    const auto is_a = [&](const Node& cls) { return lilv_port_is_a(plugin, lport, cls.get()); };
    // Anything not declared as an output is treated as an input.
    port.direction = is_a(u.output_port) ? PortDirection::Output : PortDirection::Input;
    // The first matching class wins; a port of none of these classes keeps the default `kind`.
    if (is_a(u.audio_port)) {
      port.kind = PortKind::Audio;
    } else if (is_a(u.control_port)) {
      port.kind = PortKind::Control;
    } else if (is_a(u.atom_port)) {
      port.kind = PortKind::Atom;
    } else if (is_a(u.cv_port)) {
      port.kind = PortKind::Cv;
    }
    port.optional = lilv_port_has_property(plugin, lport, u.connection_optional.get());
    port.side_chain = lilv_port_has_property(plugin, lport, u.is_side_chain.get());
    port.hidden = lilv_port_has_property(plugin, lport, u.not_on_gui.get());

    if (LilvNodes* designations = lilv_port_get_value(plugin, lport, u.designation.get())) {
      // When a port carries several recognised designations, the last one in iteration order wins.
      LILV_FOREACH(nodes, it, designations) {
        const LilvNode* d = lilv_nodes_get(designations, it);
        if (lilv_node_equals(d, u.latency.get())) port.designation = Designation::Latency;
        if (lilv_node_equals(d, u.enabled.get())) port.designation = Designation::Enabled;
        if (lilv_node_equals(d, u.free_wheeling.get())) {
          port.designation = Designation::FreeWheeling;
        }
      }
      lilv_nodes_free(designations);
    }
    // A control output flagged `reportsLatency` is marked as the latency port even without a
    // designation, and this overrides any designation found above.
    if (port.kind == PortKind::Control && !port.is_input() &&
        lilv_port_has_property(plugin, lport, u.reports_latency.get())) {
      port.designation = Designation::Latency;
    }

    if (port.kind == PortKind::Atom) {
      port.supports_midi = lilv_port_supports_event(plugin, lport, u.midi_event.get());
      port.supports_time_position = lilv_port_supports_event(plugin, lport, u.time_position.get());
      if (LilvNodes* sizes = lilv_port_get_value(plugin, lport, u.minimum_size.get())) {
        const LilvNode* size = lilv_nodes_get_first(sizes);
        // Only a positive integer minimum size is taken; otherwise the `Port` default stays.
        if (size != nullptr && lilv_node_is_int(size) && lilv_node_as_int(size) > 0) {
          port.minimum_size = static_cast<std::uint32_t>(lilv_node_as_int(size));
        }
        lilv_nodes_free(sizes);
      }
    }
    // Only control ports get a range; the other port kinds keep a default `range`.
    if (port.kind == PortKind::Control) port.range = read_range(world, plugin, lport);
    ports.push_back(std::move(port));
  }
  return ports;
}

}  // namespace orvane::lv2
