/*
 * Implements Vst3Plugin, the main-thread side of one VST3 class. open creates the component
 * through the module's factory, finds or creates and connects its edit controller, installs a
 * component handler whose callbacks land in the Shared state, and packs everything into an
 * Instance that the processor later shares. Parameters, state and the editor talk to the
 * controller and component directly. idle drains what the handler and the processor left in Shared
 * and turns it into notices. processor may be taken only once and activates the component; after
 * that, restart flags also refresh the MIDI tables.
 */
#include "formats/vst3/plugin.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "formats/vst3/module.h"
#include "wire/state_limit.h"
#include "wire/text.h"

namespace orvane::vst3 {
namespace {

// Four bytes of magic followed by three little-endian u32 fields: version, component size and
// controller size.
constexpr std::size_t kStateHeader = 16;

// Little-endian on every host: 0x01020304 is written as 04 03 02 01.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Reads back what put_u32 wrote; the caller ensures that at + 4 lies within bytes.
std::uint32_t get_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= std::uint32_t{bytes[at + i]} << (8 * i);
  return value;
}

// A window needs at least one pixel, so a plug-in that reports 0 or a negative size gets 1.
std::uint32_t at_least_one(int32 length) {
  return static_cast<std::uint32_t>(std::max<int32>(length, 1));
}

// Width and height of a rectangle a plug-in filled, with wrapping arithmetic.
int32 width_of(const ViewRect& r) {
  // The subtraction is done unsigned, so an extreme rectangle wraps instead of overflowing a
  // signed int: left −2147483648 and right 2147483647 give −1 after the cast back.
  return static_cast<int32>(static_cast<std::uint32_t>(r.right) -
                            static_cast<std::uint32_t>(r.left));
}
int32 height_of(const ViewRect& r) {
  return static_cast<int32>(static_cast<std::uint32_t>(r.bottom) -
                            static_cast<std::uint32_t>(r.top));
}

// A VST3 speaker arrangement has one bit per speaker, so stereo's two bits count as two channels.
int speakers_in(SpeakerArrangement arrangement) {
  return std::popcount(arrangement);
}

}  // namespace

// ---- opening and teardown ------------------------------------------------------

