/*
 * Opens an LV2 plug-in as a Lv2Plugin. It checks and instantiates the plug-in through lilv, shows
 * its control ports and numeric patch properties as normalized parameters, saves and restores its
 * state and drives its editor. Port values live in the Instance's atomic `controls`, one per port;
 * ids below kPatchIdBase are port indices, and higher ids address `patch_values`. Patch changes
 * reach the audio side through `patch_to_audio`, with `patch_backlog_` holding what did not fit,
 * and come back through `patch_to_main` in `idle`, which also gathers latency and editor notices.
 * A new rate or block size makes a fresh instance that carries the old state.
 */
#include "formats/lv2/instance.h"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/port-props/port-props.h>
#include <lv2/units/units.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "formats/lv2/bundle.h"
#include "formats/lv2/convert.h"
#include "formats/lv2/editor.h"
#include "formats/lv2/process.h"
#include "formats/lv2/world.h"
#include "wire/text.h"

namespace orvane::lv2 {
namespace {

// Plug-ins are instantiated at these until a processor asks for its own setup.
constexpr double kOpenRate = 48000.0;
constexpr std::uint32_t kOpenFrames = 4096;

// Unique per call within the process: the pid and a counter, e.g. "orvane-lv2-1234-0", then "-1".
// Falls back to /tmp when no temp directory is known. The folder is only made when a plug-in asks
// for a path.
std::string state_folder() {
  static std::atomic<std::uint32_t> next{0};
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  return (base / ("orvane-lv2-" + std::to_string(::getpid()) + "-" +
                  std::to_string(next.fetch_add(1, std::memory_order_relaxed))))
      .string();
}

// The first value of `predicate`, or `fallback` when that value is missing, not a number, or not
// finite.
float world_number(const World& world, const LilvNode* subject, const Node& predicate,
                   float fallback) {
  LilvNode* value = lilv_world_get(world.lilv(), subject, predicate.get(), nullptr);
  float out = fallback;
  if (value != nullptr && (lilv_node_is_float(value) || lilv_node_is_int(value))) {
    out = lilv_node_as_float(value);
    if (!std::isfinite(out)) out = fallback;
  }
  lilv_node_free(value);
  return out;
}

// The numeric `patch:writable` properties of the plug-in, sorted by URI.
std::vector<PatchParam> read_patch_params(const World& world, const LilvPlugin* plugin) {
  const Uris& u = world.uris();
  // Only these atom types make a property a parameter; any other type, such as a string or a path,
  // is skipped.
  static constexpr const char* kNumeric[] = {LV2_ATOM__Float, LV2_ATOM__Double, LV2_ATOM__Int,
                                             LV2_ATOM__Long, LV2_ATOM__Bool};
  std::vector<PatchParam> params;
  LilvNodes* writable = lilv_world_find_nodes(world.lilv(), lilv_plugin_get_uri(plugin),
                                              u.patch_writable.get(), nullptr);
  LILV_FOREACH(nodes, it, writable) {
    const LilvNode* property = lilv_nodes_get(writable, it);
    if (!lilv_node_is_uri(property)) continue;
    LilvNode* range = lilv_world_get(world.lilv(), property, u.rdfs_range.get(), nullptr);
    const std::string type = node_text(range);
    lilv_node_free(range);
    if (std::find(std::begin(kNumeric), std::end(kNumeric), type) == std::end(kNumeric)) continue;
    PatchParam param;
    param.uri = node_text(property);
    // The property and its range type are mapped to URIDs once, here.
    param.property = URIDS().map(param.uri);
    param.type = URIDS().map(type);
    if (LilvNode* label = lilv_world_get(world.lilv(), property, u.rdfs_label.get(), nullptr)) {
      param.label = node_text(label);
      lilv_node_free(label);
    }
    // A property without a label is named by its URI.
    if (param.label.empty()) param.label = param.uri;
    ControlRange& r = param.range;
    r.toggled = type == LV2_ATOM__Bool;
    r.integer = type == LV2_ATOM__Int || type == LV2_ATOM__Long;
    // A Bool is forced to 0..1; other bounds default to 0 and 1 when not given.
    r.minimum = r.toggled ? 0.0f : world_number(world, property, u.lv2_minimum, 0.0f);
    r.maximum = r.toggled ? 1.0f : world_number(world, property, u.lv2_maximum, 1.0f);
    // Equal or inverted bounds collapse onto the minimum: 5..2 becomes 5..5.
    if (!(r.maximum > r.minimum)) r.maximum = r.minimum;
    // A missing default takes the minimum, and any default is clamped into the bounds.
    r.default_value =
        std::clamp(world_number(world, property, u.lv2_default, r.minimum), r.minimum, r.maximum);
    Node port_property = world.uri(LV2_CORE__portProperty);
    Node logarithmic = world.uri(LV2_PORT_PROPS__logarithmic);
    // Logarithmic only when both bounds are nonzero with the same sign: 20..20000 qualifies, while
    // 0..1 and -1..1 do not.
    r.logarithmic =
        lilv_world_ask(world.lilv(), property, port_property.get(), logarithmic.get()) &&
        r.minimum * r.maximum > 0.0f;
    if (LilvNode* unit = lilv_world_get(world.lilv(), property, u.unit.get(), nullptr)) {
      if (lilv_node_is_uri(unit)) r.unit = unit_symbol(node_text(unit));
      lilv_node_free(unit);
    }
    params.push_back(std::move(param));
  }
  lilv_nodes_free(writable);
  // The order depends only on the URIs, so the id kPatchIdBase + k names the same property
  // whatever order lilv returns them in.
  std::sort(params.begin(), params.end(),
            [](const PatchParam& a, const PatchParam& b) { return a.uri < b.uri; });
  return params;
}

struct DefaultStateTarget {
  Instance* instance;
};

// Takes only float values of float size; other entries are ignored. Each control input whose
// symbol matches gets the value.
void set_default_port(const char* symbol, void* handle, const void* value, std::uint32_t size,
                      std::uint32_t type) noexcept {
  auto* target = static_cast<DefaultStateTarget*>(handle);
  if (target == nullptr || symbol == nullptr || value == nullptr || size != sizeof(float) ||
      type != URIDS().map(LV2_ATOM__Float)) {
    return;
  }
  for (const Port& port : target->instance->ports) {
    if (port.is_control() && port.is_input() && port.symbol == symbol) {
      float v;
      std::memcpy(&v, value, sizeof v);
      target->instance->controls[port.index].store(v, std::memory_order_relaxed);
    }
  }
}

// Instantiates `plugin` at `rate` with blocks of up to `max_frames`.
Result<std::shared_ptr<Instance>> instantiate(const World& world, const LilvPlugin* plugin,
                                              double rate, std::uint32_t max_frames) {
  const Uris& u = world.uris();
  auto instance = std::make_shared<Instance>();
  instance->uri = node_text(lilv_plugin_get_uri(plugin));
  instance->plugin = plugin;

  // Every required feature is checked, and the first unsupported one is named in the error.
  if (LilvNodes* required = lilv_plugin_get_required_features(plugin)) {
    std::optional<std::string> missing;
    LILV_FOREACH(nodes, it, required) {
      const std::string feature = node_text(lilv_nodes_get(required, it));
      if (!missing && !Features::supported(feature)) missing = feature;
    }
    lilv_nodes_free(required);
    if (missing) {
      return fail("the plug-in requires the LV2 feature " + *missing +
                  ", which this host does not offer");
    }
  }

  instance->ports = read_ports(world, plugin);
  if (instance->ports.size() > kMaxPorts) return fail("the plug-in has too many ports");
  for (const Port& port : instance->ports) {
    if (port.kind == PortKind::Other && !port.optional) {
      return fail("port " + orvane::quoted(port.symbol) +
                  " is of a type this host does not support");
    }
  }
  // One slot per port, audio and atom ports included; those hold 0.
  instance->controls = std::make_unique<std::atomic<float>[]>(instance->ports.size());
  for (const Port& port : instance->ports) {
    // A control port starts at its default for `rate`; every other port starts at 0.
    float value = port.is_control() ? port.range.scaled_default(rate) : 0.0f;
    switch (port.designation) {
      // The enabled port starts at 1: the plug-in runs, so bypass is off.
      case Designation::Enabled:
        value = 1.0f;
        instance->enabled_port = static_cast<std::int32_t>(port.index);
        break;
      // The plug-in starts out not free-wheeling.
      case Designation::FreeWheeling:
        value = 0.0f;
        instance->free_wheeling_port = static_cast<std::int32_t>(port.index);
        break;
      // Only an output port is taken as the latency report.
      case Designation::Latency:
        if (!port.is_input()) instance->latency_port = static_cast<std::int32_t>(port.index);
        break;
      case Designation::None:
        break;
    }
    instance->controls[port.index].store(value, std::memory_order_relaxed);
  }
  instance->patch_params = read_patch_params(world, plugin);
  instance->patch_values = std::make_unique<std::atomic<float>[]>(instance->patch_params.size());
  for (std::size_t i = 0; i < instance->patch_params.size(); ++i) {
    instance->patch_values[i].store(instance->patch_params[i].range.default_value,
                                    std::memory_order_relaxed);
  }

  // Built before instantiation and owned through a unique_ptr, so its address stays fixed for the
  // pointers the plug-in keeps. Each instance gets a new state folder.
  instance->features = std::make_unique<Features>(rate, max_frames, state_folder());
  instance->instance = lilv_plugin_instantiate(plugin, rate, instance->features->array());
  if (instance->instance == nullptr) return fail("the LV2 plug-in failed to instantiate");
  // Both interfaces may be null; callers check before using them.
  instance->state = static_cast<const LV2_State_Interface*>(
      lilv_instance_get_extension_data(instance->instance, LV2_STATE__interface));
  instance->worker = static_cast<const LV2_Worker_Interface*>(
      lilv_instance_get_extension_data(instance->instance, LV2_WORKER__interface));
  instance->thread_safe_restore = lilv_plugin_has_feature(plugin, u.thread_safe_restore.get());

  // The default state comes from the loaded world data. Only float port values reach the controls,
  // through set_default_port, and the restore gets flags 0 and the instance's features.
  Node load_default = world.uri(LV2_STATE__loadDefaultState);
  if (lilv_plugin_has_feature(plugin, load_default.get())) {
    if (LilvState* state = lilv_state_new_from_world(world.lilv(), &URIDS().map_feature,
                                                     lilv_plugin_get_uri(plugin))) {
      DefaultStateTarget target{instance.get()};
      lilv_state_restore(state, instance->instance, set_default_port, &target, 0,
                         instance->features->array());
      lilv_state_free(state);
    }
  }
  return instance;
}

// ---- State properties ----

struct SaveContext {
  std::vector<StateProperty>* properties;
};

// Stores keys and types as URI text, so a saved state does not depend on this process's URID
// numbers; an atom:URID value is also saved as its URI text. A key stored twice keeps its last
// value, and a null value is accepted only with size 0.
LV2_State_Status store_property(LV2_State_Handle handle, std::uint32_t key, const void* value,
                                std::size_t size, std::uint32_t type,
                                std::uint32_t flags) noexcept {
  auto* context = static_cast<SaveContext*>(handle);
  if (context == nullptr || (value == nullptr && size != 0)) return LV2_STATE_ERR_UNKNOWN;
  const char* key_uri = URIDS().unmap(key);
  const char* type_uri = URIDS().unmap(type);
  if (key_uri == nullptr) return LV2_STATE_ERR_UNKNOWN;
  if (type_uri == nullptr) return LV2_STATE_ERR_BAD_TYPE;
  try {
    StateProperty property{key_uri, type_uri, flags, {}};
    const auto* bytes = static_cast<const std::uint8_t*>(value);
    if (property.type == LV2_ATOM__URID && size == sizeof(LV2_URID)) {
      LV2_URID id;
      std::memcpy(&id, value, sizeof id);
      const char* uri = URIDS().unmap(id);
      if (uri == nullptr) return LV2_STATE_ERR_BAD_TYPE;
      property.value.assign(uri, uri + std::strlen(uri));
    } else {
      property.value.assign(bytes, bytes + size);
    }
    for (StateProperty& existing : *context->properties) {
      if (existing.key == property.key) {
        existing = std::move(property);
        return LV2_STATE_SUCCESS;
      }
    }
    context->properties->push_back(std::move(property));
    return LV2_STATE_SUCCESS;
  } catch (...) {
    return LV2_STATE_ERR_UNKNOWN;
  }
}

// Vectors parallel to `properties`: element i holds the ids of property i as mapped in this
// process.
struct RestoreContext {
  const std::vector<StateProperty>* properties;
  std::vector<LV2_URID> keys;
  std::vector<LV2_URID> types;
  std::vector<LV2_URID> urid_values;  // for atom:URID values, else 0
};

// Finds the key by linear search; an unknown key gives null. An atom:URID value comes back as the
// remapped id, with size sizeof(LV2_URID). The returned pointers stay valid while the context and
// the saved properties live, that is, through the restore call.
const void* retrieve_property(LV2_State_Handle handle, std::uint32_t key, std::size_t* size,
                              std::uint32_t* type, std::uint32_t* flags) noexcept {
  auto* context = static_cast<RestoreContext*>(handle);
  if (context == nullptr) return nullptr;
  for (std::size_t i = 0; i < context->keys.size(); ++i) {
    if (context->keys[i] != key) continue;
    const StateProperty& property = (*context->properties)[i];
    if (size != nullptr) {
      *size = context->urid_values[i] != 0 ? sizeof(LV2_URID) : property.value.size();
    }
    if (type != nullptr) *type = context->types[i];
    if (flags != nullptr) *flags = property.flags;
    if (context->urid_values[i] != 0) return &context->urid_values[i];
    return property.value.data();
  }
  return nullptr;
}

}  // namespace

// A still-active instance is deactivated before it is freed.
Instance::~Instance() {
  if (instance != nullptr) {
    if (active) lilv_instance_deactivate(instance);
    lilv_instance_free(instance);
  }
}

// ---- Opening ----

Lv2Plugin::Lv2Plugin(PluginInfo info, std::shared_ptr<Instance> instance)
    : info_(std::move(info)), instance_(std::move(instance)) {}

// The editor goes first: its UI was given the instance handle, and the instance may be freed along
// with the members.
Lv2Plugin::~Lv2Plugin() {
  editor_.reset();
}

// Each step fails with its own context: opening the bundle, finding the plug-in, checking it and
// instantiating it.
Result<std::unique_ptr<Lv2Plugin>> Lv2Plugin::open(const PluginInfo& info) {
  World& world = World::get();
  const std::string& path = info.plugin.path;
  const Bundle bundle =
      ORVANE_TRY_CTX(open_bundle(world, path), "opening LV2 bundle " + lossy_utf8(path));
  const LilvPlugin* plugin = world.find(bundle.uri, info.plugin.id);
  if (plugin == nullptr) {
    return fail("no LV2 plug-in " + orvane::quoted(info.plugin.id) + " in " + lossy_utf8(path));
  }
  ORVANE_TRY_VOID(check_plugin(world, bundle, plugin));
  auto instance = ORVANE_TRY_CTX(instantiate(world, plugin, kOpenRate, kOpenFrames),
                                 "opening " + info.plugin.id);
  auto out = std::unique_ptr<Lv2Plugin>(new Lv2Plugin(info, std::move(instance)));
  // The latency reported at open is truncated and kept only between 0 and 1e9 exclusive: 12.9
  // gives 12, and -3 gives 0.
  if (out->instance_->latency_port >= 0) {
    const float latency = out->instance_->controls[out->instance_->latency_port].load();
    out->latency_ = latency > 0.0f && latency < 1e9f ? static_cast<std::uint32_t>(latency) : 0;
  }
  return out;
}

// ---- Parameters ----

const ControlRange* Lv2Plugin::range_of(std::uint32_t id) const {
  // Ids from kPatchIdBase up select patch property id - kPatchIdBase, and lower ids are port
  // indices. Unknown ids, and ports that are no parameter, give null.
  const Instance& in = *instance_;
  if (id >= kPatchIdBase) {
    const std::uint32_t k = id - kPatchIdBase;
    return k < in.patch_params.size() ? &in.patch_params[k].range : nullptr;
  }
  if (id >= in.ports.size()) return nullptr;
  return parameter_range(in.ports[id]);
}

// Expects an id that `range_of` accepted, since nothing is bounds-checked here. The enabled port's
// value is turned into its bypass value.
float Lv2Plugin::plain_of(std::uint32_t id) const {
  if (id >= kPatchIdBase) {
    return instance_->patch_values[id - kPatchIdBase].load(std::memory_order_relaxed);
  }
  return parameter_value(instance_->ports[id],
                         instance_->controls[id].load(std::memory_order_relaxed));
}

// A patch change is stored, then queued for the audio side; once anything waits in the backlog,
// later changes queue behind it so they cannot overtake it. A port value is stored as the port's
// own value, inverted for the enabled port.
void Lv2Plugin::store_plain(std::uint32_t id, float plain) {
  if (id >= kPatchIdBase) {
    const std::uint32_t k = id - kPatchIdBase;
    instance_->patch_values[k].store(plain, std::memory_order_relaxed);
    const PatchValue change{k, plain};
    if (!patch_backlog_.empty() || !instance_->patch_to_audio.try_push(change)) {
      patch_backlog_.push_back(change);
    }
    return;
  }
  instance_->controls[id].store(port_value(instance_->ports[id], plain), std::memory_order_relaxed);
}

// One parameter per port that has a range, in port order, then one per patch property with ids
// from kPatchIdBase.
std::vector<ParamInfo> Lv2Plugin::params() {
  const Instance& in = *instance_;
  const double rate = in.features->sample_rate();
  std::vector<ParamInfo> out;
  for (const Port& port : in.ports) {
    const ControlRange* range = parameter_range(port);
    if (range == nullptr) continue;
    ParamInfo param;
    param.id = port.index;
    // The enabled port reads the other way round, so it is not named after itself.
    param.name = port.is_bypass() ? "Bypass" : port.name;
    // The default in normalized form, taken from the rate-scaled default.
    param.default_value = to_normalized(*range, rate, range->scaled_default(rate));
    param.steps = steps_of(*range, rate);
    param.automatable = port.is_input();
    param.bypass = port.is_bypass();
    // Meters and other outputs are read-only: hidden, never automated. The bypass is
    // hidden as every format's is: hosts give it a switch of their own.
    param.hidden = !port.is_input() || port.hidden || param.bypass;
    out.push_back(std::move(param));
  }
  for (std::size_t k = 0; k < in.patch_params.size(); ++k) {
    const PatchParam& patch = in.patch_params[k];
    ParamInfo param;
    param.id = kPatchIdBase + static_cast<std::uint32_t>(k);
    param.name = patch.label;
    param.default_value = to_normalized(patch.range, rate, patch.range.default_value);
    param.steps = steps_of(patch.range, rate);
    // Patch properties are writable, so each one is automatable and none is hidden.
    param.automatable = true;
    out.push_back(std::move(param));
  }
  return out;
}

// Unknown ids read as 0.
double Lv2Plugin::value(std::uint32_t id) {
  const ControlRange* range = range_of(id);
  if (range == nullptr) return 0.0;
  return to_normalized(*range, instance_->features->sample_rate(), plain_of(id));
}

// Output ports are read-only, so writes to them are ignored. A value such as 0.7 on a toggle lands
// on a step in to_plain before it is stored.
void Lv2Plugin::set_value(std::uint32_t id, double value) {
  const ControlRange* range = range_of(id);
  if (range == nullptr) return;
  if (id < kPatchIdBase && !instance_->ports[id].is_input()) return;  // read-only
  store_plain(id, to_plain(*range, instance_->features->sample_rate(), clamp01(value)));
}

// Unknown ids print the clamped normalized value with three decimals, so 1.2 gives "1.000".
std::string Lv2Plugin::format_value(std::uint32_t id, double value) {
  const ControlRange* range = range_of(id);
  if (range == nullptr) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", clamp01(value));
    return text;
  }
  return value_text(*range, to_plain(*range, instance_->features->sample_rate(), value));
}

