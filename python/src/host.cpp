#include "host.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>

#include "lib/midi.h"

namespace orvane::python {

namespace fs = std::filesystem;
using Kind = Failure::Kind;

// Events one block carries at most.
constexpr std::uint32_t kMaxEvents = 512;

// ---------------------------------------------------------------------------------
// Helpers and groups

const std::string& helper_path() {
  static const std::string path = [] {
    Dl_info self{};
    if (::dladdr(reinterpret_cast<void*>(&helper_path), &self) == 0 || self.dli_fname == nullptr) {
      return std::string("orvane-plugin-host");
    }
    return (fs::path(self.dli_fname).parent_path() / "orvane-plugin-host").string();
  }();
  return path;
}

std::vector<PluginInfo> scan(const std::string& path) {
  std::error_code error;
  if (!is_mock_path(path) && !fs::exists(path, error)) {
    throw Failure(Kind::FileNotFound, "no plug-in file at " + path);
  }
  auto found = app::scan(helper_path(), path);
  if (!found) throw Failure(Kind::Plugin, "scanning " + path + ": " + found.error().chain());
  return std::move(*found);
}

// One helper session and the plug-ins placed in it.
class Group {
 public:
  explicit Group(std::chrono::milliseconds hang_timeout) : hang_timeout_(hang_timeout) {}

  app::Session& session() {
    if (!session_) {
      auto started = app::Session::start(
          {.helper = helper_path(), .block_timeout = hang_timeout_});
      if (!started) {
        throw Failure(Kind::Plugin, "starting the helper: " + started.error().chain());
      }
      session_.emplace(std::move(*started));
    }
    return *session_;
  }
  [[nodiscard]] bool running() const { return session_ && session_->running(); }
  [[nodiscard]] std::optional<int> exit_status() const { return session_->exit_status(); }
  [[nodiscard]] int pid() const { return session_ ? session_->pid() : -1; }
  [[nodiscard]] std::uint64_t generation() const { return generation_.load(); }

  void join(Plugin* plugin) { members_.push_back(plugin); }
  void leave(Plugin* plugin) { std::erase(members_, plugin); }

  // Starts a new helper after the old one went down (`culprit` crashed or hung in it,
  // or none is known) and brings every other member back. The culprit is left out,
  // so it cannot take the others down again. Interpreter lock held.
  void recover(Plugin* culprit) {
    // A dead helper's instances are dropped without asking it; a hung one is still
    // running, so the culprit is closed in the new helper instead.
    const bool dead = !running();
    if (culprit != nullptr && dead) culprit->instance_.reset();
    auto restarted = session_->restart();
    if (culprit != nullptr && !dead) culprit->instance_.reset();
    ++generation_;
    for (Plugin* member : members_) {
      if (member == culprit || !member->instance_) continue;
      for (const auto& [id, value] : member->set_since_state_) {
        (void)member->instance_->set_value(id, value);
      }
    }
    if (!restarted) {
      throw Failure(Kind::Plugin, "restarting the helper: " + restarted.error().chain());
    }
  }

 private:
  std::chrono::milliseconds hang_timeout_;
  std::optional<app::Session> session_;
  std::vector<Plugin*> members_;
  std::atomic<std::uint64_t> generation_{0};
};

class HostState {
 public:
  HostState(Host::Placement placement, double hang_timeout)
      : placement(placement),
        hang_timeout(std::chrono::milliseconds(std::llround(hang_timeout * 1000.0))) {}

  // The group `info` goes into under the placement; a new one for a key seen first.
  std::shared_ptr<Group> group_for(const PluginInfo& info) {
    std::string key;
    switch (placement) {
      case Host::Placement::Shared: break;
      case Host::Placement::Vendor: key = info.plugin.vendor; break;
      case Host::Placement::Plugin:
        key = std::string(format_name(info.plugin.format)) + '\n' + info.plugin.path + '\n' +
              info.plugin.id;
        break;
      case Host::Placement::Instance: key = std::to_string(next_instance++); break;
    }
    auto& slot = groups[key];
    auto group = slot.lock();
    if (!group) {
      group = std::make_shared<Group>(hang_timeout);
      slot = group;
    }
    return group;
  }