Result<std::unique_ptr<Vst3Plugin>> Vst3Plugin::open(const PluginInfo& info) {
  bury();
  // A bad id fails before any module is loaded.
  const std::optional<Uid> cid = hex_to_cid(info.plugin.id);
  if (!cid) return fail("bad VST3 class id " + quoted(info.plugin.id));
  std::shared_ptr<Module> module = ORVANE_TRY(Module::get(info.plugin.path));
  const Ref<HostApp> host = Ref<HostApp>::share(module->host());
  IPluginFactory* factory = module->factory();

  auto instance = std::make_shared<Instance>();
  const auto create = [&](const Uid& id, const Uid& iid) -> FUnknown* {
    void* obj = nullptr;
    if (factory->createInstance(id.bytes, iid.bytes, &obj) != kResultOk) return nullptr;
    return static_cast<FUnknown*>(obj);
  };
  FUnknown* created = create(*cid, IComponent::iid);
  // If the factory refuses the id as written, the same id passed through other_byte_order is tried
  // before giving up.
  if (created == nullptr) created = create(other_byte_order(*cid), IComponent::iid);
  if (created == nullptr) return fail("couldn't create the plug-in");
  Ref<IComponent> component = Ref<IComponent>::adopt(static_cast<IComponent*>(created));
  // A failure here returns before give_up exists, so a component that never initialized is not
  // terminated.
  if (component->initialize(host->unknown()) != kResultOk) {
    return fail("the plug-in failed to initialize");
  }
  // From here on a failure terminates the component before it is released.
  const auto give_up = [&](std::string message) {
    component->terminate();
    return fail(std::move(message));
  };
  Ref<IAudioProcessor> processor = query<IAudioProcessor>(component.get());
  if (!processor) return give_up("the plug-in has no audio processor");

  Ref<IEditController> controller = query<IEditController>(component.get());
  // A component that is not itself a controller needs its controller created, initialized and
  // connected separately; separate records which case applies.
  const bool separate = !controller;
  if (separate) {
    TUID controller_id{};
    // The component names its controller's class; the id is copied byte for byte into a Uid and
    // created through the same factory, and a refused id leaves controller empty.
    if (component->getControllerClassId(controller_id) == kResultOk) {
      Uid id{};
      std::memcpy(id.bytes, controller_id, sizeof id.bytes);
      controller = Ref<IEditController>::adopt(
          static_cast<IEditController*>(create(id, IEditController::iid)));
    }
    if (!controller) return give_up("the plug-in has no edit controller");
    if (controller->initialize(host->unknown()) != kResultOk) {
      // The controller that failed to initialize is released first; give_up then terminates the
      // component.
      controller.reset();
      return give_up("the plug-in's controller failed to initialize");
    }
    Ref<IConnectionPoint> component_point = query<IConnectionPoint>(component.get());
    Ref<IConnectionPoint> controller_point = query<IConnectionPoint>(controller.get());
    // The two sides are connected only when both offer a connection point, and the pair is kept in
    // the instance next to the component and controller.
    if (component_point && controller_point) {
      (void)component_point->connect(controller_point.get());
      (void)controller_point->connect(component_point.get());
      instance->component_point = std::move(component_point);
      instance->controller_point = std::move(controller_point);
    }
  }

  instance->shared = std::make_shared<Shared>();
  // The handler writes into the same Shared state that idle drains and the processor reads.
  instance->handler = Handler::create(instance->shared);
  (void)controller->setComponentHandler(instance->handler->primary());

  // The controller learns the component's current state, single objects included.
  // A state cut short by the stream's limit would mislead the controller.
  if (Ref<Stream> stream = Stream::create();
      component->getState(stream.get()) == kResultOk && !stream->overflowed()) {
    stream->rewind();
    (void)controller->setComponentState(stream.get());
  }

  PluginInfo opened = info;
  // The returned info is a copy of info in which MIDI input is turned on when the component has an
  // event input bus; it is never turned off here.
  if (component->getBusCount(kEvent, kInput) > 0) opened.midi_input = true;

  // The references move into the instance only on success; every early return above drops the
  // locals instead.
  instance->processor = std::move(processor);
  instance->component = std::move(component);
  instance->controller = std::move(controller);
  instance->separate_controller = separate;
  instance->module = std::move(module);
  return std::unique_ptr<Vst3Plugin>(new Vst3Plugin(std::move(opened), std::move(instance)));
}

Vst3Plugin::~Vst3Plugin() {
  if (editor_) {
    // editor_ is emptied before the view is torn down, so editor_open already reports false while
    // that happens.
    Editor editor = std::move(*editor_);
    editor_.reset();
    editor.view->removed();
    editor.view->setFrame(nullptr);
    editor.frame->clear_run_loop();
    // The window is its owner's to close.
  }
  bury();
}

// ---- parameters ----------------------------------------------------------------

