// A stereo gain with two parameters, a state and an X11 editor, built once well-behaved
// (FAULT_NONE) and once per fault, each misbehaving in exactly one way so the validator
// must flag it in one group:
//   FAULT_ALLOCATE       allocates and frees memory in process
//   FAULT_LOCK           locks a mutex in process
//   FAULT_FILE_WRITE     writes to a file in process
//   FAULT_NAN            outputs a NaN in every block
//   FAULT_DENORMAL       outputs a denormal in every block
//   FAULT_BAD_RESTORE    accepts a state but keeps its values
//   FAULT_GARBAGE_CRASH  crashes on a state it did not write
//   FAULT_HANG           never returns from process
//   FAULT_CRASH_100      crashes in its 100th process call
//   FAULT_EDITOR_CRASH   crashes when its editor is shown
// Crashes are traps (SIGILL), which a sanitizer build of the helper leaves to the
// signal rather than turning into an exit status.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>

#include "formats/clap/abi.h"

// Gives the entry symbol C linkage and default visibility, so the loader can find it by its plain
// name even in a build that hides symbols by default.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// One row of the parameter table: the id the host addresses it by, its display name, its flags and
// its plain range and default.
struct ParamDef {
  clap_id id;
  const char* name;
  std::uint32_t flags;
  double min, max, def;
};
// Ids are not positions: index_of maps an id onto its row in kParams and its slot in
// Instance::values.
constexpr clap_id kGain = 1;
constexpr clap_id kMode = 2;
const ParamDef kParams[] = {
    {kGain, "Gain", CLAP_PARAM_IS_AUTOMATABLE, 0.0, 2.0, 1.0},
    {kMode, "Mode", CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_AUTOMATABLE, 0.0, 3.0, 1.0},
};
// Must equal the number of rows in kParams, since it sizes the values array and the saved state.
constexpr std::size_t kParamCount = 2;
// The first four bytes of every saved state; state_load refuses a blob that does not begin with
// them.
constexpr char kMagic[4] = {'F', 'L', 'T', 'Y'};

// Only the FAULT_LOCK build locks it, hence maybe_unused. There is one mutex for all instances.
[[maybe_unused]] std::mutex PROCESS_MUTEX;

// plugin_data of the embedded clap_plugin points back at this Instance, which is how self()
// recovers it from the pointer each callback receives.
struct Instance {
  clap_plugin plugin;
  const clap_host* host;
  // Atomic because the main thread (params, state) and the audio thread (process) both read and
  // store them.
  std::atomic<double> values[kParamCount];
  std::uint64_t blocks = 0;  // audio thread
  // Opened only by the FAULT_FILE_WRITE build; it stays -1 otherwise, so plugin_destroy skips the
  // close.
  int scratch_fd = -1;
  Display* display = nullptr;
  Window child = 0;
};

// Only valid for plug-ins made by factory_create, which stores the Instance in plugin_data.
Instance* self(const clap_plugin* p) {
  return static_cast<Instance*>(p->plugin_data);
}

