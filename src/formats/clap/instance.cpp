/*
 * Opens a CLAP plug-in from its library and drives it from the main thread. open creates and
 * initializes the plug-in, collects its extension tables and fills the parameter range table.
 * processor then activates it and hands the queue ends to a ClapProcessor. Parameter edits go to
 * the plug-in's flush at once while it is inactive; while it is active they go through to_audio_
 * with a sequence number, and pending_values_ answers reads until the audio side acknowledges that
 * sequence. idle is the periodic pump: it drains the Host's flags, carries restarts through the
 * shared activation state, services the editor, timers and descriptors, and returns the notices
 * gathered.
 */
#include "formats/clap/instance.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "formats/clap/events.h"
#include "formats/clap/process.h"
#include "wire/state_limit.h"
#include "wire/text.h"

namespace orvane::clap {
namespace {

// Only X11 windows are offered for embedding; Wayland is considered only in editor_available.
constexpr const char* kEditorApi = CLAP_WINDOW_API_X11;
constexpr std::uint32_t kDefaultEditorWidth = 800;
constexpr std::uint32_t kDefaultEditorHeight = 600;
// Size of the buffer value_to_text writes into, terminator included.
constexpr std::uint32_t kTextCapacity = 256;

template <class T>
const T* extension(const clap_plugin* plugin, const char* id) {
  // A plug-in without get_extension is treated as having no extensions at all.
  if (plugin->get_extension == nullptr) return nullptr;
  return static_cast<const T*>(plugin->get_extension(plugin, id));
}

// The output stream of `save_state`: appends to a growing byte buffer, up to the
// largest state the link can carry; a write past it fails and marks the sink.
struct ByteSink {
  // stream.ctx points back at this sink, so the sink must stay in place while the plug-in holds
  // the stream; save_state keeps it on its stack for the one call.
  clap_ostream stream;
  std::vector<std::uint8_t> bytes;
  bool overflowed = false;

  ByteSink() : stream{this, write} {}

  static std::int64_t write(const clap_ostream* stream, const void* buffer,
                            std::uint64_t size) noexcept {
    if (stream == nullptr || stream->ctx == nullptr || buffer == nullptr) return -1;
    auto* self = static_cast<ByteSink*>(stream->ctx);
    // Written as size > limit - used rather than used + size > limit, so a huge size cannot wrap
    // the sum. The subtraction relies on bytes never exceeding kMaxStateBytes, which this check
    // keeps. Example: limit 100, used 90, size 11 gives 11 > 10, so the write overflows.
    if (size > kMaxStateBytes - self->bytes.size()) {
      self->overflowed = true;
      return -1;
    }
    try {
      const auto* data = static_cast<const std::uint8_t*>(buffer);
      reserve_state(self->bytes, self->bytes.size() + size);
      self->bytes.insert(self->bytes.end(), data, data + size);
    } catch (...) {
      // An allocation failure returns -1 without setting overflowed, so it is not reported as
      // state too large.
      return -1;
    }
    return static_cast<std::int64_t>(size);
  }
};

// The input stream of `load_state`: reads the given bytes from the start.
struct ByteSource {
  clap_istream stream;
  std::span<const std::uint8_t> bytes;
  std::size_t position = 0;

  explicit ByteSource(std::span<const std::uint8_t> data) : stream{this, read}, bytes(data) {}

