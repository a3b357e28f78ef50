/*
 * Implements the host side that a CLAP plug-in calls back into. Each callback recovers its Host
 * from the host_data pointer and records the request instead of acting on it. Simple requests set
 * bits in the atomic flag word through raise, and a resize also stores the packed size. Timer and
 * descriptor registrations edit lists guarded by mutex_. The main thread later drains these with
 * take_flags, take_due_timers and descriptors. Logging is the only callback that acts at once,
 * writing warnings and worse to standard error.
 */
#include "formats/clap/host.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "wire/text.h"

namespace orvane::clap {

// Ids come from a process-wide counter that starts at 1, so 0 is never handed out and can serve as
// the "no thread" value that audio_thread_ starts with. The thread_local initializer runs once per
// thread, so one thread always gets the same id back. Relaxed order is enough because only the
// uniqueness of each fetched value matters.
std::uint64_t current_thread_id() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

// Static tables of function pointers shared by all instances, since each entry finds its instance
// through the clap_host argument; get_extension hands out their addresses, which stay valid for
// the whole program.
const clap_host_gui Host::kGui = {gui_resize_hints_changed, gui_request_resize, gui_request_show,
                                  gui_request_hide, gui_closed};
const clap_host_log Host::kLog = {log};
const clap_host_state Host::kState = {state_mark_dirty};
const clap_host_params Host::kParams = {params_rescan, params_clear, params_request_flush};
const clap_host_latency Host::kLatency = {latency_changed};
const clap_host_note_ports Host::kNotePorts = {note_ports_supported_dialects, note_ports_rescan};
const clap_host_audio_ports Host::kAudioPorts = {audio_ports_is_rescan_flag_supported,
                                                 audio_ports_rescan};
const clap_host_thread_check Host::kThreadCheck = {is_main_thread, is_audio_thread};
const clap_host_timer_support Host::kTimerSupport = {register_timer, unregister_timer};
const clap_host_posix_fd_support Host::kPosixFdSupport = {register_fd, modify_fd, unregister_fd};

// Setting host_data to this is what lets every static callback below reach this instance's state
// through from().
Host::Host(std::uint64_t main_thread) : main_thread_(main_thread) {
  host_.clap_version = {1, 2, 2};
  host_.host_data = this;
  host_.name = "Orvane";
  host_.vendor = "Orvane";
  host_.url = "";
  host_.version = "0.1.0";
  host_.get_extension = get_extension;
  host_.request_restart = request_restart;
  host_.request_process = request_process;
  host_.request_callback = request_callback;
}

// A null clap_host yields null, so each callback can reject it before touching any memory.
Host* Host::from(const clap_host* host) {
  return host == nullptr ? nullptr : static_cast<Host*>(host->host_data);
}

// A late timer is reported once and rescheduled from now, not from its old due time, so missed
// ticks are dropped instead of firing in a burst. Example: period 10 ms, due at 100, called at
// 135: the id is returned once and the next due time is 145. Ids are returned rather than called,
// so on_timer runs after the lock is released.
std::vector<clap_id> Host::take_due_timers(Clock::time_point now) {
  std::vector<clap_id> due;
  std::lock_guard lock(mutex_);
  for (Timer& timer : timers_) {
    if (timer.due > now) continue;
    timer.due = now + timer.period;
    due.push_back(timer.id);
  }
  return due;
}

// Returns a copy so the caller can poll without holding mutex_ while the plug-in edits the list.
std::vector<Host::Descriptor> Host::descriptors() {
  std::lock_guard lock(mutex_);
  return descriptors_;
}

std::vector<Host::Timer> Host::timers() {
  std::lock_guard lock(mutex_);
  return timers_;
}

// ---- clap_host ----

const void* Host::get_extension(const clap_host* host, const char* id) noexcept {
  // Null arguments and unknown ids return null, which tells the plug-in the extension is absent.
  // The comparison reads id as a NUL-terminated string.
  if (from(host) == nullptr || id == nullptr) return nullptr;
  const std::string_view name(id);
  if (name == CLAP_EXT_GUI) return &kGui;
  if (name == CLAP_EXT_LOG) return &kLog;
  if (name == CLAP_EXT_STATE) return &kState;
  if (name == CLAP_EXT_PARAMS) return &kParams;
  if (name == CLAP_EXT_LATENCY) return &kLatency;
  if (name == CLAP_EXT_NOTE_PORTS) return &kNotePorts;
  if (name == CLAP_EXT_AUDIO_PORTS) return &kAudioPorts;
  if (name == CLAP_EXT_THREAD_CHECK) return &kThreadCheck;
  if (name == CLAP_EXT_TIMER_SUPPORT) return &kTimerSupport;
  if (name == CLAP_EXT_POSIX_FD_SUPPORT) return &kPosixFdSupport;
  return nullptr;
}

void Host::request_restart(const clap_host* host) noexcept {
  if (Host* self = from(host)) self->raise(kRestart);
}

void Host::request_process(const clap_host*) noexcept {}

void Host::request_callback(const clap_host* host) noexcept {
  if (Host* self = from(host)) self->raise(kCallback);
}

// ---- clap.gui ----

void Host::gui_resize_hints_changed(const clap_host* host) noexcept {
  if (Host* self = from(host)) self->raise(kGuiHintsChanged);
}

bool Host::gui_request_resize(const clap_host* host, std::uint32_t width,
                              std::uint32_t height) noexcept {
  Host* self = from(host);
  if (self == nullptr) return false;
  // Width goes in the high 32 bits and height in the low 32, so both travel in one atomic store.
  // For 800x600 the stored value is (800 << 32) | 600, which service_editor splits with >> 32 and
  // a truncating cast. A second request before idle overwrites the first, so only the newest size
  // is applied. Returning true only means the request was recorded.
  self->requested_size_.store(static_cast<std::uint64_t>(width) << 32 | height,
                              std::memory_order_release);
  self->raise(kGuiResize);
  return true;
}

bool Host::gui_request_show(const clap_host* host) noexcept {
  Host* self = from(host);
  if (self == nullptr) return false;
  self->raise(kGuiShow);
  return true;
}

bool Host::gui_request_hide(const clap_host* host) noexcept {
  Host* self = from(host);
  if (self == nullptr) return false;
  self->raise(kGuiHide);
  return true;
}

void Host::gui_closed(const clap_host* host, bool was_destroyed) noexcept {
  // kGuiDestroyed is only ever raised together with kGuiClosed.
  if (Host* self = from(host)) self->raise(kGuiClosed | (was_destroyed ? kGuiDestroyed : 0u));
}

// ---- clap.log ----

void Host::log(const clap_host* host, std::int32_t severity, const char* message) noexcept {
  if (from(host) == nullptr) return;
  // Only warning and higher are printed; debug, info and unknown severities return in the default
  // case before any allocation.
  const char* label = nullptr;
  switch (severity) {
    case CLAP_LOG_WARNING:
      label = "warning";
      break;
    case CLAP_LOG_ERROR:
      label = "error";
      break;
    case CLAP_LOG_FATAL:
      label = "fatal";
      break;
    case CLAP_LOG_HOST_MISBEHAVING:
      label = "host misbehaving";
      break;
    case CLAP_LOG_PLUGIN_MISBEHAVING:
      label = "plug-in misbehaving";
      break;
    default:
      return;
  }
  try {
    std::string line = "CLAP ";
    line += label;
    line += ": ";
    // A null message still prints the label.
    if (message != nullptr) line += lossy_utf8(message);
    line += '\n';
    // One write per line keeps lines from different threads whole.
    std::string_view rest = line;
    // write may accept fewer bytes than asked, so the loop resumes with the unwritten rest. A zero
    // or negative result, including an interrupted call, abandons the line instead of looping.
    while (!rest.empty()) {
      const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
      if (written <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
  } catch (...) {
    // Out of memory while logging: the line is lost, the plug-in goes on.
  }
}

// ---- clap.state, clap.params, clap.latency ----

void Host::state_mark_dirty(const clap_host* host) noexcept {
  if (Host* self = from(host)) self->raise(kStateDirty);
}

// The flags argument is ignored; every rescan sets kParamsRescan, and idle then rereads the whole
// parameter list.
void Host::params_rescan(const clap_host* host, std::uint32_t) noexcept {
  if (Host* self = from(host)) self->raise(kParamsRescan);
}

void Host::params_clear(const clap_host*, clap_id, std::uint32_t) noexcept {}

void Host::params_request_flush(const clap_host* host) noexcept {
  if (Host* self = from(host)) self->raise(kParamsFlush);
}

void Host::latency_changed(const clap_host* host) noexcept {
  if (Host* self = from(host)) self->raise(kLatencyChanged);
}

// ---- clap.note-ports, clap.audio-ports ----

std::uint32_t Host::note_ports_supported_dialects(const clap_host* host) noexcept {
  if (from(host) == nullptr) return 0;
  return CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI;
}

void Host::note_ports_rescan(const clap_host*, std::uint32_t) noexcept {}

// Claims support for every rescan flag while the host is valid, because audio_ports_rescan answers
// all of them with a full restart request.
bool Host::audio_ports_is_rescan_flag_supported(const clap_host* host, std::uint32_t) noexcept {
  return from(host) != nullptr;
}

void Host::audio_ports_rescan(const clap_host* host, std::uint32_t) noexcept {
  if (Host* self = from(host)) self->raise(kRestart);
}

// ---- clap.thread-check ----

bool Host::is_main_thread(const clap_host* host) noexcept {
  Host* self = from(host);
  // Compares ids from current_thread_id, not OS thread handles. audio_thread_ starts at 0, which
  // no thread receives, so is_audio_thread is false until set_audio_thread runs.
  return self != nullptr && current_thread_id() == self->main_thread_;
}

bool Host::is_audio_thread(const clap_host* host) noexcept {
  Host* self = from(host);
  return self != nullptr &&
         current_thread_id() == self->audio_thread_.load(std::memory_order_relaxed);
}

// ---- clap.timer-support ----

bool Host::register_timer(const clap_host* host, std::uint32_t period_ms,
                          clap_id* timer_id) noexcept {
  Host* self = from(host);
  if (self == nullptr || timer_id == nullptr) return false;
  try {
    // A period of 0 is raised to 1 ms so that a timer cannot be due on every idle pass. The first
    // firing comes one period after registration.
    const auto period = std::chrono::milliseconds(std::max<std::uint32_t>(period_ms, 1));
    std::lock_guard lock(self->mutex_);
    // next_timer_ is advanced only after push_back succeeds, so a throw leaves both the counter
    // and *timer_id untouched.
    const clap_id id = self->next_timer_;
    self->timers_.push_back(Timer{period, Clock::now() + period, id});
    ++self->next_timer_;
    *timer_id = id;
    return true;
  } catch (...) {
    return false;
  }
}

bool Host::unregister_timer(const clap_host* host, clap_id timer_id) noexcept {
  Host* self = from(host);
  if (self == nullptr) return false;
  std::lock_guard lock(self->mutex_);
  // Returns whether any timer had that id; erase_if removes every match.
  return std::erase_if(self->timers_, [&](const Timer& t) { return t.id == timer_id; }) > 0;
}

// ---- clap.posix-fd-support ----

bool Host::register_fd(const clap_host* host, int fd, std::uint32_t flags) noexcept {
  Host* self = from(host);
  if (self == nullptr) return false;
  try {
    std::lock_guard lock(self->mutex_);
    // An fd can be registered only once. A second registration fails and keeps the old flags;
    // modify_fd changes them.
    for (const Descriptor& d : self->descriptors_) {
      if (d.fd == fd) return false;
    }
    self->descriptors_.push_back(Descriptor{fd, flags});
    return true;
  } catch (...) {
    return false;
  }
}

// Fails for an fd that was never registered.
bool Host::modify_fd(const clap_host* host, int fd, std::uint32_t flags) noexcept {
  Host* self = from(host);
  if (self == nullptr) return false;
  std::lock_guard lock(self->mutex_);
  for (Descriptor& d : self->descriptors_) {
    if (d.fd == fd) {
      d.flags = flags;
      return true;
    }
  }
  return false;
}

bool Host::unregister_fd(const clap_host* host, int fd) noexcept {
  Host* self = from(host);
  if (self == nullptr) return false;
  std::lock_guard lock(self->mutex_);
  return std::erase_if(self->descriptors_, [&](const Descriptor& d) { return d.fd == fd; }) > 0;
}

}  // namespace orvane::clap
