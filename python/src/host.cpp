/*
 * Runs plug-ins for Python through one application-library host, turning every error into a typed
 * Failure. `scan` asks the helper beside this library what a path holds. A shared `Core` owns the
 * `app::Host`, the crash reports its `on_crash` callback delivers, and the names of plug-ins
 * loaded through Python; a `Host` and each `Plugin` it loads share one `Core`. A plug-in call
 * takes a mark, the report count before it, and on error `failed` waits for a report past that
 * mark to say whether this plug-in hung, crashed or was taken down by another. Processing runs
 * `begin_process`, then `run_process`, then `process_failed` if a block did not finish, since the
 * mark for it is taken in `begin_process`.
 */
#include "host.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <thread>

#include "wire/midi.h"

namespace orvane::python {

namespace fs = std::filesystem;
using Kind = Failure::Kind;

// Events one block carries at most.
constexpr std::uint32_t kMaxEvents = 512;

// ---------------------------------------------------------------------------------
// Helpers and groups

const std::string& helper_path() {
  // Computed once, on the first call, from the file that holds this function's code, found through
  // `dladdr`; the helper is looked for beside it, and if `dladdr` fails only the bare helper name
  // is used.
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
  // Mock paths name no file, so they skip the check; the `error_code` overload keeps `fs::exists`
  // from throwing, and a path it cannot check counts as missing.
  if (!is_mock_path(path) && !fs::exists(path, error)) {
    throw Failure(Kind::FileNotFound, "no plug-in file at " + path);
  }
  auto found = app::scan(helper_path(), path);
  if (!found) throw Failure(Kind::Plugin, "scanning " + path + ": " + found.error().chain());
  return std::move(*found);
}

// The application library's host, shared by a Python Host and its plug-ins, with the
// crash reports it delivered.
class Core {
 public:
  // Seconds become rounded milliseconds: 2.5 gives 2500 ms.
  Core(app::Placement placement, double hang_timeout, const std::string& crash_record)
      : hang_timeout(std::chrono::milliseconds(std::llround(hang_timeout * 1000.0))) {
    // Each crash report is appended to `reports`; callers store `reports.size()` before a call as
    // a mark and later look only at reports past it.
    auto created = app::Host::create({.helper = helper_path(),
                                      .placement = placement,
                                      .crash_record = crash_record,
                                      .hang_timeout = this->hang_timeout,
                                      .on_crash = [this](const app::CrashReport& report) {
                                        reports.push_back(report);
                                      }});
    if (!created) throw Failure(Kind::Plugin, created.error().chain());
    // `host` is optional so it can be built here, after `hang_timeout` is set, and a failed create
    // throws before any host exists.
    host.emplace(std::move(*created));
  }

  // Lets the host handle helpers that went down and collect notices; at most every
  // 16 ms unless `now`.
  void maintain(bool now = false) {
    const auto time = std::chrono::steady_clock::now();
    // A zero `last_idle` makes the first call run; later calls within 16 ms of the last idle pass
    // do nothing unless forced.
    if (!now && time - last_idle < std::chrono::milliseconds(16)) return;
    last_idle = time;
    (void)host->idle();
  }

  // The latest report since `mark` about the helper `id` ran in.
  const app::CrashReport* report_for(app::InstanceId id, std::size_t mark) const {
    // Walks from the newest report down to index `mark`, so the latest match wins: with mark 2 and
    // four reports it checks index 3, then 2.
    for (std::size_t i = reports.size(); i > mark; --i) {
      const auto& report = reports[i - 1];
      if (std::ranges::find(report.instances, id) != report.instances.end() ||
          report.culprit == id) {
        return &report;
      }
    }
    return nullptr;
  }

  std::string name_of(app::InstanceId id) const {
    const auto found = names.find(id);
    // A culprit id absent from `names` was not loaded through Python or was still being loaded.
    return found == names.end() ? "a plug-in being loaded" : found->second;
  }