  static std::int64_t read(const clap_istream* stream, void* buffer, std::uint64_t size) noexcept {
    if (stream == nullptr || stream->ctx == nullptr || buffer == nullptr) return -1;
    auto* self = static_cast<ByteSource*>(stream->ctx);
    // A short read copies only what remains, and reads at the end return 0, marking the end of the
    // data. Example: 10 bytes at position 8 with size 4 copy 2 and return 2; the next call returns
    // 0.
    const std::uint64_t left = self->bytes.size() - self->position;
    const std::size_t n = static_cast<std::size_t>(std::min(size, left));
    if (n > 0) std::memcpy(buffer, self->bytes.data() + self->position, n);
    self->position += n;
    return static_cast<std::int64_t>(n);
  }
};

}  // namespace

Instance::~Instance() {
  // exchange checks and clears the state in one step, so deactivate is not called again after
  // ClapPlugin::deactivate has already stored kInactive.
  if (activation.exchange(kInactive, std::memory_order_acq_rel) != kInactive &&
      plugin->deactivate != nullptr) {
    plugin->deactivate(plugin);
  }
  if (plugin->destroy != nullptr) plugin->destroy(plugin);
  // The host goes before the library: the plug-in's code must still be loaded while
  // anything it handed us could run.
  host.reset();
}

// ---- opening ----

Result<std::unique_ptr<ClapPlugin>> ClapPlugin::open(const PluginInfo& info) {
  std::shared_ptr<Library> library = ORVANE_TRY(Library::load(info.plugin.path));
  // The Host records the opening thread as the main thread, so is_main_thread is true only on this
  // thread.
  auto host = std::make_unique<Host>(current_thread_id());
  const std::string id = ORVANE_TRY(to_c_string(info.plugin.id));

  const clap_plugin_factory* factory = library->factory();
  if (factory->create_plugin == nullptr) return fail("no create_plugin");
  const clap_plugin* plugin = factory->create_plugin(factory, host->clap(), id.c_str());
  if (plugin == nullptr) return fail("the factory didn't create the plug-in");
  // A plug-in whose init fails, or which has no init, is destroyed here because no Instance owns
  // it yet; after this point the Instance destructor does the cleanup.
  if (plugin->init == nullptr || !plugin->init(plugin)) {
    if (plugin->destroy != nullptr) plugin->destroy(plugin);
    return fail("the plug-in failed to initialize");
  }

  // Extension tables are looked up once, after init. A null entry means the extension is
  // unsupported, and the uses below check both the table and the function pointer.
  Extensions ext;
  ext.params = extension<clap_plugin_params>(plugin, CLAP_EXT_PARAMS);
  ext.state = extension<clap_plugin_state>(plugin, CLAP_EXT_STATE);
  ext.latency = extension<clap_plugin_latency>(plugin, CLAP_EXT_LATENCY);
  ext.gui = extension<clap_plugin_gui>(plugin, CLAP_EXT_GUI);
  ext.audio_ports = extension<clap_plugin_audio_ports>(plugin, CLAP_EXT_AUDIO_PORTS);
  ext.note_ports = extension<clap_plugin_note_ports>(plugin, CLAP_EXT_NOTE_PORTS);
  ext.timer_support = extension<clap_plugin_timer_support>(plugin, CLAP_EXT_TIMER_SUPPORT);
  ext.posix_fd_support = extension<clap_plugin_posix_fd_support>(plugin, CLAP_EXT_POSIX_FD_SUPPORT);

  auto instance = std::make_shared<Instance>(std::move(library), std::move(host), plugin, ext);
  std::unique_ptr<ClapPlugin> result(new ClapPlugin(info, std::move(instance)));
  (void)result->params();  // fills the range table
  return result;
}

// The processor's ends of both queues wait in processor_ends_ until processor() moves them out;
// that is how a second call detects that the processor was already taken.
ClapPlugin::ClapPlugin(PluginInfo info, std::shared_ptr<Instance> instance)
    : info_(std::move(info)),
      instance_(std::move(instance)),
      to_audio_(std::make_shared<ParamQueue>(kParamQueueCapacity)),
      from_audio_(std::make_shared<UiQueue>(kParamQueueCapacity)) {
  processor_ends_ = ProcessorEnds{to_audio_, from_audio_};
}

ClapPlugin::~ClapPlugin() {
  // The editor is destroyed before any deactivation. Deactivation happens here only when no
  // processor is alive; otherwise it is left to the Instance destructor.
  if (editor_ != Editor::None) {
    editor_ = Editor::None;
    if (ext().gui != nullptr && ext().gui->destroy != nullptr) ext().gui->destroy(plugin());
  }
  if (instance_->processor_alive.load(std::memory_order_acquire) == 0 &&
      instance_->activation.load(std::memory_order_acquire) != kInactive) {
    deactivate();
  }
}

// ---- parameters ----

std::vector<ParamInfo> ClapPlugin::params() {
  // Rebuilds both the returned list and the range table from get_info on every call. Entries whose
  // get_info fails are left out of both.
  const clap_plugin_params* params = ext().params;
  if (params == nullptr || params->count == nullptr || params->get_info == nullptr) return {};
  std::vector<ParamInfo> list;
  std::vector<Range> ranges;
  const std::uint32_t count = params->count(plugin());
  for (std::uint32_t index = 0; index < count; ++index) {
    clap_param_info info;
    // Zeroed first so that fields the plug-in leaves unset read as empty names and zero values.
    std::memset(&info, 0, sizeof info);
    if (!params->get_info(plugin(), index, &info)) continue;
    const Range range{info.min_value, info.max_value, info.id,
                      (info.flags & CLAP_PARAM_IS_STEPPED) != 0};
    ParamInfo param;
    param.id = info.id;
    param.name = read_c_string(info.name, sizeof info.name);
    param.module = read_c_string(info.module, sizeof info.module);
    param.default_value = to_normalized(range, info.default_value);
    // A stepped parameter's step count is max - min rounded by round_nearest and clamped into
    // uint32; min 0 and max 4 give 4 steps. When min is not below max, steps keeps its default.
    if (range.stepped && range.min < range.max) {
      param.steps = static_cast<std::uint32_t>(
          std::clamp<std::int64_t>(round_nearest(range.max - range.min), 0, UINT32_MAX));
    }
    // A read-only parameter is never reported as automatable even if it carries the automatable
    // flag, and bypass parameters are always hidden.
    param.automatable =
        (info.flags & CLAP_PARAM_IS_AUTOMATABLE) != 0 && (info.flags & CLAP_PARAM_IS_READONLY) == 0;
    param.bypass = (info.flags & CLAP_PARAM_IS_BYPASS) != 0;
    param.hidden = (info.flags & CLAP_PARAM_IS_HIDDEN) != 0 || param.bypass;
    list.push_back(std::move(param));
    ranges.push_back(range);
  }
  // The table is kept sorted by id; stable_sort keeps the plug-in's order among duplicate ids.
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const Range& a, const Range& b) { return a.id < b.id; });
  // The audio side is handed a new copy only when the table actually changed, so a rescan that
  // changes nothing publishes nothing.
  if (ranges != instance_->ranges) {
    instance_->audio_ranges.publish(std::make_unique<std::vector<Range>>(ranges));
    instance_->ranges = std::move(ranges);
  }
  return list;
}