// Linear search over the table, for example kMode (2) gives 1; an unknown id gives -1.
int index_of(clap_id id) {
  for (std::size_t i = 0; i < kParamCount; ++i) {
    if (kParams[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

// ---- params ----

std::uint32_t params_count(const clap_plugin*) {
  return kParamCount;
}
bool params_get_info(const clap_plugin*, std::uint32_t index, clap_param_info* info) {
  // Indices past the table are refused without touching info.
  if (index >= kParamCount) return false;
  const ParamDef& d = kParams[index];
  *info = clap_param_info{};
  info->id = d.id;
  info->flags = d.flags;
  // snprintf truncates a long name to the fixed array and always terminates it.
  std::snprintf(info->name, sizeof info->name, "%s", d.name);
  info->min_value = d.min;
  info->max_value = d.max;
  info->default_value = d.def;
  return true;
}
bool params_get_value(const clap_plugin* p, clap_id id, double* out) {
  const int index = index_of(id);
  // An unknown id reports failure and leaves out untouched.
  if (index < 0) return false;
  *out = self(p)->values[index].load();
  return true;
}
bool params_value_to_text(const clap_plugin*, clap_id id, double value, char* out,
                          std::uint32_t capacity) {
  if (id == kGain) {
    std::snprintf(out, capacity, "%.4f x", value);
  } else if (id == kMode) {
    // Mode is stepped, so the value is rounded before printing: 1.6 prints as "mode 2".
    std::snprintf(out, capacity, "mode %d", static_cast<int>(std::lround(value)));
  } else {
    return false;
  }
  return true;
}
bool params_text_to_value(const clap_plugin*, clap_id id, const char* text, double* out) {
  const char* number = text;
  // Accepts both the "mode 2" form that value_to_text writes and a bare number; a gain text must
  // be a bare number.
  if (id == kMode && std::strncmp(text, "mode ", 5) == 0) number = text + 5;
  char* end = nullptr;
  *out = std::strtod(number, &end);
  // Succeeds only if strtod consumed at least one character and the id is known; trailing text
  // after the number is allowed.
  return end != number && index_of(id) >= 0;
}
// Only core parameter-value events are applied; other events, and values for ids the table lacks,
// are skipped.
void apply(Instance* in, const clap_input_events* events) {
  const std::uint32_t n = events->size(events);
  for (std::uint32_t i = 0; i < n; ++i) {
    const clap_event_header* h = events->get(events, i);
    if (h->space_id != CLAP_CORE_EVENT_SPACE_ID || h->type != CLAP_EVENT_PARAM_VALUE) continue;
    const auto* e = reinterpret_cast<const clap_event_param_value*>(h);
    if (const int index = index_of(e->param_id); index >= 0) in->values[index].store(e->value);
  }
}
// The host's way to deliver parameter changes while process is not running; output events go
// unused.
void params_flush(const clap_plugin* p, const clap_input_events* in, const clap_output_events*) {
  apply(self(p), in);
}
const clap_plugin_params kParamsExt = {params_count,         params_get_info,      params_get_value,
                                       params_value_to_text, params_text_to_value, params_flush};

// ---- state: the magic and the values as doubles ----

bool state_save(const clap_plugin* p, const clap_ostream* stream) {
  // Four magic bytes plus eight per parameter: 20 bytes for the two parameters.
  unsigned char bytes[4 + 8 * kParamCount];
  std::memcpy(bytes, kMagic, 4);
  for (std::size_t i = 0; i < kParamCount; ++i) {
    const double v = self(p)->values[i].load();
    // The doubles are copied as raw native bytes, so a state reads back only where doubles have
    // the same layout.
    std::memcpy(bytes + 4 + 8 * i, &v, 8);
  }
  // A single write; fewer bytes written than asked counts as failure.
  return stream->write(stream, bytes, sizeof bytes) == static_cast<std::int64_t>(sizeof bytes);
}
bool state_load(const clap_plugin* p, const clap_istream* stream) {
  unsigned char bytes[4 + 8 * kParamCount];
  std::size_t at = 0;
  // Loops because a read may return fewer bytes than asked; it stops at end of stream (0) or on
  // error (negative).
  while (at < sizeof bytes) {
    const std::int64_t n = stream->read(stream, bytes + at, sizeof bytes - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  // Valid only with all 20 bytes and the magic; bytes after the 20th are never read.
  const bool valid = at == sizeof bytes && std::memcmp(bytes, kMagic, 4) == 0;
#ifdef FAULT_GARBAGE_CRASH
  // In the FAULT_GARBAGE_CRASH build any short or wrongly tagged state traps instead of being
  // refused.
  if (!valid) __builtin_trap();
#endif
  if (!valid) return false;
#ifdef FAULT_BAD_RESTORE
  // In the FAULT_BAD_RESTORE build success is reported before the loop, so the values from before
  // the load remain.
  return true;
#endif
  for (std::size_t i = 0; i < kParamCount; ++i) {
    double v;
    std::memcpy(&v, bytes + 4 + 8 * i, 8);
    self(p)->values[i].store(v);
  }
  return true;
}
const clap_plugin_state kStateExt = {state_save, state_load};

// ---- gui: a child window of the host's ----

bool gui_is_api_supported(const clap_plugin*, const char* api, bool floating) {
  // Only an X11 editor embedded in the host's window is offered; floating requests are refused.
  return api != nullptr && std::string_view(api) == CLAP_WINDOW_API_X11 && !floating;
}
bool gui_create(const clap_plugin* p, const char* api, bool floating) {
  // Nothing is allocated here; the window is made later, in gui_set_parent.
  return gui_is_api_supported(p, api, floating);
}
void gui_destroy(const clap_plugin* p) {
  Instance* in = self(p);
  if (in->display != nullptr) {
    if (in->child != 0) XDestroyWindow(in->display, in->child);
    XCloseDisplay(in->display);
  }
  // Resetting both fields lets destroy run twice without harm, as plugin_destroy calls it again.
  in->display = nullptr;
  in->child = 0;
}
// The size is fixed at 320 by 200: can_resize says no, adjust_size always answers this size and
// set_size accepts only it.
bool gui_get_size(const clap_plugin*, std::uint32_t* w, std::uint32_t* h) {
  *w = 320;
  *h = 200;
  return true;
}
bool gui_can_resize(const clap_plugin*) {
  return false;
}
bool gui_adjust_size(const clap_plugin*, std::uint32_t* w, std::uint32_t* h) {
  *w = 320;
  *h = 200;
  return true;
}
bool gui_set_size(const clap_plugin*, std::uint32_t w, std::uint32_t h) {
  return w == 320 && h == 200;
}
bool gui_set_parent(const clap_plugin* p, const clap_window* window) {
  Instance* in = self(p);
  if (window == nullptr || std::string_view(window->api) != CLAP_WINDOW_API_X11) return false;
  // Opens a display connection of its own; the host's window id is the only thing shared with the
  // host.
  in->display = XOpenDisplay(nullptr);
  if (in->display == nullptr) return false;
  in->child = XCreateSimpleWindow(in->display, window->x11, 0, 0, 320, 200, 0, 0, 0);
  // Waits until the server has created the child, so the window exists when set_parent returns.
  XSync(in->display, False);
  return true;
}
bool gui_show(const clap_plugin* p) {
#ifdef FAULT_EDITOR_CRASH
  // The FAULT_EDITOR_CRASH build traps before anything is mapped.
  __builtin_trap();
#endif
  Instance* in = self(p);
  // Without a prior set_parent there is no window, and show still reports success.
  if (in->child != 0) {
    XMapWindow(in->display, in->child);
    XSync(in->display, False);
  }
  return true;
}
bool gui_hide(const clap_plugin*) {
  return true;
}
// The null slots are optional callbacks this plug-in leaves out.
const clap_plugin_gui kGuiExt = {
    gui_is_api_supported, nullptr,        gui_create, gui_destroy,     nullptr,
    gui_get_size,         gui_can_resize, nullptr,    gui_adjust_size, gui_set_size,
    gui_set_parent,       nullptr,        nullptr,    gui_show,        gui_hide};

// ---- ports ----

std::uint32_t audio_ports_count(const clap_plugin*, bool) {
  // One port in each direction, the main stereo one.
  return 1;
}
bool audio_ports_get(const clap_plugin*, std::uint32_t index, bool, clap_audio_port_info* info) {
  if (index != 0) return false;
  info->id = 0;
  std::snprintf(info->name, sizeof info->name, "main");
  info->flags = CLAP_AUDIO_PORT_IS_MAIN;
  info->channel_count = 2;
  info->port_type = "stereo";
  info->in_place_pair = CLAP_INVALID_ID;
  return true;
}
const clap_plugin_audio_ports kAudioPortsExt = {audio_ports_count, audio_ports_get};

// ---- plug-in ----

const void* get_extension(const clap_plugin*, const char* id) {
  // Answers with static tables shared by every instance; any other id gets null.
  const std::string_view name(id);
  if (name == CLAP_EXT_PARAMS) return &kParamsExt;
  if (name == CLAP_EXT_STATE) return &kStateExt;
  if (name == CLAP_EXT_GUI) return &kGuiExt;
  if (name == CLAP_EXT_AUDIO_PORTS) return &kAudioPortsExt;
  return nullptr;
}

bool plugin_init(const clap_plugin* p) {
#ifdef FAULT_FILE_WRITE
  // O_TMPFILE makes an unnamed file in /tmp that vanishes when closed; if it cannot be opened,
  // init fails.
  self(p)->scratch_fd = ::open("/tmp", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  return self(p)->scratch_fd >= 0;
#else
  (void)p;
  return true;
#endif
}
void plugin_destroy(const clap_plugin* p) {
  Instance* in = self(p);
  // In the other builds scratch_fd is -1 and nothing is closed.
  if (in->scratch_fd >= 0) ::close(in->scratch_fd);
  // Also closes the editor the host may have left open.
  gui_destroy(p);
  // The Instance came from new in factory_create.
  delete in;
}
bool activate(const clap_plugin*, double, std::uint32_t, std::uint32_t) {
  return true;
}
void deactivate(const clap_plugin*) {}
bool start_processing(const clap_plugin*) {
  return true;
}
void stop_processing(const clap_plugin*) {}
void reset(const clap_plugin*) {}

clap_process_status process(const clap_plugin* p, const clap_process* process) {
  Instance* in = self(p);
  // Counted before the fault hooks, so the 100th call sees 100; calls that end in an error are
  // counted too.
  ++in->blocks;
#ifdef FAULT_HANG
  // pause returns after each caught signal, and the loop sends it straight back to waiting.
  for (;;) ::pause();
#endif
#ifdef FAULT_CRASH_100
  // The first 99 blocks are processed normally.
  if (in->blocks == 100) __builtin_trap();
#endif
#ifdef FAULT_ALLOCATE
  // volatile: the compiler may not drop the pair.
  void* volatile scratch = std::malloc(64 * sizeof(float) * process->frames_count);
  std::free(scratch);
#endif
#ifdef FAULT_LOCK
  // Held until process returns.
  std::lock_guard lock(PROCESS_MUTEX);
#endif
#ifdef FAULT_FILE_WRITE
  (void)!::write(in->scratch_fd, &in->blocks, sizeof in->blocks);
#endif
  // Events are applied before the gain is read, so a change takes effect for the whole block, not
  // from its event time.
  apply(in, process->in_events);
  // Slot 0 is the gain, the first row of kParams.
  const float gain = static_cast<float>(in->values[0].load());
  // Checked after the fault hooks, so they fire even in a call without buses.
  if (process->audio_inputs_count < 1 || process->audio_outputs_count < 1) {
    return CLAP_PROCESS_ERROR;
  }
  const clap_audio_buffer& input = process->audio_inputs[0];
  clap_audio_buffer& output = process->audio_outputs[0];
  const std::uint32_t frames = process->frames_count;
  // Only channels present on both buffers are written; extra output channels keep whatever they
  // held.
  for (std::uint32_t c = 0; c < output.channel_count && c < input.channel_count; ++c) {
    for (std::uint32_t i = 0; i < frames; ++i) output.data32[c][i] = input.data32[c][i] * gain;
#ifdef FAULT_NAN
    // Overwrites the first frame of each channel after the gain loop.
    output.data32[c][0] = std::numeric_limits<float>::quiet_NaN();
#endif
#ifdef FAULT_DENORMAL
    // Stored, not computed: the host's flush-to-zero only affects arithmetic.
    output.data32[c][frames - 1] = 1e-40f;
#endif
  }
  return CLAP_PROCESS_CONTINUE;
}

const char* const kFeatures[] = {"audio-effect", "stereo", nullptr};
// FAULT_NAME comes from the build; every variant has the same id, with a different name.
const clap_plugin_descriptor kDescriptor = {{1, 2, 2},
                                            "org.orvane.test.faulty",
                                            "Faulty " FAULT_NAME,
                                            "Orvane Tests",
                                            "",
                                            "",
                                            "",
                                            "1.0",
                                            "",
                                            kFeatures};

std::uint32_t factory_count(const clap_plugin_factory*) {
  return 1;
}
const clap_plugin_descriptor* factory_descriptor(const clap_plugin_factory*, std::uint32_t i) {
  return i == 0 ? &kDescriptor : nullptr;
}
const clap_plugin* factory_create(const clap_plugin_factory*, const clap_host* host,
                                  const char* id) {
  // A new Instance per call for its one id; it lives until the host calls plugin_destroy.
  if (host == nullptr || id == nullptr || std::string_view(id) != kDescriptor.id) return nullptr;
  auto* in = new Instance();
  in->plugin = clap_plugin{&kDescriptor, in,         plugin_init,      plugin_destroy,
                           activate,     deactivate, start_processing, stop_processing,
                           reset,        process,    get_extension,    nullptr};
  in->host = host;
  // Parameters start at their defaults: gain 1.0, mode 1.0.
  for (std::size_t k = 0; k < kParamCount; ++k) in->values[k].store(kParams[k].def);
  return &in->plugin;
}
const clap_plugin_factory kFactory = {factory_count, factory_descriptor, factory_create};

bool entry_init(const char*) {
  return true;
}
void entry_deinit() {}
const void* entry_get_factory(const char* id) {
  // Only the plug-in factory is offered; any other id, or null, gets null.
  return id && std::string_view(id) == CLAP_PLUGIN_FACTORY_ID ? &kFactory : nullptr;
}

}  // namespace

EXPORT const clap_plugin_entry clap_entry = {
    {1, 2, 2}, entry_init, entry_deinit, entry_get_factory};