  Host::Placement placement;
  std::chrono::milliseconds hang_timeout;
  std::map<std::string, std::weak_ptr<Group>> groups;
  std::uint64_t next_instance = 0;
};

// ---------------------------------------------------------------------------------
// Plugin

Plugin::Plugin(std::shared_ptr<HostState> host, std::shared_ptr<Group> group, PluginInfo info)
    : host_(std::move(host)), group_(std::move(group)), info_(std::move(info)) {
  group_->join(this);
  try {
    open_instance();
  } catch (...) {
    group_->leave(this);
    throw;
  }
}

Plugin::~Plugin() {
  instance_.reset();
  group_->leave(this);
}

bool Plugin::alive() const { return down_.empty() && group_->running(); }
int Plugin::helper_pid() const { return group_->pid(); }

void Plugin::open_instance() {
  const auto generation = group_->generation();
  auto& session = group_->session();
  auto opened = session.open(info_);
  if (!opened) failed(opened.error(), "opening", generation);
  instance_.emplace(std::move(*opened));
  if (state_) {
    if (auto loaded = instance_->load_state(*state_); !loaded) {
      failed(loaded.error(), "restoring the state of", generation);
    }
  }
  for (const auto& [id, value] : set_since_state_) (void)instance_->set_value(id, value);
  if (setup_) {
    if (auto prepared = instance_->prepare(setup_->sample_rate, setup_->max_frames, kMaxEvents);
        !prepared) {
      failed(prepared.error(), "preparing", generation);
    }
  }
  down_.clear();
}

app::Instance& Plugin::instance() {
  if (!down_.empty()) {
    throw Failure(Kind::Plugin, info_.plugin.name + " is not alive (" + down_ +
                                    "): call restart() or load it again");
  }
  // A helper that went down without a call of ours in it (killed from outside).
  if (!group_->running()) group_->recover(nullptr);
  return *instance_;
}

void Plugin::failed(const Error& error, const std::string& doing, std::uint64_t generation) {
  const std::string& name = info_.plugin.name;
  if (group_->generation() != generation) {
    throw Failure(Kind::Plugin, doing + " " + name +
                                    " was interrupted: its helper was restarted after another "
                                    "plug-in went down; call again");
  }
  if (!group_->running()) {
    const int status = group_->exit_status().value_or(-1);
    down_ = "it crashed: its helper exited with status " + std::to_string(status);
    group_->recover(this);
    throw Failure(Kind::Crashed, name + " crashed while " + doing +
                                     " (its helper exited with status " + std::to_string(status) +
                                     ")");
  }
  if (error.kind() == ErrorKind::TimedOut) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g",
                  static_cast<double>(host_->hang_timeout.count()) / 1000.0);
    down_ = std::string("it hung for more than ") + seconds + " s";
    group_->recover(this);
    throw Failure(Kind::Hung, name + " hung while " + doing + ": no answer within " + seconds +
                                  " s; its helper was restarted");
  }
  throw Failure(Kind::Plugin, name + ": " + error.chain());
}

std::vector<ParamInfo> Plugin::params() {
  const auto generation = group_->generation();
  auto params = instance().refresh_params();
  if (!params) failed(params.error(), "listing the parameters of", generation);
  return std::move(*params);
}

std::uint32_t Plugin::param_id(const std::string& name) {
  for (const auto& param : params()) {
    if (param.name == name) return param.id;
  }
  throw Failure(Kind::Key, info_.plugin.name + " has no parameter named '" + name + "'");
}

std::uint32_t Plugin::param_id(std::int64_t id) {
  for (const auto& param : params()) {
    if (param.id == id) return param.id;
  }
  throw Failure(Kind::Key, info_.plugin.name + " has no parameter with the id " + std::to_string(id));
}

double Plugin::value(std::uint32_t id) {
  const auto generation = group_->generation();
  auto value = instance().value(id);
  if (!value) failed(value.error(), "reading a parameter of", generation);
  return *value;
}

std::string Plugin::text(std::uint32_t id, double value) {
  const auto generation = group_->generation();
  auto text = instance().format_value(id, value);
  if (!text) failed(text.error(), "formatting a parameter of", generation);
  return std::move(*text);
}

void Plugin::set(std::uint32_t id, double value) {
  if (!(value >= 0.0 && value <= 1.0)) {
    throw Failure(Kind::Value, "a parameter value is normalized to 0..1, got " + std::to_string(value));
  }
  const auto generation = group_->generation();
  auto set = instance().set_value(id, value);
  if (!set) failed(set.error(), "setting a parameter of", generation);
  std::erase_if(set_since_state_, [id](const auto& entry) { return entry.first == id; });
  set_since_state_.emplace_back(id, value);
}

std::vector<std::uint8_t> Plugin::state() {
  const auto generation = group_->generation();
  auto state = instance().save_state();
  if (!state) failed(state.error(), "saving the state of", generation);
  state_ = *state;
  set_since_state_.clear();
  return std::move(*state);
}

void Plugin::set_state(std::span<const std::uint8_t> state) {
  const auto generation = group_->generation();
  auto loaded = instance().load_state(state);
  if (!loaded) {
    if (group_->running() && group_->generation() == generation) {
      throw Failure(Kind::Plugin, info_.plugin.name + " refused the state: " + loaded.error().chain());
    }
    failed(loaded.error(), "loading a state into", generation);
  }
  state_.emplace(state.begin(), state.end());
  set_since_state_.clear();
}

std::uint32_t Plugin::latency() {
  const auto generation = group_->generation();
  auto latency = instance().latency();
  if (!latency) failed(latency.error(), "reading the latency of", generation);
  return *latency;
}