  std::chrono::milliseconds hang_timeout;
  std::optional<app::Host> host;
  std::vector<app::CrashReport> reports;
  std::map<app::InstanceId, std::string> names;  // of the plug-ins loaded through Python
  std::chrono::steady_clock::time_point last_idle{};
};

namespace {

std::string seconds_text(std::chrono::milliseconds time) {
  char text[32];
  // `%g` prints 2500 ms as "2.5" and 500 ms as "0.5".
  std::snprintf(text, sizeof text, "%g", static_cast<double>(time.count()) / 1000.0);
  return text;
}

bool link_broke(const Error& error) {
  // These kinds mean the link to the helper broke, so `failed` waits for the crash report that
  // explains it.
  return error.kind() == ErrorKind::UnexpectedEof || error.kind() == ErrorKind::Os ||
         error.kind() == ErrorKind::TimedOut;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Plugin

Plugin::Plugin(std::shared_ptr<Core> core, app::InstanceId id, PluginInfo info)
    : core_(std::move(core)), id_(id), info_(std::move(info)) {
  // Registered so that failures of other plug-ins in the same helper can name this one as culprit.
  core_->names[id_] = info_.plugin.name;
}

Plugin::~Plugin() {
  (void)core_->host->close(id_);
  // The name goes even if closing failed, since the close result is ignored.
  core_->names.erase(id_);
}

bool Plugin::alive() {
  // A forced idle pass first, so a helper exit already seen by the host shows in the status.
  core_->maintain(true);
  return core_->host->status(id_) == app::InstanceStatus::Alive;
}

int Plugin::helper_pid() {
  core_->maintain(true);
  return core_->host->helper_pid(id_);
}

// Always throws; any status besides Crashed and Hung is reported as closed.
void Plugin::not_alive() const {
  std::string why = "it was closed";
  switch (core_->host->status(id_)) {
    case app::InstanceStatus::Crashed: why = "it crashed"; break;
    case app::InstanceStatus::Hung: why = "it hung"; break;
    default: break;
  }
  throw Failure(Kind::Plugin,
                info_.plugin.name + " is not alive (" + why + "): call restart() or load it again");
}

app::Instance& Plugin::instance() {
  core_->maintain();
  app::Instance* instance = core_->host->instance(id_);
  // `not_alive` throws, so a null instance is never dereferenced.
  if (instance == nullptr) not_alive();
  return *instance;
}

void Plugin::failed(const Error& error, const std::string& doing, std::size_t mark,
                    bool expect_loss) {
  // A helper that went down is handled by the host's idle pass once its watch thread
  // has seen the exit, within milliseconds.
  expect_loss = expect_loss || link_broke(error);
  const app::CrashReport* report = nullptr;
  // When a loss is expected this polls up to 5000 times, 1 ms apart, about five seconds, stopping
  // at the first report past `mark`.
  for (int i = 0; i < 5000; ++i) {
    core_->maintain(true);
    report = core_->report_for(id_, mark);
    if (report != nullptr || !expect_loss) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::string& name = info_.plugin.name;
  if (report == nullptr) throw Failure(Kind::Plugin, name + ": " + error.chain());
  const std::string status = std::to_string(report->exit_status);
  // Order matters: a hang of this plug-in is checked before a crash of it, then a crash with no
  // single culprit (id 0), and only then a loss caused by another plug-in.
  if (report->culprit == id_ && report->hang) {
    throw Failure(Kind::Hung, name + " hung while " + doing + ": no answer within " +
                                  seconds_text(core_->hang_timeout) +
                                  " s; its helper was killed");
  }
  if (report->culprit == id_) {
    throw Failure(Kind::Crashed, name + " crashed while " + doing +
                                     " (its helper exited with status " + status + ")");
  }
  if (report->culprit == 0) {
    throw Failure(Kind::Crashed, "the helper of " + name + " crashed while " + doing +
                                     " (status " + status +
                                     ") and no single plug-in could be named; it was restarted");
  }
  throw Failure(Kind::Plugin, doing + " " + name + " was cut short: its helper went down because of " +
                                  core_->name_of(report->culprit) +
                                  " and was restarted with its values; call again");
}

std::vector<ParamInfo> Plugin::params() {
  // The mark is taken before `instance()`, whose idle pass may deliver a report that belongs to
  // this call.
  const auto mark = core_->reports.size();
  auto params = instance().refresh_params();
  if (!params) failed(params.error(), "listing the parameters of", mark, false);
  return std::move(*params);
}

std::uint32_t Plugin::param_id(const std::string& name) {
  // Each lookup lists the parameters again through the helper and returns the first with that
  // name.
  for (const auto& param : params()) {
    if (param.name == name) return param.id;
  }
  throw Failure(Kind::Key, info_.plugin.name + " has no parameter named '" + name + "'");
}

std::uint32_t Plugin::param_id(std::int64_t id) {
  // Takes a 64-bit id so a Python integer out of 32-bit range finds no parameter and raises a Key
  // failure.
  for (const auto& param : params()) {
    if (param.id == id) return param.id;
  }
  throw Failure(Kind::Key, info_.plugin.name + " has no parameter with the id " + std::to_string(id));
}

double Plugin::value(std::uint32_t id) {
  const auto mark = core_->reports.size();
  core_->maintain();
  auto value = core_->host->value(id_, id);
  if (!value) {
    // Goes to the host directly rather than through `instance()`; if the plug-in is down and no
    // report came during this call, the loss is older and is reported as not alive.
    if (core_->host->status(id_) != app::InstanceStatus::Alive && core_->report_for(id_, mark) == nullptr) {
      not_alive();
    }
    failed(value.error(), "reading a parameter of", mark, false);
  }
  return *value;
}

std::string Plugin::text(std::uint32_t id, double value) {
  const auto mark = core_->reports.size();
  auto text = instance().format_value(id, value);
  if (!text) failed(text.error(), "formatting a parameter of", mark, false);
  return std::move(*text);
}

void Plugin::set(std::uint32_t id, double value) {
  // Written negated so NaN is rejected too.
  if (!(value >= 0.0 && value <= 1.0)) {
    throw Failure(Kind::Value, "a parameter value is normalized to 0..1, got " + std::to_string(value));
  }
  const auto mark = core_->reports.size();
  (void)instance();
  if (auto set = core_->host->set_value(id_, id, value); !set) {
    failed(set.error(), "setting a parameter of", mark, false);
  }
}

std::vector<std::uint8_t> Plugin::state() {
  const auto mark = core_->reports.size();
  (void)instance();
  auto state = core_->host->save_state(id_);
  if (!state) failed(state.error(), "saving the state of", mark, false);
  return std::move(*state);
}

void Plugin::set_state(std::span<const std::uint8_t> state) {
  const auto mark = core_->reports.size();
  (void)instance();
  auto loaded = core_->host->load_state(id_, state);
  if (!loaded) {
    core_->maintain(true);
    // An error without a broken link or a new report means the plug-in itself refused the bytes;
    // anything else is treated as a lost helper and waited for.
    if (!link_broke(loaded.error()) && core_->report_for(id_, mark) == nullptr) {
      throw Failure(Kind::Plugin, info_.plugin.name + " refused the state: " + loaded.error().chain());
    }
    failed(loaded.error(), "loading a state into", mark, true);
  }
}

std::uint32_t Plugin::latency() {
  const auto mark = core_->reports.size();
  auto latency = instance().latency();
  if (!latency) failed(latency.error(), "reading the latency of", mark, false);
  return *latency;
}

void Plugin::begin_process(const ProcessCall& call) {
  const auto mark = core_->reports.size();
  app::Host& host = *core_->host;
  (void)instance();
  // Set up again only when there is no setup, the rate differs or the block grows: prepared at
  // 48000 Hz and 512 frames, a call at 48000 and 256 reuses it, one at 44100 reopens.
  const Setup wanted{call.sample_rate, call.block};
  if (!setup_ || setup_->sample_rate != wanted.sample_rate ||
      setup_->max_frames < wanted.max_frames) {
    if (setup_) {
      // A processor is set up once per instance: another rate or a larger block needs
      // a new instance, which takes over the state.
      auto saved = host.save_state(id_);
      if (!saved) failed(saved.error(), "saving the state of", mark, false);
      // The new instance is opened and loaded before the old is closed; if loading fails only the
      // new one is closed and the old stays in use.
      auto fresh = host.open(info_);
      if (!fresh) failed(fresh.error(), "reopening", mark, false);
      if (auto loaded = host.load_state(*fresh, *saved); !loaded) {
        (void)host.close(*fresh);
        failed(loaded.error(), "restoring the state of", mark, false);
      }
      (void)host.close(id_);
      core_->names.erase(id_);
      id_ = *fresh;
      core_->names[id_] = info_.plugin.name;
    }
    // `kMaxEvents` is the event capacity, matching the event array `run_process` fills.
    if (auto prepared = host.prepare(id_, wanted.sample_rate, wanted.max_frames, kMaxEvents);
        !prepared) {
      failed(prepared.error(), "preparing", mark, false);
    }
    setup_ = wanted;
  }
  if (call.reset) {
    if (auto reset = instance().reset(); !reset) failed(reset.error(), "resetting", mark, false);
  }
  // The mark `process_failed` uses, since `run_process` takes none.
  reports_before_process_ = core_->reports.size();
}

app::BlockHealth Plugin::run_process(const ProcessCall& call) {
  app::Host& host = *core_->host;
  std::array<app::EventRecord, kMaxEvents> events;
  std::size_t next = 0;  // the first MIDI event not yet sent
  for (std::int64_t position = 0; position < call.frames;) {
    // Splits the call into blocks of at most `call.block`: 1000 frames with a block of 256 go as
    // 256, 256, 256 and 232.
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
      // An event before `position` is clamped to the block's first frame.
      const auto time = static_cast<std::uint32_t>(std::max<std::int64_t>(event.frame - position, 0));
      const auto [status, data1, data2] = event.bytes;
      // Note-on and note-off get note records; every other message goes as raw MIDI.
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
    // Without input audio the channel spans stay empty; `right` is read whenever `left` is set.
    if (call.left != nullptr) {
      input.left = std::span(call.left + position, frames);
      input.right = std::span(call.right + position, frames);
    }
    auto block = host.process(id_, input, core_->hang_timeout);
    // A block that is late but not yet hung stays out; the host answers Late until it
    // is back (then this block goes again) or hangs.
    while (block.health == app::BlockHealth::Late) {
      // The same input is sent again every 200 µs until the host answers anything but Late.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      block = host.process(id_, input, core_->hang_timeout);
    }
    // The output of earlier blocks in this call stays written.
    if (block.health != app::BlockHealth::Done) return block.health;
    // The output buffers are written at `position`, so they must hold `call.frames` samples.
    std::copy(block.output.left.begin(), block.output.left.end(), call.out_left + position);
    std::copy(block.output.right.begin(), block.output.right.end(), call.out_right + position);
    position += frames;
  }
  return app::BlockHealth::Done;
}

void Plugin::process_failed(app::BlockHealth health) {
  // Unavailable means the plug-in was already down, so `not_alive` throws.
  if (health == app::BlockHealth::Unavailable) {
    core_->maintain(true);
    not_alive();
  }
  const Error error(health == app::BlockHealth::Hung ? "the block hung" : "the helper died");
  // Hung or lost helpers are matched against reports since `begin_process`, waiting for one.
  failed(error, "processing", reports_before_process_, true);
}

void Plugin::restart() {
  const auto mark = core_->reports.size();
  core_->maintain(true);
  if (auto restarted = core_->host->restart(id_); !restarted) {
    failed(restarted.error(), "restarting", mark, false);
  }
}

// ---------------------------------------------------------------------------------
// Host

app::Placement Host::placement_from(const std::string& name) {
  if (name == "shared") return app::Placement::Shared;
  if (name == "vendor") return app::Placement::PerVendor;
  if (name == "plugin") return app::Placement::PerPlugin;
  if (name == "instance") return app::Placement::PerInstance;
  throw Failure(Kind::Value, "placement must be \"shared\", \"vendor\", \"plugin\" or "
                             "\"instance\", not \"" + name + "\"");
}

Host::Host(app::Placement placement, double hang_timeout, const std::string& crash_record) {
  // Accepts (0, 86400] seconds; the negated form rejects NaN.
  if (!(hang_timeout > 0.0 && hang_timeout <= 24 * 3600.0)) {
    throw Failure(Kind::Value, "hang_timeout must be a positive number of seconds");
  }
  core_ = std::make_shared<Core>(placement, hang_timeout, crash_record);
}

double Host::hang_timeout() const {
  return static_cast<double>(core_->hang_timeout.count()) / 1000.0;
}

std::map<std::string, app::CrashCounts> Host::crash_record() const {
  return core_->host->crash_record().entries();
}

std::string Host::crash_record_path() const { return core_->host->crash_record().path(); }

void Host::clear_quarantine(const PluginInfo& info) {
  if (auto cleared = core_->host->clear_quarantine(app::plugin_key(info)); !cleared) {
    throw Failure(Kind::Plugin, cleared.error().chain());
  }
}

std::shared_ptr<Plugin> Host::load(const std::string& path, const std::optional<std::string>& id,
                                   const std::optional<std::string>& name) {
  // Throws if the path has no file; the first plug-in matching both given filters is loaded.
  const auto found = scan(path);
  for (const auto& info : found) {
    if ((id && info.plugin.id != *id) || (name && info.plugin.name != *name)) continue;
    const auto mark = core_->reports.size();
    core_->maintain();
    auto opened = core_->host->open(info);
    if (!opened) {
      core_->maintain(true);
      // A new report whose culprit is not a plug-in loaded through Python is taken to name the one
      // being loaded.
      for (std::size_t i = mark; i < core_->reports.size(); ++i) {
        const auto culprit = core_->reports[i].culprit;
        if (culprit != 0 && !core_->names.contains(culprit)) {
          throw Failure(Kind::Crashed, info.plugin.name + " crashed while loading: " +
                                           opened.error().chain());
        }
      }
      throw Failure(Kind::Plugin, "loading " + info.plugin.name + ": " + opened.error().chain());
    }
    // The plug-in shares `core_`, so the host lives as long as any plug-in loaded from it.
    return std::make_shared<Plugin>(core_, *opened, info);
  }
  std::string listed;
  for (const auto& info : found) {
    // The Key failure lists every plug-in found, as "name (id)", comma-separated.
    listed += (listed.empty() ? "" : ", ") + info.plugin.name + " (" + info.plugin.id + ")";
  }
  throw Failure(Kind::Key, "no plug-in" + (id ? " with the id " + *id : std::string()) +
                               (name ? " named " + *name : std::string()) + " in " + path +
                               "; it holds " + listed);
}

}  // namespace orvane::python
