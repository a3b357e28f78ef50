/*
 * Picks an X11 UI for an LV2 plug-in and embeds it through suil in a window the WindowHost makes.
 * `choose` filters the plug-in's UIs by class, file location and required features. `open` makes
 * the window, the suil host with its static callbacks and the feature array, loads the UI, then
 * runs one `idle` pass. The suil callbacks receive the `Impl` as controller or handle, so the Impl
 * keeps one address, owned by the Editor, while the UI lives. The owner then calls `idle` to push
 * changed control values, apply sizes the UI asked for and run the UI's idle hook, and calls
 * `resized` when the user drags the window.
 */
#include "formats/lv2/editor.h"

#include <lv2/data-access/data-access.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/options/options.h>
#include <lv2/ui/ui.h>
#include <suil/suil.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

#include "formats/lv2/features.h"
#include "formats/lv2/instance.h"
#include "wire/text.h"

namespace orvane::lv2 {
namespace fs = std::filesystem;
namespace {

// Window size at creation, and the size `idle` reports until the UI asks for another.
constexpr std::uint32_t kDefaultWidth = 400;
constexpr std::uint32_t kDefaultHeight = 300;

// What a UI may require of us.
bool ui_feature_offered(std::string_view uri) {
  // Features a UI may list as required and still be chosen; `open` hands over the parent, resize,
  // idle, URID, instance and data access entries itself, and passes options and log on from the
  // instance's own features.
  static constexpr std::string_view kOffered[] = {
      LV2_UI__parent,       LV2_UI__resize,       LV2_UI__idleInterface, LV2_UI__touch,
      LV2_UI__noUserResize, LV2_UI__fixedSize,    LV2_URID__map,         LV2_URID__unmap,
      LV2_OPTIONS__options, LV2_INSTANCE_ACCESS_URI, LV2_DATA_ACCESS_URI, LV2_LOG__log};
  for (const std::string_view offered : kOffered) {
    if (offered == uri) return true;
  }
  return false;
}

// True only when `file`, with symlinks and ".." resolved, lies strictly below `folder`, which must
// already be canonical. With folder "/a/b": "/a/b/ui.so" passes, "/a/bc/ui.so" fails the '/'
// check, "/a/b" itself fails the length check, and "/a/b/../c/ui.so" resolves outside the folder
// and fails. Any resolution error also fails.
bool inside(const std::string& folder, const std::string& file) {
  std::error_code ec;
  const std::string real = fs::weakly_canonical(file, ec).string();
  return !ec && real.size() > folder.size() + 1 && real.starts_with(folder) &&
         real[folder.size()] == '/';
}

}  // namespace

// State shared between the Editor and the suil callbacks, which receive it as their controller or
// feature handle.
struct Editor::Impl {
  Lv2Plugin* owner = nullptr;
  WindowHost* windows = nullptr;
  std::uint32_t window = 0;
  SuilHost* host = nullptr;
  SuilInstance* ui = nullptr;
  const LV2UI_Idle_Interface* idle = nullptr;
  const LV2UI_Resize* resize = nullptr;
  std::vector<float> sent;  // control values as the UI last got them; NaN: never sent
  std::optional<std::pair<std::uint32_t, std::uint32_t>> asked;  // by the UI, not yet applied
  // Size last applied to the window, whether the UI asked for it or the user dragged to it.
  std::pair<std::uint32_t, std::uint32_t> size{kDefaultWidth, kDefaultHeight};
  // Copied from the UiChoice; when false, `resized` keeps the window at `size`.
  bool resizable = true;

  // Resize feature offered to the UI; its handle is this Impl, so `on_ui_resize` can record the
  // request.
  LV2UI_Resize host_resize{};
  LV2_Extension_Data_Feature data_access{};
  // `pointers` holds addresses into `features` plus a null end, so `features` must not grow once
  // `pointers` is built.
  std::vector<LV2_Feature> features;
  std::vector<const LV2_Feature*> pointers;

  // The UI is freed before its suil host, and the window is closed last, so the UI is torn down
  // while its parent window still exists.
  ~Impl() {
    if (ui != nullptr) suil_instance_free(ui);
    if (host != nullptr) suil_host_free(host);
    if (windows != nullptr && window != 0) windows->close(window);
  }

  // Called by suil when the UI writes a port; the value goes to the owner, which stores it and
  // reports a parameter change.
  static void on_write(SuilController controller, std::uint32_t index, std::uint32_t size,
                       std::uint32_t protocol, const void* buffer) noexcept {
    auto* self = static_cast<Impl*>(controller);
    // Only plain control values; event transfers belong to the processing side.
    if (self == nullptr || buffer == nullptr || protocol != 0 || size != sizeof(float)) return;
    float value;
    std::memcpy(&value, buffer, sizeof value);
    if (index < self->sent.size()) self->sent[index] = value;  // no echo back to the UI
    // An exception must not leave this noexcept C callback, or the process terminates; a failing
    // write is dropped instead.
    try {
      self->owner->ui_wrote(index, value);
    } catch (...) {
    }
  }