// Unknown ids, and text that names no value, give nothing.
std::optional<double> Lv2Plugin::parse_value(std::uint32_t id, std::string_view text) {
  const ControlRange* range = range_of(id);
  if (range == nullptr) return std::nullopt;
  const auto plain = parse_text(*range, text);
  if (!plain) return std::nullopt;
  return to_normalized(*range, instance_->features->sample_rate(), *plain);
}

// ---- State ----

SavedState Lv2Plugin::capture() const {
  // Control values are saved by symbol as the ports hold them, without the bypass inversion. The
  // plug-in's own properties follow, sorted by key, so the result does not depend on the order in
  // which the plug-in stores them.
  const Instance& in = *instance_;
  SavedState state;
  state.uri = in.uri;
  for (const Port& port : in.ports) {
    if (port.is_parameter()) {
      state.controls.emplace_back(port.symbol, in.controls[port.index].load());
    }
  }
  if (in.state != nullptr && in.state->save != nullptr) {
    SaveContext context{&state.properties};
    // Saving may run beside `run`; only restoring may not.
    in.state->save(lilv_instance_get_handle(in.instance), store_property, &context,
                   LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, in.features->array());
    std::sort(state.properties.begin(), state.properties.end(),
              [](const StateProperty& a, const StateProperty& b) { return a.key < b.key; });
  }
  return state;
}