std::uint64_t Plugin::begin_process(const ProcessCall& call) {
  const auto generation = group_->generation();
  app::Instance& current = instance();
  const Setup wanted{call.sample_rate, call.block};
  if (setup_ && setup_->sample_rate == wanted.sample_rate &&
      setup_->max_frames >= wanted.max_frames) {
    return generation;
  }
  if (setup_) {
    // A processor is set up once per instance: another rate or a larger block needs a
    // new instance, which takes over the state.
    (void)state();
    setup_ = wanted;
    instance_.reset();
    open_instance();
  } else {
    if (auto prepared = current.prepare(wanted.sample_rate, wanted.max_frames, kMaxEvents);
        !prepared) {
      failed(prepared.error(), "preparing", generation);
    }
    setup_ = wanted;
  }
  return group_->generation();
}

Result<void> Plugin::run_process(const ProcessCall& call) {
  app::Instance& instance = *instance_;
  if (call.reset) ORVANE_TRY_VOID(instance.reset());
  std::array<app::EventRecord, kMaxEvents> events;
  std::size_t next = 0;  // the first MIDI event not yet sent
  for (std::int64_t position = 0; position < call.frames;) {
    auto frames = static_cast<std::uint32_t>(std::min<std::int64_t>(call.block, call.frames - position));
    // A block with more events than fit ends before the first that does not; more
    // than fit at one frame spill into the next frame.
    if (next + kMaxEvents < call.midi.size() &&
        call.midi[next + kMaxEvents].frame < position + frames) {
      frames = static_cast<std::uint32_t>(
          std::max<std::int64_t>(call.midi[next + kMaxEvents].frame - position, 1));
    }
    std::size_t count = 0;
    while (count < kMaxEvents && next < call.midi.size() &&
           call.midi[next].frame < position + frames) {
      const auto& event = call.midi[next++];
      const auto time = static_cast<std::uint32_t>(std::max<std::int64_t>(event.frame - position, 0));
      const auto [status, data1, data2] = event.bytes;
      if (const auto note = decode_midi_note(status, data1, data2)) {
        events[count++] = note->on
                              ? app::note_on_record(time, note->channel, note->key, note->velocity)
                              : app::note_off_record(time, note->channel, note->key, note->velocity);
      } else {
        events[count++] = app::midi_record(time, status, data1, data2);
      }
    }
    // A stopped transport at 120 beats per minute whose position follows the call, for
    // plug-ins that read tempo or position.
    const app::BlockTransport transport{
        .tempo = 120.0, .position = static_cast<double>(position) / call.sample_rate * 2.0};
    app::ProcessInput input{
        .frames = frames, .events = std::span(events.data(), count), .transport = &transport};
    if (call.left != nullptr) {
      input.left = std::span(call.left + position, frames);
      input.right = std::span(call.right + position, frames);
    }
    const auto output = ORVANE_TRY(instance.process(input));
    std::copy(output.left.begin(), output.left.end(), call.out_left + position);
    std::copy(output.right.begin(), output.right.end(), call.out_right + position);
    position += frames;
  }
  return {};
}

void Plugin::process_failed(const Error& error, std::uint64_t generation) {
  failed(error, "processing", generation);
}

void Plugin::restart() {
  instance_.reset();
  down_.clear();
  if (!group_->running()) group_->recover(nullptr);
  open_instance();
}

// ---------------------------------------------------------------------------------
// Host

Host::Placement Host::placement_from(const std::string& name) {
  if (name == "shared") return Placement::Shared;
  if (name == "vendor") return Placement::Vendor;
  if (name == "plugin") return Placement::Plugin;
  if (name == "instance") return Placement::Instance;
  throw Failure(Kind::Value, "placement must be \"shared\", \"vendor\", \"plugin\" or "
                             "\"instance\", not \"" + name + "\"");
}

Host::Host(Placement placement, double hang_timeout) {
  if (!(hang_timeout > 0.0 && hang_timeout <= 24 * 3600.0)) {
    throw Failure(Kind::Value, "hang_timeout must be a positive number of seconds");
  }
  state_ = std::make_shared<HostState>(placement, hang_timeout);
}

Host::Placement Host::placement() const { return state_->placement; }
double Host::hang_timeout() const {
  return static_cast<double>(state_->hang_timeout.count()) / 1000.0;
}

std::shared_ptr<Plugin> Host::load(const std::string& path, const std::optional<std::string>& id,
                                   const std::optional<std::string>& name) {
  const auto found = scan(path);
  for (const auto& info : found) {
    if ((id && info.plugin.id != *id) || (name && info.plugin.name != *name)) continue;
    return std::make_shared<Plugin>(state_, state_->group_for(info), info);
  }
  std::string listed;
  for (const auto& info : found) {
    listed += (listed.empty() ? "" : ", ") + info.plugin.name + " (" + info.plugin.id + ")";
  }
  throw Failure(Kind::Key, "no plug-in" + (id ? " with the id " + *id : std::string()) +
                               (name ? " named " + *name : std::string()) + " in " + path +
                               "; it holds " + listed);
}

}  // namespace orvane::python