  // Resolves a port symbol to its index by a linear search over the owner's current instance; a
  // null or unknown symbol gets LV2UI_INVALID_PORT_INDEX.
  static std::uint32_t on_index(SuilController controller, const char* symbol) noexcept {
    auto* self = static_cast<Impl*>(controller);
    if (self == nullptr || symbol == nullptr) return LV2UI_INVALID_PORT_INDEX;
    for (const Port& port : self->owner->instance()->ports) {
      if (port.symbol == symbol) return port.index;
    }
    return LV2UI_INVALID_PORT_INDEX;
  }

  // Gesture begin and end from the UI, passed to the owner, which reports them as parameter
  // notices carrying the grab flag.
  static void on_touch(SuilController controller, std::uint32_t index, bool grabbed) noexcept {
    auto* self = static_cast<Impl*>(controller);
    if (self == nullptr) return;
    try {
      self->owner->ui_gesture(index, grabbed);
    } catch (...) {
    }
  }

  // Only records the size; the next `idle` resizes the window. A non-positive side or one above
  // 32767 is refused with 1.
  static int on_ui_resize(LV2UI_Feature_Handle handle, int width, int height) noexcept {
    auto* self = static_cast<Impl*>(handle);
    if (self == nullptr || width <= 0 || height <= 0 || width > 32767 || height > 32767) return 1;
    self->asked = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
    return 0;
  }
};

// Private: only `open` makes Editors, once the Impl is fully set up.
Editor::Editor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Editor::~Editor() = default;

// Returns the first UI that passes every test and stops searching there; a plug-in bundle with no
// local path, or one that cannot be made canonical, yields nothing.
std::optional<UiChoice> Editor::choose(const World& world, const LilvPlugin* plugin) {
  const auto bundle = file_path(lilv_plugin_get_bundle_uri(plugin));
  if (!bundle) return std::nullopt;
  std::error_code ec;
  std::string folder = fs::canonical(*bundle, ec).string();
  if (ec) return std::nullopt;
  LilvUIs* uis = lilv_plugin_get_uis(plugin);
  std::optional<UiChoice> chosen;
  Node no_user_resize = world.uri(LV2_UI__noUserResize);
  Node fixed_size = world.uri(LV2_UI__fixedSize);
  Node optional_feature = world.uri(LV2_CORE__optionalFeature);
  LILV_FOREACH(uis, it, uis) {
    const LilvUI* ui = lilv_uis_get(uis, it);
    if (!lilv_ui_is_a(ui, world.uris().x11_ui.get())) continue;
    const auto ui_bundle = file_path(lilv_ui_get_bundle_uri(ui));
    const auto ui_binary = file_path(lilv_ui_get_binary_uri(ui));
    // The binary must lie inside the plug-in's own bundle folder, whatever the UI's bundle says,
    // and must be a regular file.
    if (!ui_bundle || !ui_binary || !inside(folder, *ui_binary) ||
        !fs::is_regular_file(*ui_binary, ec)) {
      continue;
    }
    const LilvNode* uri = lilv_ui_get_uri(ui);
    bool offered = true;
    LilvNodes* required =
        lilv_world_find_nodes(world.lilv(), uri, world.uris().required_feature.get(), nullptr);
    // Any one required feature outside the offered list rules the UI out.
    LILV_FOREACH(nodes, f, required) {
      if (!ui_feature_offered(node_text(lilv_nodes_get(required, f)))) offered = false;
    }
    lilv_nodes_free(required);
    if (!offered) continue;
    UiChoice choice;
    choice.uri = node_text(uri);
    choice.bundle = *ui_bundle;
    choice.binary = *ui_binary;
    // Listing noUserResize or fixedSize, whether as an optional or a required feature, makes the
    // window fixed-size.
    for (const Node* property : {&no_user_resize, &fixed_size}) {
      if (lilv_world_ask(world.lilv(), uri, optional_feature.get(), property->get()) ||
          lilv_world_ask(world.lilv(), uri, world.uris().required_feature.get(),
                         property->get())) {
        choice.resizable = false;
      }
    }
    chosen = std::move(choice);
    break;
  }
  lilv_uis_free(uis);
  return chosen;
}

Result<std::unique_ptr<Editor>> Editor::open(Lv2Plugin& owner, const Instance& instance,
                                             WindowHost& windows, const UiChoice& choice) {
  // Only X11 parents are supported; a Wayland session or a missing X11 display fails before any
  // window is made.
  if (windows.is_wayland() || !windows.x11_available()) {
    return fail(std::string(kNoX11Windows));
  }
  auto impl = std::make_unique<Impl>();
  impl->owner = &owner;
  impl->resizable = choice.resizable;
  const NativeWindow window = ORVANE_TRY(windows.create(
      owner.info().plugin.name, kDefaultWidth, kDefaultHeight, choice.resizable));
  // Set straight after creation, so any later failure, including the parent check below, closes
  // the window through ~Impl.
  impl->windows = &windows;
  impl->window = window.id;
  if (window.parent.kind != ParentHandle::Kind::X11) return fail("the window is not an X11 window");

  // suil gets the write and index callbacks here; the touch callback is set separately on the next
  // line.
  impl->host = suil_host_new(Impl::on_write, Impl::on_index, nullptr, nullptr);
  if (impl->host == nullptr) return fail("the UI host could not be made");
  suil_host_set_touch_func(impl->host, Impl::on_touch);

  // The handle is the Impl's address, which stays put because the Impl moves into the Editor only
  // as a unique_ptr.
  impl->host_resize = LV2UI_Resize{impl.get(), Impl::on_ui_resize};
  impl->data_access = LV2_Extension_Data_Feature{
      lilv_instance_get_descriptor(instance.instance)->extension_data};
  UridMap& urids = URIDS();
  // The idle interface entry carries no data; it only announces that the host calls the UI's idle.
  impl->features = {
      {LV2_UI__parent, reinterpret_cast<void*>(window.parent.handle)},
      {LV2_UI__resize, &impl->host_resize},
      {LV2_UI__idleInterface, nullptr},
      {LV2_URID__map, &urids.map_feature},
      {LV2_URID__unmap, &urids.unmap_feature},
      {LV2_INSTANCE_ACCESS_URI, lilv_instance_get_handle(instance.instance)},
      {LV2_DATA_ACCESS_URI, &impl->data_access},
  };
  // The instance's own options and log, shared with its UI.
  for (const LV2_Feature* const* f = instance.features->array(); *f != nullptr; ++f) {
    // Copies of the instance's own feature entries; their data still points into the instance's
    // Features, which must outlive this UI.
    const std::string_view uri = (*f)->URI;
    if (uri == LV2_OPTIONS__options || uri == LV2_LOG__log) impl->features.push_back(**f);
  }
  // Built only after `features` is complete, because a later push_back could move its elements.
  for (const LV2_Feature& feature : impl->features) impl->pointers.push_back(&feature);
  impl->pointers.push_back(nullptr);

  // Both the container type and the UI type are X11UI, so the UI is placed straight into the X11
  // parent window.
  impl->ui = suil_instance_new(impl->host, impl.get(), LV2_UI__X11UI, instance.uri.c_str(),
                               choice.uri.c_str(), LV2_UI__X11UI, choice.bundle.c_str(),
                               choice.binary.c_str(), impl->pointers.data());
  if (impl->ui == nullptr) return fail("the plug-in's UI failed to load");
  // Either interface may be missing; `idle` and `resized` check for null before using them.
  impl->idle = static_cast<const LV2UI_Idle_Interface*>(
      suil_instance_extension_data(impl->ui, LV2_UI__idleInterface));
  impl->resize = static_cast<const LV2UI_Resize*>(
      suil_instance_extension_data(impl->ui, LV2_UI__resize));
  // NaN never equals a real value, so the first `idle` sends every control port.
  impl->sent.assign(instance.ports.size(), std::numeric_limits<float>::quiet_NaN());

  auto editor = std::unique_ptr<Editor>(new Editor(std::move(impl)));
  (void)editor->idle(instance);  // first values and the UI's own size
  return editor;
}

bool Editor::idle(const Instance& instance) {
  Impl& impl = *impl_;
  for (const Port& port : instance.ports) {
    if (!port.is_control() || port.index >= impl.sent.size()) continue;
    const float value = instance.controls[port.index].load(std::memory_order_relaxed);
    const float sent = impl.sent[port.index];
    // Unchanged values are skipped; two NaNs count as unchanged, since NaN != NaN would otherwise
    // resend them on every pass.
    if (value == sent || (std::isnan(value) && std::isnan(sent))) continue;
    impl.sent[port.index] = value;
    // Protocol 0 marks a plain float control value.
    suil_instance_port_event(impl.ui, port.index, sizeof(float), 0, &value);
  }
  // A size the UI asked for since the last pass is applied here, on the main thread, and then
  // forgotten.
  if (impl.asked) {
    impl.size = *impl.asked;
    impl.asked.reset();
    impl.windows->resize(impl.window, impl.size.first, impl.size.second);
  }
  size_ = impl.size;
  // A nonzero result from the UI's idle means it wants to close; the owner then drops the Editor.
  if (impl.idle != nullptr && impl.idle->idle != nullptr &&
      impl.idle->idle(suil_instance_get_handle(impl.ui)) != 0) {
    return false;
  }
  return true;
}

// Returns the size the window must keep, or nothing when the UI took the new size. A fixed-size UI
// at 400x300 dragged to 500x400 returns {400, 300}; the same happens when the UI offers no resize
// interface.
std::optional<std::pair<std::uint32_t, std::uint32_t>> Editor::resized(std::uint32_t width,
                                                                       std::uint32_t height) {
  Impl& impl = *impl_;
  if (!impl.resizable) return impl.size;
  if (impl.resize == nullptr || impl.resize->ui_resize == nullptr) return impl.size;
  impl.resize->ui_resize(suil_instance_get_handle(impl.ui), static_cast<int>(width),
                         static_cast<int>(height));
  impl.size = {width, height};
  size_ = impl.size;
  return std::nullopt;
}

}  // namespace orvane::lv2