std::vector<ParamInfo> Vst3Plugin::params() {
  // Unit names are gathered first so each parameter can be labelled with its unit; the root unit
  // is left out, so parameters in it get no module.
  IEditController* controller = instance_->controller.get();
  std::unordered_map<UnitID, std::string> units;
  if (Ref<IUnitInfo> unit_info = query<IUnitInfo>(controller)) {
    const int32 count = unit_info->getUnitCount();
    for (int32 index = 0; index < count; ++index) {
      UnitInfo unit{};
      // A unit that fails to report is skipped, so its parameters get no module either.
      if (unit_info->getUnitInfo(index, unit) != kResultOk || unit.id == kRootUnitId) continue;
      units[unit.id] = from_c16(unit.name, std::size(unit.name));
    }
  }
  std::vector<ParamInfo> out;
  const int32 count = controller->getParameterCount();
  for (int32 index = 0; index < count; ++index) {
    ParameterInfo p{};
    // A parameter whose info cannot be read is left out, so the list may be shorter than
    // getParameterCount.
    if (controller->getParameterInfo(index, p) != kResultOk) continue;
    ParamInfo param;
    param.id = p.id;
    param.name = from_c16(p.title, std::size(p.title));
    if (const auto unit = units.find(p.unitId); unit != units.end()) param.module = unit->second;
    param.default_value = p.defaultNormalizedValue;
    // A step count of 0 marks a continuous parameter and leaves steps unset; a negative count is
    // treated the same way.
    if (p.stepCount > 0) param.steps = static_cast<std::uint32_t>(p.stepCount);
    // A read-only parameter is never automatable and always hidden, whatever its other flags say.
    param.automatable =
        (p.flags & ParameterInfo::kCanAutomate) != 0 && (p.flags & ParameterInfo::kIsReadOnly) == 0;
    param.hidden = (p.flags & (ParameterInfo::kIsHidden | ParameterInfo::kIsReadOnly)) != 0;
    param.bypass = (p.flags & ParameterInfo::kIsBypass) != 0;
    out.push_back(std::move(param));
  }
  return out;
}

double Vst3Plugin::value(std::uint32_t id) {
  // Read from the controller, not from values still waiting for the processor.
  return instance_->controller->getParamNormalized(id);
}

void Vst3Plugin::set_value(std::uint32_t id, double value) {
  value = clamp01(value);
  (void)instance_->controller->setParamNormalized(id, value);
  // The path the editor's edits take too: latest per id, kept until a processor's
  // block takes it (many plug-ins keep no value in their controller).
  (void)instance_->shared->to_processor.set(id, value);
}

std::string Vst3Plugin::format_value(std::uint32_t id, double value) {
  String128 text{};
  if (instance_->controller->getParamStringByValue(id, value, text) == kResultOk) {
    return from_c16(text, std::size(text));
  }
  // Without a string from the plug-in the value is shown with three decimals: 0.25 becomes
  // "0.250".
  char text_buffer[64];
  std::snprintf(text_buffer, sizeof text_buffer, "%.3f", value);
  return text_buffer;
}

std::optional<double> Vst3Plugin::parse_value(std::uint32_t id, std::string_view text) {
  // The text is converted to UTF-16 for the plug-in; a refused parse gives no value rather than a
  // guess.
  std::u16string units = to_c16(text);
  ParamValue value = 0.0;
  if (instance_->controller->getParamValueByString(id, units.data(), value) != kResultOk) {
    return std::nullopt;
  }
  return clamp01(value);
}

std::uint32_t Vst3Plugin::latency() {
  const std::uint32_t samples = instance_->processor->getLatencySamples();
  // Asking records the figure as reported, which processor later compares against the latency at
  // the real sample rate.
  reported_latency_ = samples;
  return samples;
}

void Vst3Plugin::note_latency(std::vector<Notice>& notices, std::uint32_t samples) {
  // Reporting a latency both records it and cancels any notice still owed, so one change is not
  // announced twice.
  notices.push_back(Notice::latency_changed(samples));
  reported_latency_ = samples;
  latency_notice_.reset();
}

// ---- state ---------------------------------------------------------------------