// Checks the URI, restores the properties through the plug-in, then writes the control values; a
// refused restore leaves the controls untouched.
Result<void> Lv2Plugin::apply(const SavedState& state, Instance& target) const {
  if (state.uri != target.uri) {
    return fail("the state belongs to " + orvane::quoted(state.uri), ErrorKind::InvalidInput);
  }
  if (!state.properties.empty()) {
    if (target.state == nullptr || target.state->restore == nullptr) {
      return fail("the plug-in cannot restore state properties", ErrorKind::InvalidInput);
    }
    RestoreContext context{&state.properties, {}, {}, {}};
    for (const StateProperty& property : state.properties) {
      // Keys and types are mapped in this process, because the ids used by the saving process may
      // differ.
      context.keys.push_back(URIDS().map(property.key));
      context.types.push_back(URIDS().map(property.type));
      // URID values saved as text are mapped back to ids; every other type gets 0.
      context.urid_values.push_back(
          property.type == LV2_ATOM__URID
              ? URIDS().map(std::string_view(reinterpret_cast<const char*>(property.value.data()),
                                             property.value.size()))
              : 0);
    }
    LV2_State_Status status;
    {
      // A plug-in that does not say otherwise must not run while it restores.
      const bool exclusive = target.processor_alive.load(std::memory_order_acquire) != 0 &&
                             !target.thread_safe_restore;
      // A null gate closes nothing; otherwise the gate stays closed only for this block, around
      // the restore call.
      ClosedGate closed(exclusive ? &target.gate : nullptr);
      status = target.state->restore(lilv_instance_get_handle(target.instance), retrieve_property,
                                     &context, 0, target.features->array());
    }
    if (status != LV2_STATE_SUCCESS) {
      return fail("the plug-in refused the state (status " + std::to_string(status) + ")");
    }
  }
  for (const auto& [symbol, value] : state.controls) {
    for (const Port& port : target.ports) {
      if (port.is_parameter() && port.symbol == symbol && std::isfinite(value)) {
        target.controls[port.index].store(value, std::memory_order_relaxed);
      }
    }
  }
  return {};
}