std::optional<Range> ClapPlugin::range(clap_id id) {
  const Range* found = find_range(instance_->ranges, id);
  return found ? std::optional<Range>(*found) : std::nullopt;
}

std::optional<double> ClapPlugin::newest_pending(clap_id id) const {
  // Scans from the back because later entries are newer. After set_value 0.2 and then 0.7 for the
  // same id, the answer is 0.7.
  for (auto it = pending_values_.rbegin(); it != pending_values_.rend(); ++it) {
    if (it->id == id) return it->value;
  }
  return std::nullopt;
}

// Ids missing from the range table are answered here without asking the plug-in:
// some plug-ins abort the process when asked about a parameter they do not have.
double ClapPlugin::value(std::uint32_t id) {
  const auto r = range(id);
  if (!r) return 0.0;
  // A queued edit the audio side has not acknowledged wins over get_value, which may still report
  // the old value.
  if (auto pending = newest_pending(id)) return *pending;
  const clap_plugin_params* params = ext().params;
  if (params == nullptr || params->get_value == nullptr) return 0.0;
  double plain = 0.0;
  // Any failure reads as 0.0, the same as an unknown id.
  if (!params->get_value(plugin(), id, &plain)) return 0.0;
  return to_normalized(*r, plain);
}

void ClapPlugin::set_value(std::uint32_t id, double value) {
  const auto r = range(id);
  if (!r) return;
  // Input outside 0..1 is clamped before conversion, and pending_values_ remembers the clamped
  // value.
  value = clamp01(value);
  const double plain = to_plain(*r, value);
  // While active, the edit is queued for the audio side with a fresh sequence number; if the queue
  // is full the edit is dropped and no pending entry is made. While inactive it goes straight to
  // the plug-in through flush.
  if (instance_->activation.load(std::memory_order_acquire) != kInactive) {
    const std::uint64_t sequence = ++next_sequence_;
    if (to_audio_->try_push(PluginParam{sequence, plain, id})) {
      pending_values_.push_back(Pending{sequence, id, value});
    }
    return;
  }
  const clap_event_param_value event = param_value_event(id, plain);
  flush(std::span(&event, 1));
}