Result<std::vector<std::uint8_t>> Vst3Plugin::save_state() {
  // Both parts share the room the link leaves for a chunk; whether the plug-in gave up
  // at the refused write or went on and answered success, the state is incomplete.
  Ref<Stream> component_state = Stream::create({}, kMaxStateBytes - kStateHeader);
  const tresult saved = instance_->component->getState(component_state.get());
  if (component_state->overflowed()) return fail(state_too_large());
  if (saved != kResultOk) return fail("the plug-in didn't save its state");
  const std::vector<std::uint8_t> component_bytes = component_state->take();
  Ref<Stream> controller_state =
      Stream::create({}, kMaxStateBytes - kStateHeader - component_bytes.size());
  std::vector<std::uint8_t> controller_bytes;
  const tresult controller_saved = instance_->controller->getState(controller_state.get());
  if (controller_state->overflowed()) return fail(state_too_large());
  // A controller that fails to save is not an error; its part is simply empty, and load_state then
  // skips setState.
  if (controller_saved == kResultOk) controller_bytes = controller_state->take();
  std::vector<std::uint8_t> chunk;
  chunk.reserve(kStateHeader + component_bytes.size() + controller_bytes.size());
  // The header order must match load_state: magic at 0, version at 4, component size at 8 and
  // controller size at 12.
  chunk.insert(chunk.end(), std::begin(kStateMagic), std::end(kStateMagic));
  put_u32(chunk, kStateVersion);
  put_u32(chunk, static_cast<std::uint32_t>(component_bytes.size()));
  put_u32(chunk, static_cast<std::uint32_t>(controller_bytes.size()));
  chunk.insert(chunk.end(), component_bytes.begin(), component_bytes.end());
  chunk.insert(chunk.end(), controller_bytes.begin(), controller_bytes.end());
  return chunk;
}

Result<void> Vst3Plugin::load_state(std::span<const std::uint8_t> bytes) {
  // The 16-byte header is checked before any field is read, so get_u32 never reads past the span.
  if (bytes.size() < kStateHeader || std::memcmp(bytes.data(), kStateMagic, 4) != 0) {
    return fail("not a VST3 state chunk");
  }
  const std::uint32_t version = get_u32(bytes, 4);
  if (version != kStateVersion)
    return fail("unknown VST3 state version " + std::to_string(version));
  // The sizes are widened to 64 bits so the sum cannot wrap: two sizes near 4 GiB cannot add up to
  // a small number that happens to match.
  const std::uint64_t component_size = get_u32(bytes, 8);
  const std::uint64_t controller_size = get_u32(bytes, 12);
  // The sizes must cover every byte exactly, so trailing bytes are rejected just like missing
  // ones.
  if (bytes.size() != kStateHeader + component_size + controller_size) {
    return fail("VST3 state chunk is truncated");
  }
  // Values on their way to or from the processor are older than the state: none of
  // them may land after it.
  instance_->shared->to_processor.clear();
  instance_->shared->from_processor.clear();
  const auto component_part = bytes.subspan(kStateHeader, component_size);
  // The component's part is copied into a fresh stream; on success that stream is rewound and
  // handed to the controller, so it sees the state the component accepted.
  Ref<Stream> stream = Stream::create({component_part.begin(), component_part.end()});
  if (instance_->component->setState(stream.get()) != kResultOk) {
    return fail("the plug-in rejected its state");
  }
  stream->rewind();
  (void)instance_->controller->setComponentState(stream.get());
  // An empty controller part leaves the controller as setComponentState left it.
  if (controller_size > 0) {
    const auto controller_part = bytes.subspan(kStateHeader + component_size, controller_size);
    Ref<Stream> controller_stream =
        Stream::create({controller_part.begin(), controller_part.end()});
    (void)instance_->controller->setState(controller_stream.get());
  }
  return {};
}

// ---- editor --------------------------------------------------------------------

bool Vst3Plugin::has_editor() {
  // Support is probed once by creating and discarding a view, then cached in editor_support_; an
  // open editor answers yes without asking.
  if (editor_) return true;
  if (editor_support_ == Support::Unknown) {
    Ref<IPlugView> view = Ref<IPlugView>::adopt(instance_->controller->createView(kEditor));
    const bool supported =
        view && view->isPlatformTypeSupported(kPlatformTypeX11EmbedWindowID) == kResultOk;
    editor_support_ = supported ? Support::Yes : Support::No;
  }
  return editor_support_ == Support::Yes;
}