Result<std::vector<std::uint8_t>> Lv2Plugin::save_state() {
  return encode_state(capture());
}

// The state goes to the live instance, and any error gains "loading LV2 state" as context.
Result<void> Lv2Plugin::load_state(std::span<const std::uint8_t> bytes) {
  const SavedState state = ORVANE_TRY_CTX(decode_state(bytes), "loading LV2 state");
  if (auto applied = apply(state, *instance_); !applied) {
    return fail(std::move(applied).error().context("loading LV2 state"));
  }
  return {};
}

// ---- Processing ----

Result<void> Lv2Plugin::reinstantiate(double sample_rate, std::uint32_t max_frames) {
  // The state is captured from the old instance and applied to the fresh one before the swap; if
  // either step fails, `instance_` stays as it was.
  const SavedState state = capture();
  auto fresh = ORVANE_TRY(instantiate(World::get(), instance_->plugin, sample_rate, max_frames));
  ORVANE_TRY_VOID(apply(state, *fresh));
  // Patch values are not part of the saved controls, so they are copied over directly.
  for (std::size_t k = 0; k < fresh->patch_params.size(); ++k) {
    fresh->patch_values[k].store(instance_->patch_values[k].load());
  }
  // Ranges given per sample rate change with the rate, so hosts are told to read the parameters
  // again.
  const bool rate_ranges = std::any_of(fresh->ports.begin(), fresh->ports.end(),
                                       [](const Port& p) { return p.range.sample_rate; });
  instance_ = std::move(fresh);
  if (rate_ranges) notices_.push_back(Notice::params_changed());
  return {};
}