std::string ClapPlugin::format_value(std::uint32_t id, double value) {
  const auto r = range(id);
  // Falls back to the plain value with two decimals when value_to_text is missing or refuses. An
  // unknown id prints 0.00.
  const double plain = r ? to_plain(*r, value) : 0.0;
  const clap_plugin_params* params = ext().params;
  if (r && params != nullptr && params->value_to_text != nullptr) {
    char buffer[kTextCapacity] = {};
    if (params->value_to_text(plugin(), id, plain, buffer, kTextCapacity)) {
      return read_c_string(buffer, kTextCapacity);
    }
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", plain);
  return text;
}

std::optional<double> ClapPlugin::parse_value(std::uint32_t id, std::string_view text) {
  const auto r = range(id);
  if (!r) return std::nullopt;
  const clap_plugin_params* params = ext().params;
  if (params == nullptr || params->text_to_value == nullptr) return std::nullopt;
  const auto c_text = to_c_string(text);
  if (!c_text) return std::nullopt;
  double plain = 0.0;
  if (!params->text_to_value(plugin(), id, c_text->c_str(), &plain)) return std::nullopt;
  return to_normalized(*r, plain);
}

void ClapPlugin::flush(std::span<const clap_event_param_value> events) {
  const clap_plugin_params* params = ext().params;
  if (params == nullptr || params->flush == nullptr) return;
  // The input list is exactly as large as the given events. An empty span, as idle passes, lets
  // the plug-in push its own changes without receiving any.
  InputEvents in(static_cast<std::uint32_t>(events.size()));
  for (const auto& event : events) in.push(event.header);
  // OutputEvents refuses events beyond kFlushOutputCapacity, so only that many notices can come
  // from one flush.
  OutputEvents out(kFlushOutputCapacity);
  params->flush(plugin(), in.clap(), out.clap());
  for (std::uint32_t i = 0; i < out.size(); ++i) {
    const clap_event_header& header = out[i];
    // Each size check guards a cast: an event is read as a struct only if it is at least that
    // large. Other event types are ignored.
    if (header.type == CLAP_EVENT_PARAM_VALUE && header.size >= sizeof(clap_event_param_value)) {
      const auto& e = reinterpret_cast<const clap_event_param_value&>(header);
      append_notice(UiParam{UiParam::Kind::Value, false, e.param_id, e.value});
    } else if ((header.type == CLAP_EVENT_PARAM_GESTURE_BEGIN ||
                header.type == CLAP_EVENT_PARAM_GESTURE_END) &&
               header.size >= sizeof(clap_event_param_gesture)) {
      const auto& e = reinterpret_cast<const clap_event_param_gesture&>(header);
      append_notice(UiParam{UiParam::Kind::Gesture, header.type == CLAP_EVENT_PARAM_GESTURE_BEGIN,
                            e.param_id, 0.0});
    }
  }
}

void ClapPlugin::append_notice(const UiParam& change) {
  // Value changes carry a plain value and are normalized with the current range; an id missing
  // from the table uses a default Range. Gesture changes carry no value, so the newest pending or
  // current value is filled in.
  if (change.kind == UiParam::Kind::Value) {
    const Range r = range(change.id).value_or(Range{});
    notices_.push_back(Notice::param_changed(change.id, to_normalized(r, change.plain)));
    return;
  }
  const double current = newest_pending(change.id).value_or(value(change.id));
  notices_.push_back(Notice::param_changed(change.id, current, change.begin));
}

// ---- state ----

Result<std::vector<std::uint8_t>> ClapPlugin::save_state() {
  const clap_plugin_state* state = ext().state;
  if (state == nullptr || state->save == nullptr) return fail("the plug-in has no state");
  ByteSink sink;
  const bool saved = state->save(plugin(), &sink.stream);
  // Overflow is checked before the plug-in's own result, so a state over kMaxStateBytes is
  // reported as too large even if save returned true.
  if (sink.overflowed) return fail(state_too_large());
  if (!saved) return fail("the plug-in couldn't save its state");
  return std::move(sink.bytes);
}

Result<void> ClapPlugin::load_state(std::span<const std::uint8_t> bytes) {
  const clap_plugin_state* state = ext().state;
  if (state == nullptr || state->load == nullptr) return fail("the plug-in has no state");
  ByteSource source(bytes);
  if (!state->load(plugin(), &source.stream)) return fail("the plug-in couldn't load the state");
  // After a successful load, value() stops preferring queued edits and asks the plug-in directly.
  // A failed load keeps them.
  pending_values_.clear();
  return {};
}

// ---- editor ----

bool ClapPlugin::has_editor() {
  const clap_plugin_gui* gui = ext().gui;
  if (gui == nullptr || gui->is_api_supported == nullptr) return false;
  // True if the plug-in supports X11 in either its embedded or its floating form.
  return gui->is_api_supported(plugin(), kEditorApi, false) ||
         gui->is_api_supported(plugin(), kEditorApi, true);
}

bool ClapPlugin::editor_available(WindowHost& windows) {
  const clap_plugin_gui* gui = ext().gui;
  if (gui == nullptr || gui->is_api_supported == nullptr) return false;
  // Under Wayland only floating editors are considered, in Wayland or X11 form; embedding is not
  // tried.
  if (windows.is_wayland()) {
    return gui->is_api_supported(plugin(), CLAP_WINDOW_API_WAYLAND, true) ||
           gui->is_api_supported(plugin(), CLAP_WINDOW_API_X11, true);
  }
  return has_editor();
}

Result<void> ClapPlugin::open_editor(WindowHost& windows) {
  // Calling this while an editor is open succeeds without doing anything. An embedded X11 editor
  // is preferred, with a floating one as fallback.
  if (editor_ != Editor::None) return {};
  const clap_plugin_gui* gui = ext().gui;
  if (gui == nullptr || gui->is_api_supported == nullptr) {
    return fail("the plug-in has no editor for this platform");
  }
  const clap_plugin* p = plugin();
  // Undoes gui->create after each later failure, so the plug-in is never left with a created but
  // unattached editor.
  const auto destroy = [&] {
    if (gui->destroy != nullptr) gui->destroy(p);
  };

  if (gui->is_api_supported(p, kEditorApi, false)) {
    if (gui->create == nullptr || !gui->create(p, kEditorApi, false)) {
      return fail("the plug-in couldn't create its editor");
    }
    std::uint32_t width = 0, height = 0;
    // If get_size is missing or fails, the window opens at 800 by 600.
    if (gui->get_size == nullptr || !gui->get_size(p, &width, &height)) {
      width = kDefaultEditorWidth;
      height = kDefaultEditorHeight;
    }
    const bool resizable = gui->can_resize != nullptr && gui->can_resize(p);
    auto window = windows.create(info_.plugin.name, width, height, resizable);
    if (!window) {
      destroy();
      return fail(std::move(window).error());
    }
    clap_window parent{};
    parent.api = kEditorApi;
    parent.x11 = static_cast<unsigned long>(window->parent.handle);
    // Attaching needs an X11 parent handle. Any other kind fails the same way as a refused
    // set_parent, and both the editor and the new window are torn down.
    if (window->parent.kind != ParentHandle::Kind::X11 || gui->set_parent == nullptr ||
        !gui->set_parent(p, &parent)) {
      destroy();
      windows.close(window->id);
      return fail("the plug-in's editor couldn't attach to its window");
    }
    if (gui->show != nullptr) gui->show(p);
    editor_ = Editor::Embedded;
    editor_window_ = window->id;
    return {};
  }

  if (gui->is_api_supported(p, kEditorApi, true)) {
    if (gui->create == nullptr || !gui->create(p, kEditorApi, true)) {
      return fail("the plug-in couldn't create its editor");
    }
    // The title is suggested only when the name holds no NUL byte, since c_str would cut the name
    // short at one.
    if (gui->suggest_title != nullptr && info_.plugin.name.find('\0') == std::string::npos) {
      gui->suggest_title(p, info_.plugin.name.c_str());
    }
    if (gui->show != nullptr) gui->show(p);
    editor_ = Editor::Floating;
    return {};
  }
  return fail("the plug-in has no editor for this platform");
}

void ClapPlugin::close_editor(WindowHost& windows) {
  const Editor was = editor_;
  editor_ = Editor::None;
  // Closing with no editor open does nothing. Only an embedded editor owns a WindowHost window to
  // close.
  if (was == Editor::None) return;
  if (ext().gui != nullptr && ext().gui->destroy != nullptr) ext().gui->destroy(plugin());
  if (was == Editor::Embedded) windows.close(editor_window_);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> ClapPlugin::editor_resized(
    std::uint32_t width, std::uint32_t height) {
  const clap_plugin_gui* gui = ext().gui;
  if (editor_ == Editor::None || gui == nullptr) return std::nullopt;
  const clap_plugin* p = plugin();
  // A resizable editor may first adjust the offered size, and the adjusted size is returned if
  // set_size accepts it. Otherwise the editor's current size is returned, so the caller can set
  // the window back to it. Example: a drag to 1000x700 adjusted to 1000x688 and accepted returns
  // 1000x688.
  if (gui->can_resize != nullptr && gui->can_resize(p)) {
    if (gui->adjust_size != nullptr) gui->adjust_size(p, &width, &height);
    if (gui->set_size != nullptr && gui->set_size(p, width, height)) {
      return std::pair(width, height);
    }
  }
  std::uint32_t w = 0, h = 0;
  if (gui->get_size == nullptr || !gui->get_size(p, &w, &h)) return std::nullopt;
  return std::pair(w, h);
}

// ---- idle ----

void ClapPlugin::deactivate() {
  // kInactive is stored before the plug-in is called, so the Instance destructor's exchange finds
  // nothing left to undo.
  instance_->activation.store(kInactive, std::memory_order_release);
  if (plugin()->deactivate != nullptr) plugin()->deactivate(plugin());
}

void ClapPlugin::refresh_latency() {
  std::uint32_t samples = 0;
  // Latency is read only in kActive; every other state reports 0. A notice is queued only when the
  // value differs from the last one reported.
  if (instance_->activation.load(std::memory_order_acquire) == kActive &&
      ext().latency != nullptr && ext().latency->get != nullptr) {
    samples = ext().latency->get(plugin());
  }
  if (samples != latency_) {
    latency_ = samples;
    notices_.push_back(Notice::latency_changed(samples));
  }
}

void ClapPlugin::handle_restart() {
  // Restarts take several idle passes, and restart_pending_ stays true between them so idle keeps
  // calling this. A plug-in with a live processor is first moved to kRestartRequested. Once the
  // state reads kStoppedForRestart, it is deactivated, its parameters are reread and it is
  // reactivated.
  std::atomic<std::uint8_t>& activation = instance_->activation;
  switch (activation.load(std::memory_order_acquire)) {
    case kActive:
      if (instance_->processor_alive.load(std::memory_order_acquire) != 0) {
        activation.store(kRestartRequested, std::memory_order_release);
      } else {
        // With no processor alive there is nothing to stop, so the request is dropped.
        restart_pending_ = false;
      }
      return;
    case kRestartRequested:
      return;
    case kStoppedForRestart: {
      deactivate();
      (void)params();
      // Reactivation uses the setup saved by processor(). If there is none, or activate fails, the
      // plug-in stays inactive and the restart still counts as done.
      if (setup_ && plugin()->activate != nullptr &&
          plugin()->activate(plugin(), setup_->sample_rate, 1,
                             std::max<std::uint32_t>(setup_->max_frames, 1))) {
        activation.store(kActive, std::memory_order_release);
        refresh_latency();
      }
      restart_pending_ = false;
      return;
    }
    // Any other state, including inactive, ends the restart without action.
    default:
      restart_pending_ = false;
      return;
  }
}

void ClapPlugin::service_editor(std::uint32_t flags, WindowHost& windows) {
  // At most one request is handled per call, in the order close, resize, show or hide. A close
  // wins over any other bit, and show wins over hide when both are set.
  if (editor_ == Editor::None) return;
  const clap_plugin_gui* gui = ext().gui;
  if ((flags & kGuiClosed) != 0) {
    const Editor was = editor_;
    editor_ = Editor::None;
    if (gui != nullptr && gui->destroy != nullptr) gui->destroy(plugin());
    if (was == Editor::Embedded) windows.close(editor_window_);
    notices_.push_back(Notice::editor_closed());
  } else if (editor_ == Editor::Embedded && (flags & kGuiResize) != 0) {
    // Only an embedded editor's window is resized here.
    const std::uint64_t size = instance_->host->requested_size();
    windows.resize(editor_window_, static_cast<std::uint32_t>(size >> 32),
                   static_cast<std::uint32_t>(size));
  } else if (editor_ == Editor::Floating && (flags & (kGuiShow | kGuiHide)) != 0 &&
             gui != nullptr) {
    if ((flags & kGuiShow) != 0) {
      if (gui->show != nullptr) gui->show(plugin());
    } else if (gui->hide != nullptr) {
      gui->hide(plugin());
    }
  }
}

void ClapPlugin::service_timers_and_descriptors() {
  Host& host = *instance_->host;
  // Timers fire first. Descriptors are then polled once with a zero timeout, so idle never blocks.
  // Both work from copies of the lists, so the plug-in's callbacks may edit the lists.
  const std::vector<clap_id> due = host.take_due_timers(Host::Clock::now());
  const clap_plugin_timer_support* timers = ext().timer_support;
  if (timers != nullptr && timers->on_timer != nullptr) {
    for (clap_id id : due) timers->on_timer(plugin(), id);
  }

  const std::vector<Host::Descriptor> registered = host.descriptors();
  if (registered.empty()) return;
  std::vector<pollfd> fds;
  fds.reserve(registered.size());
  for (const auto& d : registered) {
    short events = 0;
    if ((d.flags & CLAP_POSIX_FD_READ) != 0) events |= POLLIN;
    if ((d.flags & CLAP_POSIX_FD_WRITE) != 0) events |= POLLOUT;
    fds.push_back(pollfd{d.fd, events, 0});
  }
  // A poll result of 0 or an error skips every descriptor callback for this pass.
  if (::poll(fds.data(), fds.size(), 0) <= 0) return;
  const clap_plugin_posix_fd_support* fd_support = ext().posix_fd_support;
  if (fd_support == nullptr || fd_support->on_fd == nullptr) return;
  for (const pollfd& p : fds) {
    if (p.revents == 0) continue;
    std::uint32_t flags = 0;
    if ((p.revents & POLLIN) != 0) flags |= CLAP_POSIX_FD_READ;
    if ((p.revents & POLLOUT) != 0) flags |= CLAP_POSIX_FD_WRITE;
    // Error, hang-up and invalid descriptor all map to CLAP_POSIX_FD_ERROR. poll reports these
    // even when they were not requested in events.
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) flags |= CLAP_POSIX_FD_ERROR;
    fd_support->on_fd(plugin(), p.fd, flags);
  }
}

std::vector<Notice> ClapPlugin::idle(WindowHost& windows) {
  Instance& inst = *instance_;
  // If the processor is gone while the plug-in is still active, the plug-in is deactivated here
  // and any restart in progress is abandoned.
  if (inst.processor_alive.load(std::memory_order_acquire) == 0 &&
      inst.activation.load(std::memory_order_acquire) != kInactive) {
    deactivate();
    restart_pending_ = false;
  }
  // Flags are taken once per pass; bits raised later wait for the next pass.
  const std::uint32_t flags = inst.host->take_flags();
  if ((flags & kCallback) != 0 && plugin()->on_main_thread != nullptr) {
    plugin()->on_main_thread(plugin());
  }
  // The restart bit only sets restart_pending_, which then stays set across passes until
  // handle_restart finishes.
  if ((flags & kRestart) != 0) restart_pending_ = true;
  if (restart_pending_) handle_restart();
  // Only an inactive plug-in is flushed from here.
  if ((flags & kParamsFlush) != 0 && inst.activation.load(std::memory_order_acquire) == kInactive) {
    flush({});
  }
  if ((flags & kStateDirty) != 0) notices_.push_back(Notice::state_dirty());
  if ((flags & kLatencyChanged) != 0) refresh_latency();
  if ((flags & kParamsRescan) != 0) {
    (void)params();
    notices_.push_back(Notice::params_changed());
  }
  service_editor(flags, windows);

  // Changes reported from the audio side become notices in the order they arrive.
  UiParam change;
  while (from_audio_->try_pop(change)) append_notice(change);

  // While inactive, all pending edits are dropped. Otherwise entries are retired once their
  // sequence is acknowledged: with acknowledged at 5, entries 1 to 5 go and 6 stays.
  if (inst.activation.load(std::memory_order_acquire) == kInactive) {
    pending_values_.clear();
  } else {
    const std::uint64_t acknowledged = inst.acknowledged.load(std::memory_order_acquire);
    std::erase_if(pending_values_, [&](const Pending& p) { return p.sequence <= acknowledged; });
  }

  inst.audio_ranges.collect();
  service_timers_and_descriptors();
  // Returns the gathered notices and leaves notices_ empty for the next pass.
  return std::exchange(notices_, {});
}

// ---- processor ----

Result<std::unique_ptr<Processor>> ClapPlugin::processor(double sample_rate,
                                                         std::uint32_t max_frames) {
  if (!processor_ends_) return fail("the processor was already taken");
  // If activate fails, the ends are put back, so a later call can try again.
  ProcessorEnds ends = std::move(*processor_ends_);
  processor_ends_.reset();

  Layout layout = read_layout(plugin(), ext().audio_ports);
  const Dialects dialects = read_dialects(plugin(), ext().note_ports);
  // A max_frames of 0 is passed to activate as 1. setup_ keeps the caller's value, and
  // handle_restart applies the same floor.
  const std::uint32_t frames = std::max<std::uint32_t>(max_frames, 1);
  if (plugin()->activate == nullptr || !plugin()->activate(plugin(), sample_rate, 1, frames)) {
    processor_ends_ = std::move(ends);
    return fail("the plug-in failed to activate");
  }
  instance_->activation.store(kActive, std::memory_order_release);
  setup_ = Setup{sample_rate, max_frames};
  refresh_latency();

  auto processor = std::make_unique<ClapProcessor>(instance_, std::move(ends), std::move(layout),
                                                   dialects, max_frames);
  // processor_alive is set only once the processor exists. idle and the destructor read it to
  // decide whether to deactivate on their own.
  instance_->processor_alive.store(1, std::memory_order_release);
  return processor;
}

}  // namespace orvane::clap
