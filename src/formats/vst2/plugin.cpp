/*
 * Implements the VST2 Plugin on top of a shared Instance. Parameter ids are the plug-in's indices
 * 0 to numParams-1. State is saved either as the plug-in's own chunk or as a program number plus
 * raw parameter floats, behind an 8-byte header. idle runs the plug-in's idle work, applies size
 * requests recorded in HostState and drains notices from it. processor() gives a Vst2Processor a
 * second reference to the Instance and switches the plug-in on, and it can succeed only once.
 * Destruction closes the editor, then either frees the Instance at once or buries it while the
 * processor still holds it.
 */
#include <cmath>
#include <cstdio>
#include <cstring>

#include "formats/vst2/adapter.h"
#include "formats/vst2/util.h"
#include "formats/vst2/vst2.h"
#include "wire/state_limit.h"
#include "wire/text.h"

namespace orvane::vst2 {
namespace {

// The 8-byte header is these four bytes, a kind byte, a version byte and two zero bytes.
// load_state checks the magic, the version and the kind.
constexpr std::uint8_t kStateMagic[4] = {'L', 'V', 'S', '2'};
constexpr std::uint8_t kStateVersion = 1;
// Chunk states carry the plug-in's opaque data. Params states carry the program, a count n and n
// floats, 16 + 4n bytes in all.
constexpr std::uint8_t kKindChunk = 1, kKindParams = 2;
constexpr std::uint32_t kDefaultEditorWidth = 400, kDefaultEditorHeight = 300;

std::vector<std::uint8_t> state_header(std::uint8_t kind) {
  return {
      kStateMagic[0], kStateMagic[1], kStateMagic[2], kStateMagic[3], kind, kStateVersion, 0, 0};
}

// Bytes are written little-endian whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
// get_u32 reads them back the same way.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint32_t get_u32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

float clamped(double value) {
  return static_cast<float>(clamp01(value));
}

// The size an editor reports through effEditGetRect, when it reports a usable one.
std::optional<std::pair<std::uint32_t, std::uint32_t>> editor_rect(const Instance& instance) {
  // The plug-in stores a pointer to its own ERect through &rect. If rect is still nullptr
  // afterwards, no size was reported.
  abi::ERect* rect = nullptr;
  instance.dispatch(abi::effEditGetRect, 0, 0, &rect);
  if (rect == nullptr) return std::nullopt;
  const int width = rect->right - rect->left;
  const int height = rect->bottom - rect->top;
  // A rect with left 0, right 640 and equal top and bottom has height 0 and is rejected, so
  // callers fall back to their default size.
  if (width <= 0 || height <= 0) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

}  // namespace

Vst2Plugin::Vst2Plugin(PluginInfo info, std::shared_ptr<Instance> instance)
    : info_(std::move(info)), instance_(std::move(instance)) {
  // Defaults are read once, before any state load or automation, and params() reports them later.
  for (abi::VstInt32 i = 0; i < effect().numParams; ++i) {
    defaults_.push_back(instance_->get_parameter(i));
  }
  // A negative initialDelay counts as 0 latency. idle compares later values against this one.
  latency_ = static_cast<std::uint32_t>(std::max(effect().initialDelay, 0));
}

Vst2Plugin::~Vst2Plugin() {
  // instance_ is moved out, so the member is empty whichever path follows.
  std::shared_ptr<Instance> instance = std::move(instance_);
  if (!instance) return;
  if (editor_) {
    editor_.reset();
    // The editor is closed before this reference is dropped or buried.
    instance->dispatch(abi::effEditClose);
  }
  // A count below 2 means no processor holds the instance, so it is closed here, after reap frees
  // older ones. Otherwise it waits in the graveyard.
  if (instance.use_count() < 2) {
    reap();
    instance.reset();
  } else {
    bury(std::move(instance));
    reap();
  }
}

bool Vst2Plugin::known(std::uint32_t id) const {
  // A negative numParams counts as 0, and then every id is rejected.
  return id < static_cast<std::uint32_t>(std::max(effect().numParams, 0));
}

std::vector<ParamInfo> Vst2Plugin::params() {
  std::vector<ParamInfo> out;
  for (abi::VstInt32 i = 0; i < effect().numParams; ++i) {
    ParamInfo param;
    param.id = static_cast<std::uint32_t>(i);
    abi::VstParameterProperties properties{};
    // The properties are used only when the plug-in answers exactly 1.
    if (instance_->dispatch(abi::effGetParameterProperties, i, 0, &properties) == 1) {
      if (properties.flags & abi::kVstParameterIsSwitch) {
        param.steps = 1;
      } else if (properties.flags & abi::kVstParameterUsesIntegerMinMax) {
        // The range is computed in 64 bits: min -2147483648 and max 2147483647 give 4294967295,
        // which still fits in a uint32. A zero or negative range leaves steps unset.
        const std::int64_t steps =
            static_cast<std::int64_t>(properties.maxInteger) - properties.minInteger;
        if (steps > 0)
          param.steps = static_cast<std::uint32_t>(std::min<std::int64_t>(steps, UINT32_MAX));
      }
      if (properties.flags & abi::kVstParameterSupportsDisplayCategory) {
        param.module = c_string(properties.categoryLabel, sizeof properties.categoryLabel);
      }
    }
    param.name = instance_->dispatch_string(abi::effGetParamName, i);
    // numParams may have grown since construction. Indices with no recorded default report 0.
    param.default_value = static_cast<std::size_t>(i) < defaults_.size()
                              ? defaults_[static_cast<std::size_t>(i)]
                              : 0.0;
    param.automatable = instance_->dispatch(abi::effCanBeAutomated, i) != 0;
    param.hidden = false;
    // A parameter is marked as bypass when its name, lower-cased, is exactly "bypass".
    param.bypass = ascii_lower(param.name) == "bypass";
    out.push_back(std::move(param));
  }
  return out;
}

double Vst2Plugin::value(std::uint32_t id) {
  if (!known(id)) return 0.0;
  return instance_->get_parameter(static_cast<abi::VstInt32>(id));
}

void Vst2Plugin::set_value(std::uint32_t id, double value) {
  if (!known(id)) return;
  SuppressScope suppress;
  instance_->set_parameter(static_cast<abi::VstInt32>(id), clamped(value));
}

std::string Vst2Plugin::format_value(std::uint32_t id, double value) {
  if (!known(id)) return {};
  const auto index = static_cast<abi::VstInt32>(id);
  const double current = instance_->get_parameter(index);
  // The plug-in renders only its current value. Text is therefore used only when value matches the
  // current value within 1e-6, as "-6.0 dB" from display "-6.0" and label "dB". Any other value is
  // shown as a plain number, so 0.25 gives "0.250".
  if (std::fabs(current - value) < 0.000001) {
    const std::string display = instance_->dispatch_string(abi::effGetParamDisplay, index);
    const std::string label = instance_->dispatch_string(abi::effGetParamLabel, index);
    return label.empty() ? display : display + " " + label;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

std::optional<double> Vst2Plugin::parse_value(std::uint32_t id, std::string_view text) {
  if (!known(id)) return std::nullopt;
  const auto index = static_cast<abi::VstInt32>(id);
  // Parameters the plug-in won't automate are never parsed.
  if (instance_->dispatch(abi::effCanBeAutomated, index) == 0) return std::nullopt;
  const std::string trimmed(trim_white_space(text));
  // An embedded NUL would cut the C string the plug-in reads, so such text is refused.
  if (trimmed.find('\0') != std::string::npos) return std::nullopt;
  // effString2Parameter changes the live value. The old value is written back afterwards, so only
  // the parsed result escapes and the plug-in's state is unchanged.
  const float old = instance_->get_parameter(index);
  abi::VstIntPtr answer;
  {
    SuppressScope suppress;
    answer =
        instance_->dispatch(abi::effString2Parameter, index, 0, const_cast<char*>(trimmed.c_str()));
  }
  const float parsed = instance_->get_parameter(index);
  {
    SuppressScope suppress;
    instance_->set_parameter(index, clamped(old));
  }
  // An answer of 0 means the plug-in didn't accept the text, even though parsed was read anyway.
  if (answer == 0) return std::nullopt;
  return parsed;
}

std::uint32_t Vst2Plugin::latency() {
  return static_cast<std::uint32_t>(std::max(effect().initialDelay, 0));
}

Result<std::vector<std::uint8_t>> Vst2Plugin::save_state() {
  if (effect().flags & abi::effFlagsProgramChunks) {
    void* data = nullptr;
    const abi::VstIntPtr length = instance_->dispatch(abi::effGetChunk, 0, 0, &data);
    // A zero length or a null pointer falls through to the parameter form, even for plug-ins that
    // declare chunks.
    if (length >= 1 && data != nullptr) {
      // Refused before a byte is copied: the plug-in's length may not even be true.
      if (static_cast<std::uint64_t>(length) > kMaxStateBytes - 8) return fail(state_too_large());
      auto out = state_header(kKindChunk);
      const auto* bytes = static_cast<const std::uint8_t*>(data);
      out.insert(out.end(), bytes, bytes + length);
      return out;
    }
  }
  // A negative program is stored as 0. Each float is stored as its raw bits, so 3 parameters make
  // a 28-byte state.
  const auto program = static_cast<std::int32_t>(instance_->dispatch(abi::effGetProgram));
  const std::int32_t n = std::max(effect().numParams, 0);
  auto out = state_header(kKindParams);
  put_u32(out, static_cast<std::uint32_t>(std::max(program, 0)));
  put_u32(out, static_cast<std::uint32_t>(n));
  for (std::int32_t i = 0; i < n; ++i) {
    const float value = instance_->get_parameter(i);
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    put_u32(out, bits);
  }
  return out;
}

Result<void> Vst2Plugin::load_state(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kStateMagic, 4) != 0) {
    return fail("not a VST2 state");
  }
  // Version bytes above kStateVersion are refused; equal or lower ones are read.
  if (bytes[5] > kStateVersion) return fail("VST2 state from a newer version");
  const std::uint8_t kind = bytes[4];
  if (kind != kKindChunk && kind != kKindParams) {
    return fail("unknown VST2 state kind " + std::to_string(kind));
  }
  if (kind == kKindChunk) {
    // The chunk path is taken only if the plug-in still declares chunks. The plug-in gets the
    // bytes after the 8-byte header.
    if (!(effect().flags & abi::effFlagsProgramChunks)) {
      return fail(info_.plugin.name + " no longer saves chunks");
    }
    SuppressScope suppress;
    instance_->dispatch(abi::effSetChunk, 0, static_cast<abi::VstIntPtr>(bytes.size() - 8),
                        const_cast<std::uint8_t*>(bytes.data() + 8));
    return {};
  }
  if (bytes.size() < 16) return fail("truncated VST2 state");
  const std::uint32_t program = get_u32(bytes.data() + 8);
  // n is widened to 64 bits, so 4 * n can't wrap: n = 0xFFFFFFFF needs 17179869196 bytes and
  // simply fails the size check.
  const std::uint64_t n = get_u32(bytes.data() + 12);
  if (bytes.size() != 16 + 4 * n) return fail("truncated VST2 state");
  const auto stored = static_cast<std::int32_t>(program);
  // The program is switched only when it differs from the current one, and the switch is bracketed
  // by effBeginSetProgram and effEndSetProgram.
  if (stored != static_cast<std::int32_t>(instance_->dispatch(abi::effGetProgram)) &&
      stored < effect().numPrograms) {
    instance_->dispatch(abi::effBeginSetProgram);
    instance_->dispatch(abi::effSetProgram, 0, stored);
    instance_->dispatch(abi::effEndSetProgram);
  }
  SuppressScope suppress;
  // Stored values beyond the current numParams are ignored. Parameters past n keep their present
  // values.
  for (std::uint64_t i = 0;
       i < n && i < static_cast<std::uint64_t>(std::max(effect().numParams, 0)); ++i) {
    float value;
    std::memcpy(&value, bytes.data() + 16 + 4 * i, 4);
    instance_->set_parameter(static_cast<abi::VstInt32>(i), clamped(value));
  }
  return {};
}

bool Vst2Plugin::has_editor() {
  return (effect().flags & abi::effFlagsHasEditor) != 0;
}

bool Vst2Plugin::editor_available(WindowHost& windows) {
  // VST2 editors are never offered on a Wayland window host.
  if (windows.is_wayland()) return false;
  return has_editor();
}

Result<void> Vst2Plugin::open_editor(WindowHost& windows) {
  // Opening an editor that is already open succeeds without doing anything.
  if (editor_) return {};
  if (!has_editor()) return fail(info_.plugin.name + " has no editor");
  const auto size =
      editor_rect(*instance_).value_or(std::pair{kDefaultEditorWidth, kDefaultEditorHeight});
  const NativeWindow window =
      ORVANE_TRY(windows.create(info_.plugin.name, size.first, size.second, false));
  // A Wayland parent is rejected after creation, so the new window is closed first.
  if (window.parent.kind == ParentHandle::Kind::Wayland) {
    windows.close(window.id);
    return fail("VST2 editors do not support Wayland");
  }
  instance_->dispatch(abi::effEditOpen, 0, 0, reinterpret_cast<void*>(window.parent.handle));
  editor_ = window.id;
  // The rect is read again after effEditOpen, and the window is resized if the plug-in now reports
  // a different size.
  if (const auto now = editor_rect(*instance_); now && *now != size) {
    windows.resize(window.id, now->first, now->second);
  }
  return {};
}

void Vst2Plugin::close_editor(WindowHost& windows) {
  if (!editor_) return;
  const std::uint32_t id = *editor_;
  // editor_ is cleared before effEditClose is sent, so the editor counts as closed even if the
  // plug-in calls back during the close.
  editor_.reset();
  instance_->dispatch(abi::effEditClose);
  windows.close(id);
}

std::vector<Notice> Vst2Plugin::idle(WindowHost& windows) {
  // Each idle also frees any buried instances whose processor has let go.
  reap();
  HostState& state = instance_->state();
  if (editor_) instance_->dispatch(abi::effEditIdle);
  // need_idle is cleared only when effIdle returns 0; any other answer keeps it set for the next
  // idle.
  if (state.need_idle.load(std::memory_order_relaxed) && instance_->dispatch(abi::effIdle) == 0) {
    state.need_idle.store(false, std::memory_order_relaxed);
  }
  // Width sits in the high 32 bits and height in the low 32, so 800x600 arrives as
  // 0x0000032000000258. The exchange consumes the request even when no editor is open, and such a
  // request is dropped.
  const std::uint64_t size = state.pending_size.exchange(0, std::memory_order_relaxed);
  if (editor_ && size != 0) {
    windows.resize(*editor_, static_cast<std::uint32_t>(size >> 32),
                   static_cast<std::uint32_t>(size & 0xFFFFFFFFu));
  }
  state.io_changed.store(false, std::memory_order_relaxed);
  const std::int32_t delay = effect().initialDelay;
  std::vector<Notice> notices;
  state.drain(notices, instance_->effect(), instance_->get_parameter_fn(), effect().numParams);
  // A latency notice follows the drained notices, once for each change seen between idles.
  const auto now = static_cast<std::uint32_t>(std::max(delay, 0));
  if (now != latency_) {
    latency_ = now;
    notices.push_back(Notice::latency_changed(now));
  }
  return notices;
}

Result<std::unique_ptr<Processor>> Vst2Plugin::processor(double sample_rate,
                                                         std::uint32_t max_frames) {
  if (processor_taken_) return fail("the processor was already taken");
  std::shared_ptr<Instance> shared = instance_;
  abi::AEffectProcessProc process_fn = nullptr;
  bool accumulate = false;
  // processReplacing is used when the plug-in flags it. The accumulating process adds into its
  // outputs, so Vst2Processor zeroes them first when accumulate is set.
  if ((effect().flags & abi::effFlagsCanReplacing) && effect().processReplacing != nullptr) {
    process_fn = effect().processReplacing;
  } else if (effect().process != nullptr) {
    process_fn = effect().process;
    accumulate = true;
  } else {
    return fail(info_.plugin.name + " can't process audio");
  }
  HostState& state = instance_->state();
  // The real rate and block size are stored in HostState before the plug-in is told them.
  state.sample_rate.store(sample_rate, std::memory_order_relaxed);
  state.block_size.store(max_frames, std::memory_order_relaxed);
  instance_->dispatch(abi::effSetSampleRate, 0, 0, nullptr, static_cast<float>(sample_rate));
  instance_->dispatch(abi::effSetBlockSize, 0, static_cast<abi::VstIntPtr>(max_frames));
  // Mains on, then start process, then resumed. The Instance destructor reverses this only when
  // resumed is set.
  instance_->dispatch(abi::effMainsChanged, 0, 1);
  instance_->dispatch(abi::effStartProcess);
  instance_->resumed.store(true);
  processor_taken_ = true;
  return std::make_unique<Vst2Processor>(std::move(shared), process_fn, accumulate, sample_rate,
                                         max_frames);
}

Result<std::unique_ptr<Plugin>> open(const PluginInfo& info) {
  // parse_id splits the stored id into the shell flag and member id that Instance::create expects.
  reap();
  const ParsedId id = ORVANE_TRY(parse_id(info.plugin.id));
  auto instance = ORVANE_TRY(Instance::create(info.plugin.path, id.shell, id.member_id));
  return std::make_unique<Vst2Plugin>(info, std::move(instance));
}

}  // namespace orvane::vst2