Result<std::unique_ptr<Processor>> Lv2Plugin::processor(double sample_rate,
                                                        std::uint32_t max_frames) {
  // Each plug-in hands out a processor only once.
  if (processor_taken_) return fail("the processor was already taken");
  ORVANE_TRY_VOID(check_setup(Setup{sample_rate, max_frames}));
  // A setup equal to the current instance's keeps that instance.
  if (sample_rate != instance_->features->sample_rate() ||
      max_frames != instance_->features->max_block()) {
    // An open UI may hold the old instance (instance access): it is shown again on the
    // new one.
    WindowHost* windows = editor_ ? editor_windows_ : nullptr;
    // The editor is closed before the swap and reopened after it, even when reinstantiation fails.
    // In that case it reopens on the old instance, and the error is then returned.
    editor_.reset();
    const auto remade = reinstantiate(sample_rate, max_frames);
    if (windows != nullptr && !open_editor(*windows)) notices_.push_back(Notice::editor_closed());
    ORVANE_TRY_VOID(remade);
  }
  auto processor = ORVANE_TRY(make_processor(instance_));
  // Set only after success, so a failed call may be tried again.
  processor_taken_ = true;
  return processor;
}

// ---- Idle and editor ----

void Lv2Plugin::ui_wrote(std::uint32_t index, float value) {
  // `value` is the port's own value, as the UI writes it; output ports, unknown indices and
  // non-finite values are dropped. The notice carries the normalized parameter value, inverted for
  // the enabled port.
  const ControlRange* range = range_of(index);
  if (range == nullptr || !instance_->ports[index].is_input() || !std::isfinite(value)) return;
  instance_->controls[index].store(value, std::memory_order_relaxed);
  const float plain = parameter_value(instance_->ports[index], value);
  notices_.push_back(Notice::param_changed(
      index, to_normalized(*range, instance_->features->sample_rate(), plain)));
}