bool Vst3Plugin::editor_available(WindowHost&) {
  return has_editor();
}

Result<void> Vst3Plugin::open_editor(WindowHost& windows) {
  if (editor_) return {};
  // The check is repeated here instead of relying on editor_support_, because the view created
  // here is the one that is kept.
  Ref<IPlugView> view = Ref<IPlugView>::adopt(instance_->controller->createView(kEditor));
  if (!view) return fail("the plug-in has no editor");
  if (view->isPlatformTypeSupported(kPlatformTypeX11EmbedWindowID) != kResultOk) {
    return fail("the plug-in's editor doesn't support this platform");
  }
  ViewRect rect{};
  (void)view->getSize(&rect);
  const bool resizable = view->canResize() == kResultTrue;
  const NativeWindow window = ORVANE_TRY(windows.create(
      info_.plugin.name, at_least_one(width_of(rect)), at_least_one(height_of(rect)), resizable));
  Ref<Frame> frame = Frame::create();
  (void)view->setFrame(frame->primary());
  // The parent's handle is passed as the X11 window id the view embeds into.
  if (view->attached(reinterpret_cast<void*>(window.parent.handle),
                     kPlatformTypeX11EmbedWindowID) != kResultOk) {
    (void)view->setFrame(nullptr);
    windows.close(window.id);
    frame->clear_run_loop();
    return fail("the plug-in's editor didn't open");
  }
  // The editor is recorded only after a successful attach, so editor_open stays false on every
  // failure above.
  editor_ = Editor{std::move(view), std::move(frame), window.id};
  return {};
}

void Vst3Plugin::drop_editor(Editor& editor) {
  (void)editor.view->removed();
  (void)editor.view->setFrame(nullptr);
  // Handlers the view left registered are released while the module is still here.
  editor.frame->clear_run_loop();
}

