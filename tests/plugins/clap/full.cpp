// The test plug-ins that can be instantiated:
//   org.orvane.test.full        parameters of every kind, state, latency, an X11 editor
//                               that embeds into the host's window, audio and note ports,
//                               a timer and a file descriptor; processes as a gain
//   org.orvane.test.floating    only a floating editor
//   org.orvane.test.threaded    calls the host's callbacks from its own thread
//   org.orvane.test.init-fails  its init returns false
// Exported orvane_test_* functions let tests look inside the newest instance and make
// it call its host.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "formats/clap/abi.h"

// Gives the entry symbol C linkage and default visibility, so the loader can find it by name.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The order matches kDescriptors, because factory_create casts the descriptor's index to Kind;
// reordering either one breaks the mapping.
enum class Kind { Full, Floating, Threaded, InitFails };

// Like the other test plug-in's row, with a module path the host can use to group parameters.
struct ParamDef {
  clap_id id;
  const char* name;
  const char* module;
  std::uint32_t flags;
  double min, max, def;
};

// Ids are sparse and out of order (10, 3, 7, 1, 20), so a parameter's id and its row differ: gain
// is row 0.
constexpr clap_id kGain = 10;
const ParamDef kParams[] = {
    {kGain, "Gain", "Main/Out", CLAP_PARAM_IS_AUTOMATABLE, 0.0, 2.0, 1.0},
    {3, "Mode", "", CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_AUTOMATABLE, 0.0, 10.0, 3.0},
    {7, "Secret", "", CLAP_PARAM_IS_HIDDEN | CLAP_PARAM_IS_AUTOMATABLE, 0.0, 1.0, 0.25},
    {1, "Bypass", "", CLAP_PARAM_IS_BYPASS | CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_AUTOMATABLE, 0.0,
     1.0, 0.0},
    {20, "Meter", "", CLAP_PARAM_IS_READONLY | CLAP_PARAM_IS_AUTOMATABLE, -60.0, 0.0, -60.0},
};
// Five rows, so values and the saved state hold five doubles.
constexpr std::size_t kParamCount = sizeof kParams / sizeof kParams[0];