void Lv2Plugin::ui_gesture(std::uint32_t index, bool begin) {
  // Reports the parameter's current value together with the gesture flag; unknown indices are
  // ignored.
  if (range_of(index) == nullptr) return;
  notices_.push_back(Notice::param_changed(index, value(index), begin));
}

std::vector<Notice> Lv2Plugin::idle(WindowHost& windows) {
  Instance& in = *instance_;
  // The backlog drains in order and stops at the first failed push, keeping the rest for the next
  // idle.
  while (!patch_backlog_.empty() && in.patch_to_audio.try_push(patch_backlog_.front())) {
    patch_backlog_.erase(patch_backlog_.begin());
  }
  PatchValue reported;
  // Values the audio side reports are stored and announced; out-of-range indices are skipped.
  while (in.patch_to_main.try_pop(reported)) {
    if (reported.index >= in.patch_params.size()) continue;
    in.patch_values[reported.index].store(reported.value, std::memory_order_relaxed);
    const std::uint32_t id = kPatchIdBase + reported.index;
    notices_.push_back(Notice::param_changed(id, value(id)));
  }
  if (in.latency_port >= 0) {
    const float reported_latency = in.controls[in.latency_port].load(std::memory_order_relaxed);
    // Rounded, so 63.6 gives 64; a negative value, or one of 1e9 and above, gives 0. A notice goes
    // out only when the value changes.
    const std::uint32_t latency = reported_latency > 0.0f && reported_latency < 1e9f
                                      ? static_cast<std::uint32_t>(std::lround(reported_latency))
                                      : 0;
    if (latency != latency_) {
      latency_ = latency;
      notices_.push_back(Notice::latency_changed(latency));
    }
  }
  // The window host is the one the editor was opened with; it closes its own window.
  (void)windows;
  // A UI that asked to close is dropped and reported.
  if (editor_ && !editor_->idle(in)) {
    editor_.reset();
    notices_.push_back(Notice::editor_closed());
  }
  // Returns the gathered notices and leaves the list empty.
  return std::exchange(notices_, {});
}

// Runs the full UI choice again on every call.
bool Lv2Plugin::has_editor() {
  return Editor::choose(World::get(), instance_->plugin).has_value();
}

// Needs an embeddable UI and an X11 session that is not Wayland.
bool Lv2Plugin::editor_available(WindowHost& windows) {
  return has_editor() && !windows.is_wayland() && windows.x11_available();
}

Result<void> Lv2Plugin::open_editor(WindowHost& windows) {
  // An editor that is already open is kept.
  if (editor_) return {};
  const auto choice = Editor::choose(World::get(), instance_->plugin);
  if (!choice) return fail("the plug-in has no editor this host can embed");
  editor_ = ORVANE_TRY(Editor::open(*this, *instance_, windows, *choice));
  // Remembered so that `processor` can reopen the editor after reinstantiating.
  editor_windows_ = &windows;
  return {};
}

void Lv2Plugin::close_editor(WindowHost& windows) {
  (void)windows;
  editor_.reset();
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> Lv2Plugin::editor_resized(
    std::uint32_t width, std::uint32_t height) {
  // Without an editor there is no window to hold to a size.
  if (!editor_) return std::nullopt;
  return editor_->resized(width, height);
}

}  // namespace orvane::lv2