void Vst3Plugin::close_editor(WindowHost& windows) {
  if (!editor_) return;
  // editor_ is emptied before the view is torn down and the window closed.
  Editor editor = std::move(*editor_);
  editor_.reset();
  drop_editor(editor);
  windows.close(editor.window);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> Vst3Plugin::editor_resized(
    std::uint32_t width, std::uint32_t height) {
  // Returns the size the window should take: the request as the view adjusted it when the view can
  // resize, otherwise the view's own fixed size, which the caller can snap back to.
  if (!editor_) return std::nullopt;
  IPlugView* view = editor_->view.get();
  ViewRect rect{0, 0, static_cast<int32>(width), static_cast<int32>(height)};
  // checkSizeConstraint may change rect to a size the view accepts; onSize then applies it, and
  // that size is reported back.
  if (view->canResize() == kResultTrue) {
    (void)view->checkSizeConstraint(&rect);
    (void)view->onSize(&rect);
  } else {
    (void)view->getSize(&rect);
  }
  return std::pair{static_cast<std::uint32_t>(width_of(rect)),
                   static_cast<std::uint32_t>(height_of(rect))};
}

// ---- idle ----------------------------------------------------------------------

std::vector<Notice> Vst3Plugin::idle(WindowHost& windows) {
  bury();
  instance_->midi_tables.collect();
  std::vector<Notice> notices;
  // A latency change found when the processor was created is announced at the first idle after it.
  if (latency_notice_) note_latency(notices, *latency_notice_);
  if (editor_) {
    // A size the plug-in asked for through the frame is applied to the window first and then
    // confirmed to the view with onSize.
    if (const auto size = editor_->frame->take_pending_size()) {
      windows.resize(editor_->window, static_cast<std::uint32_t>(size->width),
                     static_cast<std::uint32_t>(size->height));
      ViewRect rect{0, 0, size->width, size->height};
      (void)editor_->view->onSize(&rect);
    }
    editor_->frame->service();
  }
  // What the plug-in registered on the host context, editor or not; shared by every
  // instance of the module, so each of their idles may serve it (only due timers and
  // readable descriptors are called).
  instance_->module->host()->run_loop().service();

  // Only what was there when the idle began: a plug-in calling back from another
  // thread meanwhile waits for the next idle instead of keeping this one going.
  Shared& shared = *instance_->shared;
  IEditController* controller = instance_->controller.get();
  HandlerEvent event;
  for (std::size_t n = shared.handler_events.size(); n > 0 && shared.handler_events.try_pop(event);
       --n) {
    switch (event.kind) {
      case HandlerEvent::Kind::BeginEdit:
      case HandlerEvent::Kind::EndEdit: {
        shared.gestures.fetch_sub(1, std::memory_order_relaxed);
        const bool begin = event.kind == HandlerEvent::Kind::BeginEdit;
        // Begin and end carry no value of their own, so the controller's current value is
        // reported, with begin marking the opening edge.
        notices.push_back(
            Notice::param_changed(event.id, controller->getParamNormalized(event.id), begin));
        break;
      }
      case HandlerEvent::Kind::PerformEdit: {
        ParamID id = 0;
        double value = 0.0;
        // The event only names a slot; when take finds nothing there, no notice is added.
        if (shared.edits.take(event.slot, id, value))
          notices.push_back(Notice::param_changed(id, value));
        break;
      }
    }
  }
  // The flags are swapped back to clear, so one raised after this read waits for the next idle
  // instead of being lost.
  if (shared.dirty.exchange(false, std::memory_order_relaxed)) {
    notices.push_back(Notice::state_dirty());
  }
  if (const int32 flags = shared.restart_flags.exchange(0, std::memory_order_relaxed)) {
    restart(notices, flags);
  }
  std::uint32_t id = 0;
  double value = 0.0;
  // Values the processor reported are mirrored into the controller, so value() and the editor
  // match what the audio produced, and each is announced; only what was pending at the start is
  // taken.
  for (std::size_t n = shared.from_processor.pending();
       n > 0 && shared.from_processor.take(id, value); --n) {
    (void)controller->setParamNormalized(id, value);
    notices.push_back(Notice::param_changed(id, value));
  }
  return notices;
}

// The flags are bits merged since the last idle, so several are handled at once: latency and
// parameter values together give a latency notice followed by params_changed.
void Vst3Plugin::restart(std::vector<Notice>& notices, int32 flags) {
  if ((flags & kLatencyChanged) != 0) {
    note_latency(notices, instance_->processor->getLatencySamples());
  }
  // MIDI mapping and note expressions matter only once a processor exists; before that, processor
  // builds them itself.
  if ((flags & kMidiCCAssignmentChanged) != 0 && processor_taken_) instance_->refresh_midi_map();
  if ((flags & kNoteExpressionChanged) != 0 && processor_taken_) {
    instance_->refresh_note_expressions();
  }
  // A reloaded component may change everything, so it is reported both as a state change and as
  // changed parameters, which also covers the title and value flags.
  if ((flags & kReloadComponent) != 0) {
    notices.push_back(Notice::state_dirty());
    notices.push_back(Notice::params_changed());
  } else if ((flags & (kParamValuesChanged | kParamTitlesChanged)) != 0) {
    notices.push_back(Notice::params_changed());
  }
}

// ---- processor -----------------------------------------------------------------

Result<std::unique_ptr<Processor>> Vst3Plugin::processor(double sample_rate,
                                                         std::uint32_t max_frames) {
  // The processor can be taken only once, so the component is never set up or activated twice.
  if (processor_taken_) return fail("the processor was already taken");
  IComponent* component = instance_->component.get();
  IAudioProcessor* processor = instance_->processor.get();

  Layout layout;
  // Indexed by BusDirection, so kInput and kOutput select the input and output lists.
  std::vector<SpeakerArrangement> arrangements[2];
  for (BusDirection direction : {kInput, kOutput}) {
    const int32 count = std::max(component->getBusCount(kAudio, direction), 0);
    for (int32 index = 0; index < count; ++index) {
      BusInfo bus{};
      const bool known = component->getBusInfo(kAudio, direction, index, bus) == kResultOk;
      std::optional<int32>& main = direction == kInput ? layout.main_input : layout.main_output;
      SpeakerArrangement chosen = SpeakerArr::kEmpty;
      // Only the first main bus of each direction and the first auxiliary input are used, and
      // those ask for stereo; every other bus keeps the arrangement the plug-in reports, or none.
      if (known && bus.busType == kMain && !main) {
        main = index;
        chosen = SpeakerArr::kStereo;
      } else if (known && bus.busType == kAux && direction == kInput && !layout.aux_input) {
        layout.aux_input = index;
        chosen = SpeakerArr::kStereo;
      } else if (processor->getBusArrangement(direction, index, chosen) != kResultOk) {
        chosen = SpeakerArr::kEmpty;
      }
      arrangements[direction].push_back(chosen);
    }
  }
  (void)processor->setBusArrangements(
      arrangements[kInput].data(), static_cast<int32>(arrangements[kInput].size()),
      arrangements[kOutput].data(), static_cast<int32>(arrangements[kOutput].size()));
  // Only the buses chosen above, plus the first event input if there is one, are activated here.
  if (layout.main_input) (void)component->activateBus(kAudio, kInput, *layout.main_input, 1);
  if (layout.aux_input) (void)component->activateBus(kAudio, kInput, *layout.aux_input, 1);
  if (layout.main_output) (void)component->activateBus(kAudio, kOutput, *layout.main_output, 1);
  if (component->getBusCount(kEvent, kInput) >= 1)
    (void)component->activateBus(kEvent, kInput, 0, 1);

  // Only 32-bit float processing is offered; a plug-in without it fails here, after the buses were
  // set up but before setupProcessing.
  if (processor->canProcessSampleSize(kSample32) != kResultOk) {
    return fail("the plug-in can't process 32-bit audio");
  }
  ProcessSetup setup{kRealtime, kSample32, static_cast<int32>(max_frames), sample_rate};
  if (processor->setupProcessing(setup) != kResultOk)
    return fail("the plug-in rejected the audio setup");
  // Refreshed here because restart skips these refreshes until processor_taken_ is set.
  instance_->refresh_midi_map();
  instance_->refresh_note_expressions();
  // A failed activation leaves processor_taken_ false, so a later call may try again.
  if (component->setActive(1) != kResultOk) return fail("the plug-in failed to activate");
  instance_->active.store(true, std::memory_order_release);
  processor_taken_ = true;

  // Channel counts are read back after activation, because the plug-in may have refused or
  // adjusted the requested arrangements: the reported arrangement wins, then the bus info's count,
  // then zero.
  for (BusDirection direction : {kInput, kOutput}) {
    std::vector<std::int32_t>& channels =
        direction == kInput ? layout.input_channels : layout.output_channels;
    for (std::size_t index = 0; index < arrangements[direction].size(); ++index) {
      SpeakerArrangement arrangement = 0;
      BusInfo bus{};
      if (processor->getBusArrangement(direction, static_cast<int32>(index), arrangement) ==
          kResultOk) {
        channels.push_back(speakers_in(arrangement));
      } else if (component->getBusInfo(kAudio, direction, static_cast<int32>(index), bus) ==
                     kResultOk &&
                 bus.channelCount >= 0) {
        channels.push_back(bus.channelCount);
      } else {
        channels.push_back(0);
      }
    }
  }

  // A plug-in's latency often follows the sample rate: the figure reported at its
  // own default rate is stale now.
  if (const std::uint32_t now = processor->getLatencySamples();
      reported_latency_ && now != *reported_latency_) {
    latency_notice_ = now;
  }
  // The processor holds its own share of the instance.
  return make_processor(instance_, layout, sample_rate, max_frames);
}

}  // namespace orvane::vst3