int param_index(clap_id id) {
  for (std::size_t i = 0; i < kParamCount; ++i) {
    if (kParams[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

// Declared early so g_last can be defined before the struct's body.
struct Instance;
// Guards g_last and g_library_counts; factory_create, plugin_destroy and the exported probes take
// it.
std::mutex g_mutex;
// The instance factory_create made last; plugin_destroy clears it only while it is still the
// newest, so destroying an older instance leaves it.
Instance* g_last = nullptr;
std::map<std::string, int> g_library_counts;  // under g_mutex

// Library-wide tallies keyed by "init", "deinit" and "destroy", counted across all instances.
void count_library(const char* name) {
  std::lock_guard lock(g_mutex);
  ++g_library_counts[name];
}

struct Instance {
  clap_plugin plugin;
  const clap_host* host;
  Kind kind;
  // Atomic because the main thread and the audio thread both read and store them.
  std::atomic<double> values[kParamCount];
  // 128 samples until a "latency=" action changes it.
  std::atomic<std::uint32_t> latency{128};
  // Bumped by the callbacks under a key per event, and read by the count probe; the map itself has
  // no lock.
  std::map<std::string, int> counts;  // main-thread counters
  std::atomic<int> processed_blocks{0};
  // Set by the "emit" action and consumed once by emit().
  std::atomic<bool> emit_changes{false};
  // Raised only when the host's thread check answers yes inside on_main_thread.
  std::atomic<int> main_thread_answers{0};  // is_main_thread() true inside on_main_thread

  // editor
  Display* display = nullptr;
  Window child = 0;
  bool gui_floating = false;
  // gui_set_parent sizes the child from these, so a set_size before it takes effect too;
  // gui_set_size updates them.
  std::uint32_t width = 300, height = 200;

  // timer and descriptor
  clap_id timer = CLAP_INVALID_ID;
  // The read end is registered with the host; the "fd-write" action writes to the other end.
  int pipe_fds[2] = {-1, -1};

  // the thread that calls back into the host
  std::thread worker;
  // Set by the worker if the host ever says the worker runs on the main thread.
  std::atomic<bool> worker_saw_main_thread{false};

  template <class T>
  const T* host_ext(const char* id) const {
    return static_cast<const T*>(host->get_extension(host, id));
  }
};

Instance* self(const clap_plugin* p) {
  return static_cast<Instance*>(p->plugin_data);
}

// ---- params ----

std::uint32_t params_count(const clap_plugin* p) {
  // Only the Full kind lists parameters; the rest report none.
  return self(p)->kind == Kind::Full ? kParamCount : 0;
}
bool params_get_info(const clap_plugin*, std::uint32_t index, clap_param_info* info) {
  // Indices past the table are refused without touching info.
  if (index >= kParamCount) return false;
  const ParamDef& d = kParams[index];
  info->id = d.id;
  info->flags = d.flags;
  info->cookie = nullptr;
  std::snprintf(info->name, sizeof info->name, "%s", d.name);
  // Gain sits in "Main/Out"; the other rows have an empty module.
  std::snprintf(info->module, sizeof info->module, "%s", d.module);
  info->min_value = d.min;
  info->max_value = d.max;
  info->default_value = d.def;
  return true;
}
// Like some real plug-ins, it gives up on ids it does not have.
int known(clap_id id) {
  const int index = param_index(id);
  if (index < 0) {
    std::fprintf(stderr, "test plug-in asked about unknown parameter %u\n", id);
    std::abort();
  }
  return index;
}
// An unknown id aborts through known before any value is read.
bool params_get_value(const clap_plugin* p, clap_id id, double* out) {
  *out = self(p)->values[known(id)].load();
  return true;
}
bool params_value_to_text(const clap_plugin*, clap_id id, double value, char* out,
                          std::uint32_t capacity) {
  known(id);
  // Only gain has its own text: 1.25 becomes "x1.250".
  if (id != kGain) return false;  // the host falls back to its own text
  std::snprintf(out, capacity, "x%.3f", value);
  return true;
}
bool params_text_to_value(const clap_plugin*, clap_id id, const char* text, double* out) {
  known(id);
  // Only gain texts that begin with 'x' are parsed.
  if (id != kGain || text[0] != 'x') return false;
  char* end = nullptr;
  *out = std::strtod(text + 1, &end);
  // The whole rest must be a number: "x1.5" gives 1.5, while "x1.5dB" and a bare "x" are refused.
  return end != text + 1 && *end == '\0';
}
void apply(Instance* in, const clap_input_events* events) {
  const std::uint32_t n = events->size(events);
  for (std::uint32_t i = 0; i < n; ++i) {
    const clap_event_header* h = events->get(events, i);
    if (h->space_id != CLAP_CORE_EVENT_SPACE_ID || h->type != CLAP_EVENT_PARAM_VALUE) continue;
    const auto* e = reinterpret_cast<const clap_event_param_value*>(h);
    // Unknown ids are skipped here rather than aborting.
    const int index = param_index(e->param_id);
    if (index >= 0) in->values[index].store(e->value);
  }
}
// Reports a gesture on the gain with a value change inside it.
void emit(Instance* in, const clap_output_events* out) {
  // exchange clears the flag, so one "emit" action yields one batch, in whichever of flush or
  // process runs first.
  if (!in->emit_changes.exchange(false)) return;
  // Header fields: size, time 0, space 0 (core), type, flags 0.
  clap_event_param_gesture begin{{sizeof begin, 0, 0, CLAP_EVENT_PARAM_GESTURE_BEGIN, 0}, kGain};
  clap_event_param_value value{};
  value.header = {sizeof value, 0, 0, CLAP_EVENT_PARAM_VALUE, 0};
  value.param_id = kGain;
  value.note_id = -1;
  value.port_index = value.channel = value.key = -1;
  value.value = 1.5;
  // Stored locally too, so the plug-in's own value matches what it reports: after the batch the
  // gain reads back as 1.5.
  in->values[param_index(kGain)].store(1.5);
  clap_event_param_gesture end{{sizeof end, 0, 0, CLAP_EVENT_PARAM_GESTURE_END, 0}, kGain};
  // An event of another space and a note choke are dropped by the host but accepted.
  clap_event_header foreign{16, 0, 7, 0, 0};
  // The results of try_push go unchecked; the host sees begin, value, foreign and end in that
  // order.
  out->try_push(out, &begin.header);
  out->try_push(out, &value.header);
  out->try_push(out, &foreign);
  out->try_push(out, &end.header);
}
void params_flush(const clap_plugin* p, const clap_input_events* in,
                  const clap_output_events* out) {
  // Counted on every flush, whether or not events arrive.
  ++self(p)->counts["flush"];
  apply(self(p), in);
  emit(self(p), out);
}
const clap_plugin_params kParamsExt = {params_count,         params_get_info,      params_get_value,
                                       params_value_to_text, params_text_to_value, params_flush};

// ---- state: "FULL" and the values as doubles, written and read a few bytes at a time ----

// ORVANE_TEST_STATE_BYTES=<n> makes the state n zero bytes instead, written a MiB at
// a time: a state too large for the link.
bool save_zeros(const clap_ostream* stream, std::uint64_t size) {
  // One MiB of zeros, static so it stays off the stack and serves every call.
  static const char kZeros[1 << 20] = {};
  // Loops over short writes until the size is used up: 3 MiB takes three full writes if the stream
  // accepts each in one go.
  while (size > 0) {
    const std::int64_t n =
        stream->write(stream, kZeros, std::min<std::uint64_t>(size, sizeof kZeros));
    // A write returning 0 or less ends the save with failure.
    if (n <= 0) return false;
    size -= static_cast<std::uint64_t>(n);
  }
  return true;
}

bool state_save(const clap_plugin* p, const clap_ostream* stream) {
  if (const char* zeros = std::getenv("ORVANE_TEST_STATE_BYTES")) {
    // strtoull gives 0 for text that is not a number, which saves an empty state and succeeds.
    return save_zeros(stream, std::strtoull(zeros, nullptr, 10));
  }
  // Four tag bytes plus eight per parameter: 44 bytes for five parameters.
  unsigned char bytes[4 + 8 * kParamCount];
  std::memcpy(bytes, "FULL", 4);
  for (std::size_t i = 0; i < kParamCount; ++i) {
    const double v = self(p)->values[i].load();
    std::memcpy(bytes + 4 + 8 * i, &v, 8);
  }
  for (std::size_t at = 0; at < sizeof bytes;) {
    // At most 3 bytes per write: 44 bytes take fourteen writes of 3 and one of 2.
    const std::uint64_t chunk = std::min<std::size_t>(3, sizeof bytes - at);
    const std::int64_t n = stream->write(stream, bytes + at, chunk);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}
bool state_load(const clap_plugin* p, const clap_istream* stream) {
  unsigned char bytes[4 + 8 * kParamCount];
  std::size_t at = 0;
  while (at < sizeof bytes) {
    const std::int64_t n =
        stream->read(stream, bytes + at, std::min<std::size_t>(5, sizeof bytes - at));
    // An error fails the load; 0 means the stream ended.
    if (n < 0) return false;
    if (n == 0) break;
    at += static_cast<std::size_t>(n);
  }
  unsigned char extra;
  // The stream must end right after 44 bytes: a short blob, or one with even one byte more, is
  // refused.
  if (at != sizeof bytes || stream->read(stream, &extra, 1) != 0) return false;
  if (std::memcmp(bytes, "FULL", 4) != 0) return false;
  for (std::size_t i = 0; i < kParamCount; ++i) {
    double v;
    std::memcpy(&v, bytes + 4 + 8 * i, 8);
    self(p)->values[i].store(v);
  }
  return true;
}
const clap_plugin_state kStateExt = {state_save, state_load};

// ---- latency ----

// ORVANE_TEST_LATENCY=<n> makes every instance report n samples instead.
std::uint32_t latency_get(const clap_plugin* p) {
  // Read at each call and applies to every instance, overriding the per-instance value.
  if (const char* latency = std::getenv("ORVANE_TEST_LATENCY")) {
    return static_cast<std::uint32_t>(std::strtoull(latency, nullptr, 10));
  }
  return self(p)->latency.load();
}
const clap_plugin_latency kLatencyExt = {latency_get};

// ---- gui ----

bool gui_is_api_supported(const clap_plugin* p, const char* api, bool floating) {
  if (api == nullptr || std::string_view(api) != CLAP_WINDOW_API_X11) return false;
  // Full accepts only an embedded editor and Floating only a floating one; the other kinds never
  // get the gui extension.
  return floating == (self(p)->kind == Kind::Floating);
}
bool gui_create(const clap_plugin* p, const char* api, bool floating) {
  if (!gui_is_api_supported(p, api, floating)) return false;
  // Counted only when the request is accepted.
  ++self(p)->counts["gui_create"];
  self(p)->gui_floating = floating;
  return true;
}
void gui_destroy(const clap_plugin* p) {
  Instance* in = self(p);
  ++in->counts["gui_destroy"];
  if (in->display != nullptr) {
    if (in->child != 0) XDestroyWindow(in->display, in->child);
    XCloseDisplay(in->display);
  }
  in->display = nullptr;
  in->child = 0;
}
bool gui_get_size(const clap_plugin* p, std::uint32_t* w, std::uint32_t* h) {
  *w = self(p)->width;
  *h = self(p)->height;
  return true;
}
bool gui_can_resize(const clap_plugin* p) {
  return self(p)->kind == Kind::Full;
}
// Rounds each side down to a multiple of 10: 327 by 205 becomes 320 by 200.
bool gui_adjust_size(const clap_plugin*, std::uint32_t* w, std::uint32_t* h) {
  *w -= *w % 10;
  *h -= *h % 10;
  return true;
}
// Any size is accepted and stored, even one adjust_size would have rounded.
bool gui_set_size(const clap_plugin* p, std::uint32_t w, std::uint32_t h) {
  Instance* in = self(p);
  in->width = w;
  in->height = h;
  if (in->child != 0) {
    // Resizes only a child that set_parent created; XFlush sends the request without waiting for
    // the server.
    XResizeWindow(in->display, in->child, w, h);
    XFlush(in->display);
  }
  return true;
}
bool gui_set_parent(const clap_plugin* p, const clap_window* window) {
  Instance* in = self(p);
  // Opens its own display connection; the child is made under the host's window id.
  if (window == nullptr || std::string_view(window->api) != CLAP_WINDOW_API_X11) return false;
  in->display = XOpenDisplay(nullptr);
  if (in->display == nullptr) return false;
  // XSync waits for the server, so the window exists when set_parent returns.
  in->child = XCreateSimpleWindow(in->display, window->x11, 0, 0, in->width, in->height, 0, 0, 0);
  XSync(in->display, False);
  return true;
}
void gui_suggest_title(const clap_plugin* p, const char* title) {
  // Each distinct title is a counter of its own, under "title:" followed by the title.
  ++self(p)->counts[std::string("title:") + title];
}
bool gui_show(const clap_plugin* p) {
  Instance* in = self(p);
  ++in->counts["gui_show"];
  if (in->child != 0) {
    XMapWindow(in->display, in->child);
    XSync(in->display, False);
  }
  return true;
}
bool gui_hide(const clap_plugin* p) {
  // Only counted; the window stays mapped.
  ++self(p)->counts["gui_hide"];
  return true;
}
const clap_plugin_gui kGuiExt = {
    gui_is_api_supported, nullptr,        gui_create,        gui_destroy,     nullptr,
    gui_get_size,         gui_can_resize, nullptr,           gui_adjust_size, gui_set_size,
    gui_set_parent,       nullptr,        gui_suggest_title, gui_show,        gui_hide};

// ---- ports ----

std::uint32_t audio_ports_count(const clap_plugin*, bool is_input) {
  // Two inputs, main and side, and one output, all stereo.
  return is_input ? 2 : 1;
}
bool audio_ports_get(const clap_plugin*, std::uint32_t index, bool is_input,
                     clap_audio_port_info* info) {
  if (index >= (is_input ? 2u : 1u)) return false;
  info->id = index;
  std::snprintf(info->name, sizeof info->name, "%s", index == 0 ? "main" : "side");
  // Only port 0 is flagged as the main port.
  info->flags = index == 0 ? std::uint32_t{CLAP_AUDIO_PORT_IS_MAIN} : 0u;
  info->channel_count = 2;
  info->port_type = "stereo";
  info->in_place_pair = CLAP_INVALID_ID;
  return true;
}
const clap_plugin_audio_ports kAudioPortsExt = {audio_ports_count, audio_ports_get};

std::uint32_t note_ports_count(const clap_plugin*, bool is_input) {
  return is_input ? 1 : 0;
}
bool note_ports_get(const clap_plugin*, std::uint32_t index, bool is_input,
                    clap_note_port_info* info) {
  // One input note port that takes both dialects and prefers the CLAP one.
  if (!is_input || index != 0) return false;
  info->id = 0;
  info->supported_dialects = CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI;
  info->preferred_dialect = CLAP_NOTE_DIALECT_CLAP;
  std::snprintf(info->name, sizeof info->name, "notes");
  return true;
}
const clap_plugin_note_ports kNotePortsExt = {note_ports_count, note_ports_get};

// ---- timer and descriptor ----

void on_timer(const clap_plugin* p, clap_id id) {
  // Timers other than the one from plugin_init are not counted.
  if (id == self(p)->timer) ++self(p)->counts["on_timer"];
}
const clap_plugin_timer_support kTimerExt = {on_timer};

void on_fd(const clap_plugin* p, int fd, std::uint32_t flags) {
  Instance* in = self(p);
  // The flags are part of the key as a number, so each combination is counted apart.
  ++in->counts["on_fd:" + std::to_string(flags)];
  char buffer[16];
  // Drains up to 16 bytes of the pipe so its read end stops being ready; the pipe is non-blocking,
  // so a read on an empty pipe returns at once.
  if (fd == in->pipe_fds[0]) (void)::read(fd, buffer, sizeof buffer);
}
const clap_plugin_posix_fd_support kFdExt = {on_fd};

// ---- plug-in ----

const void* get_extension(const clap_plugin* p, const char* id) {
  // The extension tables are static and shared by every instance; what is offered depends on the
  // kind.
  const std::string_view name(id);
  const Kind kind = self(p)->kind;
  if (kind == Kind::Full) {
    if (name == CLAP_EXT_PARAMS) return &kParamsExt;
    if (name == CLAP_EXT_STATE) return &kStateExt;
    if (name == CLAP_EXT_LATENCY) return &kLatencyExt;
    if (name == CLAP_EXT_AUDIO_PORTS) return &kAudioPortsExt;
    if (name == CLAP_EXT_NOTE_PORTS) return &kNotePortsExt;
    if (name == CLAP_EXT_TIMER_SUPPORT) return &kTimerExt;
    if (name == CLAP_EXT_POSIX_FD_SUPPORT) return &kFdExt;
  }
  // Full and Floating both offer the editor; Threaded and InitFails offer no extension.
  if ((kind == Kind::Full || kind == Kind::Floating) && name == CLAP_EXT_GUI) return &kGuiExt;
  return nullptr;
}

// Runs on the worker thread from plugin_init until plugin_destroy joins it, calling each host
// function 500 times from a thread that is not the host's main thread.
void hammer_host(Instance* in) {
  const clap_host* h = in->host;
  const auto* state = in->host_ext<clap_host_state>(CLAP_EXT_STATE);
  const auto* params = in->host_ext<clap_host_params>(CLAP_EXT_PARAMS);
  const auto* log = in->host_ext<clap_host_log>(CLAP_EXT_LOG);
  const auto* threads = in->host_ext<clap_host_thread_check>(CLAP_EXT_THREAD_CHECK);
  const auto* timers = in->host_ext<clap_host_timer_support>(CLAP_EXT_TIMER_SUPPORT);
  const auto* gui = in->host_ext<clap_host_gui>(CLAP_EXT_GUI);
  for (int i = 0; i < 500; ++i) {
    h->request_callback(h);
    h->request_process(h);
    state->mark_dirty(h);
    params->rescan(h, 1);
    log->log(h, CLAP_LOG_DEBUG, "from another thread");
    gui->request_resize(h, 100 + i, 50 + i);
    // Records whether the host ever answered that this thread is its main thread.
    if (threads->is_main_thread(h)) in->worker_saw_main_thread = true;
    clap_id id;
    // A 5 ms timer, registered and at once unregistered when registration succeeds.
    if (timers->register_timer(h, 5, &id)) timers->unregister_timer(h, id);
  }
}

bool plugin_init(const clap_plugin* p) {
  Instance* in = self(p);
  // Fails before touching any host extension.
  if (in->kind == Kind::InitFails) return false;
  if (in->kind == Kind::Full) {
    const auto* timers = in->host_ext<clap_host_timer_support>(CLAP_EXT_TIMER_SUPPORT);
    // Full needs the host's timer support; a period of 0 is asked for, and the host fills in the
    // id.
    if (timers == nullptr || !timers->register_timer(in->host, 0, &in->timer)) return false;
    const auto* fds = in->host_ext<clap_host_posix_fd_support>(CLAP_EXT_POSIX_FD_SUPPORT);
    // Non-blocking so on_fd's drain never waits; the read end is registered for readability.
    if (fds == nullptr || ::pipe2(in->pipe_fds, O_NONBLOCK | O_CLOEXEC) != 0 ||
        !fds->register_fd(in->host, in->pipe_fds[0], CLAP_POSIX_FD_READ)) {
      return false;
    }
  }
  // Started only for Threaded; plugin_destroy joins it before freeing the instance it uses.
  if (in->kind == Kind::Threaded) in->worker = std::thread(hammer_host, in);
  return true;
}

void plugin_destroy(const clap_plugin* p) {
  Instance* in = self(p);
  // Counted first, so every destroyed instance shows up, including those whose init failed.
  count_library("destroy");
  // The worker reads the instance, so it must finish before delete.
  if (in->worker.joinable()) in->worker.join();
  for (int fd : in->pipe_fds) {
    if (fd >= 0) ::close(fd);
  }
  // Closes an editor the host left open; gui_destroy also counts as a "gui_destroy".
  if (in->display != nullptr) gui_destroy(p);
  {
    std::lock_guard lock(g_mutex);
    // Leaves g_last alone when a newer instance already replaced it.
    if (g_last == in) g_last = nullptr;
  }
  delete in;
}

bool activate(const clap_plugin* p, double, std::uint32_t min_frames, std::uint32_t max_frames) {
  ++self(p)->counts["activate"];
  // Refuses a minimum of 0 frames or a maximum below the minimum, after counting the call.
  return min_frames >= 1 && max_frames >= min_frames;
}
void deactivate(const clap_plugin* p) {
  ++self(p)->counts["deactivate"];
}
bool start_processing(const clap_plugin*) {
  return true;
}
void stop_processing(const clap_plugin*) {}
void reset(const clap_plugin*) {}

clap_process_status process(const clap_plugin* p, const clap_process* process) {
  Instance* in = self(p);
  apply(in, process->in_events);
  // emit stores 1.5 before the gain is read, so the block that reports the change is already
  // scaled by it.
  emit(in, process->out_events);
  // The gain is looked up by id, since its row and its id differ.
  const float gain = static_cast<float>(in->values[param_index(kGain)].load());
  // Returned after events are handled, so a call without buses still applies and emits.
  if (process->audio_inputs_count < 1 || process->audio_outputs_count < 1) {
    return CLAP_PROCESS_ERROR;
  }
  const clap_audio_buffer& input = process->audio_inputs[0];
  clap_audio_buffer& output = process->audio_outputs[0];
  // Only channels present on both buffers are written; extra output channels keep what they held.
  for (std::uint32_t c = 0; c < output.channel_count && c < input.channel_count; ++c) {
    for (std::uint32_t i = 0; i < process->frames_count; ++i) {
      output.data32[c][i] = input.data32[c][i] * gain;
    }
  }
  // Counted after the audio, so calls that return an error are not counted.
  in->processed_blocks.fetch_add(1);
  return CLAP_PROCESS_CONTINUE;
}

void on_main_thread(const clap_plugin* p) {
  Instance* in = self(p);
  const auto* threads = in->host_ext<clap_host_thread_check>(CLAP_EXT_THREAD_CHECK);
  ++in->counts["on_main_thread"];
  // Counts the yes answers apart from the calls, so a test can compare the two.
  if (threads != nullptr && threads->is_main_thread(in->host)) ++in->main_thread_answers;
}

const char* const kEffectFeatures[] = {"audio-effect", "stereo", nullptr};
const clap_plugin_descriptor kDescriptors[] = {
    {{1, 2, 2},
     "org.orvane.test.full",
     "Full Test",
     "Orvane Tests",
     "",
     "",
     "",
     "2.0",
     "",
     kEffectFeatures},
    {{1, 2, 2},
     "org.orvane.test.floating",
     "Floating Test",
     "Orvane Tests",
     "",
     "",
     "",
     "2.0",
     "",
     kEffectFeatures},
    {{1, 2, 2},
     "org.orvane.test.threaded",
     "Threaded Test",
     "Orvane Tests",
     "",
     "",
     "",
     "2.0",
     "",
     kEffectFeatures},
    {{1, 2, 2},
     "org.orvane.test.init-fails",
     "Failing Test",
     "Orvane Tests",
     "",
     "",
     "",
     "2.0",
     "",
     kEffectFeatures},
};
// Four descriptors, one per Kind.
constexpr std::uint32_t kDescriptorCount = sizeof kDescriptors / sizeof kDescriptors[0];

std::uint32_t factory_count(const clap_plugin_factory*) {
  return kDescriptorCount;
}
const clap_plugin_descriptor* factory_descriptor(const clap_plugin_factory*, std::uint32_t i) {
  return i < kDescriptorCount ? &kDescriptors[i] : nullptr;
}
const clap_plugin* factory_create(const clap_plugin_factory*, const clap_host* host,
                                  const char* id) {
  // Both host and id are required; an unknown id gets null.
  if (host == nullptr || id == nullptr) return nullptr;
  for (std::uint32_t i = 0; i < kDescriptorCount; ++i) {
    // The loop index doubles as the Kind, as kDescriptors and Kind share their order.
    if (std::string_view(id) != kDescriptors[i].id) continue;
    auto* in = new Instance();
    in->plugin = clap_plugin{&kDescriptors[i],
                             in,
                             plugin_init,
                             plugin_destroy,
                             activate,
                             deactivate,
                             start_processing,
                             stop_processing,
                             reset,
                             process,
                             get_extension,
                             on_main_thread};
    in->host = host;
    in->kind = static_cast<Kind>(i);
    for (std::size_t k = 0; k < kParamCount; ++k) in->values[k].store(kParams[k].def);
    // The newest instance becomes g_last under the lock, which is released when the function
    // returns.
    std::lock_guard lock(g_mutex);
    g_last = in;
    return &in->plugin;
  }
  return nullptr;
}
const clap_plugin_factory kFactory = {factory_count, factory_descriptor, factory_create};

bool entry_init(const char*) {
  // Counted at each init, so repeated loads add up.
  count_library("init");
  return true;
}
void entry_deinit() {
  count_library("deinit");
}
const void* entry_get_factory(const char* id) {
  // Only the plug-in factory is offered; any other id, or null, gets null.
  return id && std::string_view(id) == CLAP_PLUGIN_FACTORY_ID ? &kFactory : nullptr;
}

}  // namespace

EXPORT const clap_plugin_entry clap_entry = {
    {1, 2, 2}, entry_init, entry_deinit, entry_get_factory};

// ---- test probes; main thread unless noted ----

/// Library-wide counters: "init", "deinit", "destroy".
EXPORT int orvane_test_library_count(const char* name) {
  // An unknown name counts as 0.
  std::lock_guard lock(g_mutex);
  const auto it = g_library_counts.find(name);
  return it == g_library_counts.end() ? 0 : it->second;
}

/// A counter of the newest instance ("flush", "activate", "on_timer", "on_fd:1", ...);
/// -1 without an instance.
EXPORT int orvane_test_count(const char* name) {
  std::lock_guard lock(g_mutex);
  // The special names read atomics; any other name is looked up in the counts map, 0 when absent.
  if (g_last == nullptr) return -1;
  if (std::string_view(name) == "processed") return g_last->processed_blocks.load();
  if (std::string_view(name) == "main_thread_answers") return g_last->main_thread_answers.load();
  if (std::string_view(name) == "worker_saw_main_thread") return g_last->worker_saw_main_thread;
  const auto it = g_last->counts.find(name);
  return it == g_last->counts.end() ? 0 : it->second;
}

/// The plain value the newest instance holds for a parameter.
EXPORT double orvane_test_value(clap_id id) {
  std::lock_guard lock(g_mutex);
  const int index = param_index(id);
  // Gives -1.0 both without an instance and for an unknown id.
  return g_last == nullptr || index < 0 ? -1.0 : g_last->values[index].load();
}

/// The X11 window the newest instance's embedded editor created, or 0.
EXPORT unsigned long orvane_test_editor_window() {
  std::lock_guard lock(g_mutex);
  // 0 until gui_set_parent made a child, and again after gui_destroy.
  return g_last == nullptr ? 0 : g_last->child;
}

/// Makes the newest instance act: "restart", "callback", "flush", "dirty",
/// "latency=<n>", "rescan", "resize=<w>x<h>", "show", "hide", "closed",
/// "closed-destroyed", "hints", "emit", "fd-write", "log=<severity>:<message>".
EXPORT void orvane_test_act(const char* action) {
  // The pointer is copied under the lock and used without it, so the instance must stay alive
  // until the action returns.
  Instance* in;
  {
    std::lock_guard lock(g_mutex);
    in = g_last;
  }
  if (in == nullptr) return;
  const clap_host* h = in->host;
  const std::string_view a(action);
  // Every action that uses it expects the host to offer the gui extension.
  const auto* gui = in->host_ext<clap_host_gui>(CLAP_EXT_GUI);
  if (a == "restart") h->request_restart(h);
  if (a == "callback") h->request_callback(h);
  if (a == "flush") in->host_ext<clap_host_params>(CLAP_EXT_PARAMS)->request_flush(h);
  if (a == "dirty") in->host_ext<clap_host_state>(CLAP_EXT_STATE)->mark_dirty(h);
  // Asks the host to rescan with a fixed flag value.
  if (a == "rescan") in->host_ext<clap_host_params>(CLAP_EXT_PARAMS)->rescan(h, 1u << 3);
  if (a == "show") gui->request_show(h);
  if (a == "hide") gui->request_hide(h);
  if (a == "closed") gui->closed(h, false);
  if (a == "closed-destroyed") gui->closed(h, true);
  if (a == "hints") gui->resize_hints_changed(h);
  // Takes effect at the next flush or process call.
  if (a == "emit") in->emit_changes = true;
  // Makes the pipe readable, so the host should call on_fd for the registered read end.
  if (a == "fd-write") (void)::write(in->pipe_fds[1], "x", 1);
  if (a.starts_with("latency=")) {
    // "latency=256" stores 256 and then tells the host; text that is not a number stores 0.
    in->latency = static_cast<std::uint32_t>(std::atoi(action + 8));
    in->host_ext<clap_host_latency>(CLAP_EXT_LATENCY)->changed(h);
  }
  if (a.starts_with("resize=")) {
    unsigned w = 0, hh = 0;
    // "resize=640x480" asks for 640 by 480; a malformed size leaves zeros in place.
    std::sscanf(action + 7, "%ux%u", &w, &hh);
    gui->request_resize(h, w, hh);
  }
  if (a.starts_with("log=")) {
    // "log=2:hello" logs "hello" at severity 2; without a colon the message is null.
    const int severity = std::atoi(action + 4);
    const char* colon = std::strchr(action, ':');
    in->host_ext<clap_host_log>(CLAP_EXT_LOG)->log(h, severity, colon ? colon + 1 : nullptr);
  }
}
