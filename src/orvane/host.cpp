#include "orvane/host.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "wire/json_reader.h"
#include "wire/json_writer.h"

namespace orvane::app {

namespace {

// Ids index a table the audio threads read without a lock; it never grows.
constexpr std::size_t kMaxInstances = 65'536;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

Result<std::map<std::string, CrashCounts>> parse_record(std::string_view text) {
  json::Reader in(text);
  std::map<std::string, CrashCounts> entries;
  ORVANE_TRY_VOID(in.begin_object("a crash record"));
  for (;;) {
    const auto key = ORVANE_TRY(in.next_key());
    if (!key) break;
    if (*key != "plugins") {
      ORVANE_TRY_VOID(in.skip_value());
      continue;
    }
    ORVANE_TRY_VOID(in.begin_object("the plug-ins"));
    for (;;) {
      const auto name = ORVANE_TRY(in.next_key());
      if (!name) break;
      CrashCounts& counts = entries[std::string(*name)];
      ORVANE_TRY_VOID(in.begin_object("crash counts"));
      for (;;) {
        const auto field = ORVANE_TRY(in.next_key());
        if (!field) break;
        if (*field == "crashes") {
          counts.crashes = ORVANE_TRY(in.u32());
        } else if (*field == "hangs") {
          counts.hangs = ORVANE_TRY(in.u32());
        } else {
          ORVANE_TRY_VOID(in.skip_value());
        }
      }
    }
  }
  ORVANE_TRY_VOID(in.finish());
  return entries;
}

}  // namespace

std::string plugin_key(const PluginInfo& info) {
  return std::string(format_name(info.plugin.format)) + ":" + info.plugin.id + ":" +
         info.plugin.path;
}

// ---------------------------------------------------------------------------------
// Crash record

std::string CrashRecord::default_path() {
  std::string base;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
    base = state;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home != nullptr ? home : "") + "/.local/state";
  }
  return base + "/orvane/plugin-crashes.json";
}

CrashRecord CrashRecord::load(std::string path) {
  CrashRecord record;
  record.path_ = std::move(path);
  std::ifstream in(record.path_, std::ios::binary);
  if (!in) return record;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A damaged record quarantines nothing rather than refusing to start.
  if (auto entries = parse_record(text)) record.entries_ = std::move(*entries);
  return record;
}

Result<void> CrashRecord::add(const std::string& key, bool hang) {
  CrashCounts& counts = entries_[key];
  ++(hang ? counts.hangs : counts.crashes);
  return save();
}

Result<void> CrashRecord::clear(const std::string& key) {
  if (entries_.erase(key) == 0) return {};
  return save();
}

Result<void> CrashRecord::save() const {
  std::string text;
  json::Writer out(text);
  out.begin_object();
  out.key("plugins");
  out.begin_object();
  for (const auto& [key, counts] : entries_) {
    out.key(key);
    out.begin_object();
    out.key("crashes");
    out.u64(counts.crashes);
    out.key("hangs");
    out.u64(counts.hangs);
    out.end_object();
  }
  out.end_object();
  out.end_object();
  text += '\n';

  const std::filesystem::path target(path_);
  std::error_code error;
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), error);
  const std::string temporary = path_ + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file.flush()) return fail("writing the crash record " + temporary);
  }
  if (std::rename(temporary.c_str(), path_.c_str()) != 0) {
    auto failure = Error::last_os().context("writing the crash record " + path_);
    std::remove(temporary.c_str());
    return fail(std::move(failure));
  }
  return {};
}

// ---------------------------------------------------------------------------------
// Shared state

struct Host::Entry {
  InstanceId id = 0;
  PluginInfo info;
  std::string key;  // plugin_key(info)
  Group* group = nullptr;
  std::optional<Instance> instance;
  std::atomic<InstanceStatus> status{InstanceStatus::Closed};
  // `process` announces itself in `in_process` and then reads `usable`; the main
  // thread clears `usable` and then waits for `in_process` to clear before it touches
  // `instance` or `group`.
  std::atomic<bool> usable{false};
  std::atomic<bool> in_process{false};
  // When the block that has not been seen back was handed over (steady ns); 0: none.
  std::atomic<std::int64_t> pending_since{0};
  std::atomic<std::uint64_t> late{0};
  std::atomic<double> sample_rate{0.0};
  // What a restart brings back once the instance has left its helper.
  std::optional<std::vector<std::uint8_t>> state;
  std::map<std::uint32_t, double> changes;
  std::optional<Setup> setup;
  std::uint32_t max_events = 512;
  std::int64_t last_snapshot = 0;  // steady ns
};

struct Host::Group {
  std::string placement;
  std::optional<Session> session;
  std::vector<Entry*> members;
  std::atomic<bool> died{false};  // set by the session's watch thread
  std::atomic<pid_t> pid{-1};
  std::atomic<InstanceId> hung{0};  // the instance the helper was killed for
};

struct Host::State {
  HostOptions options;
  std::mutex record_mutex;  // project loads handle crashes on several threads
  CrashRecord record;
  std::vector<std::unique_ptr<Entry>> entries;  // index id - 1; main thread
  std::unique_ptr<std::atomic<Entry*>[]> table { new std::atomic<Entry*>[kMaxInstances] {} };
  std::vector<std::unique_ptr<Group>> groups;  // main thread, or one load thread per group
  std::mutex reports_mutex;
  std::vector<CrashReport> reports;  // delivered on the main thread

  Entry* find(InstanceId id) const {
    if (id == 0 || id > entries.size()) return nullptr;
    return entries[id - 1].get();
  }

  Result<Entry*> new_entry(const PluginInfo& info) {
    if (entries.size() >= kMaxInstances) return fail("too many instances for one host");
    auto entry = std::make_unique<Entry>();
    entry->id = static_cast<InstanceId>(entries.size() + 1);
    entry->info = info;
    entry->key = plugin_key(info);
    Entry* raw = entry.get();
    entries.push_back(std::move(entry));
    table[raw->id - 1].store(raw, std::memory_order_release);
    return raw;
  }

  std::string placement_of(const Entry& e) {
    bool quarantined;
    {
      const std::lock_guard lock(record_mutex);
      quarantined = record.quarantined(e.key);
    }
    Placement placement = options.placement;
    if (auto found = options.overrides.find(e.key); found != options.overrides.end()) {
      placement = found->second;
    }
    if (quarantined || placement == Placement::PerInstance) return "alone:" + std::to_string(e.id);
    switch (placement) {
      case Placement::Shared:
        return "shared";
      case Placement::PerVendor:
        return "vendor:" + e.info.plugin.vendor;
      default:
        return "plugin:" + e.key;
    }
  }

  Group& group_for(const std::string& placement) {
    for (auto& group : groups) {
      if (group->placement == placement) return *group;
    }
    auto group = std::make_unique<Group>();
    group->placement = placement;
    groups.push_back(std::move(group));
    return *groups.back();
  }

  Result<void> start(Group& g) {
    if (g.session) return {};
    Group* watched = &g;
    g.session =
        ORVANE_TRY(Session::start({.helper = options.helper,
                                   .mode = options.mode,
                                   .environment = options.environment,
                                   .block_timeout = options.hang_timeout,
                                   .request_timeout = options.request_timeout,
                                   .load_timeout = options.load_timeout,
                                   .on_exit = [watched](int) { watched->died.store(true); }}));
    g.pid.store(g.session->pid());
    g.died.store(false);
    return {};
  }

  // Kills a helper for a hang; the watch thread then reports its death.
  static void declare_hung(Group& g, InstanceId culprit) {
    InstanceId none = 0;
    g.hung.compare_exchange_strong(none, culprit);
    if (const pid_t pid = g.pid.load(); pid > 0) ::kill(pid, SIGKILL);
  }

  // Keeps an instance off the audio threads. Main thread.
  static void fence_audio(Entry& e) {
    e.usable.store(false, std::memory_order_seq_cst);
    while (e.in_process.load(std::memory_order_seq_cst)) std::this_thread::yield();
  }

  static void keep_restore_data(Entry& e) {
    if (!e.instance) return;
    e.state = e.instance->last_state();
    e.changes = e.instance->changes_since_state();
    e.setup = e.instance->setup();
    if (e.setup) e.max_events = e.instance->max_events();
  }

  // Takes an instance out of its helper, keeping what brings it back.
  static void detach(Entry& e) {
    fence_audio(e);
    keep_restore_data(e);
    if (e.instance) (void)e.instance->close();
    e.instance.reset();
    if (e.group) std::erase(e.group->members, &e);
    e.group = nullptr;
    e.pending_since.store(0);
  }

  void make_live(Entry& e) {
    e.pending_since.store(0);
    e.status.store(InstanceStatus::Alive);
    e.usable.store(true, std::memory_order_seq_cst);
  }

  // Whether a request sent to `g` now can reach a plug-in: once its helper is known
  // to be gone, a request is refused unsent, and is no evidence of what killed it.
  static bool reachable(const Group& g) { return !g.died.load() && g.session->running(); }

  // After a failed request in `g`: a helper that stopped answering is killed as hung;
  // a helper that died (or was killed) is handled, naming `requesting` if nothing
  // better points at a culprit. Returns whether the helper was lost.
  bool after_failure(Group& g, InstanceId requesting, const Error& error) {
    if (g.session->stalled()) declare_hung(g, requesting);
    // The plug-in's own failures come back as answers; a broken link means the helper
    // is going, and its watch thread is about to say so.
    const bool link_broke =
        error.kind() == ErrorKind::UnexpectedEof || error.kind() == ErrorKind::Os;
    if (!g.died.load() && g.hung.load() == 0 && !link_broke) return false;
    // The watch thread reports the death within milliseconds of the exit.
    for (int i = 0; i < 5000 && !g.died.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!g.died.load()) return false;
    recover(g, requesting);
    return true;
  }

  // Opens `e` in `g` with what it should come back with: the state, the values set
  // and editor changes since, then the processor.
  Result<void> place_in(Group& g, Entry& e) {
    ORVANE_TRY_VOID(start(g));
    auto lost = [&](Error error, bool reached) -> Result<void> {
      if (after_failure(g, reached ? e.id : 0, error) &&
          e.status.load() == InstanceStatus::Closed) {
        e.status.store(InstanceStatus::Crashed);
      }
      return fail(std::move(error));
    };
    bool reached = reachable(g);
    auto opened = g.session->open(e.info);
    if (!opened) return lost(std::move(opened).error(), reached);
    std::optional<Instance> instance(std::move(*opened));
    Result<void> failure;
    auto step = [&](auto request) -> bool {
      reached = reachable(g);
      failure = request();
      if (failure) return true;
      instance.reset();  // before any restart, so it is not reopened
      (void)lost(failure.error(), reached);
      return false;
    };
    if (e.state && !step([&] { return instance->load_state(*e.state); })) return failure;
    for (const auto& [id, value] : e.changes) {
      if (!step([&] { return instance->set_value(id, value); })) return failure;
    }
    if (e.setup && !step([&] {
          return instance->prepare(e.setup->sample_rate, e.setup->max_frames, e.max_events);
        })) {
      return failure;
    }
    if (e.setup) e.sample_rate.store(e.setup->sample_rate);
    e.instance = std::move(instance);
    e.group = &g;
    g.members.push_back(&e);
    make_live(e);
    return {};
  }

  Result<void> place(Entry& e) { return place_in(group_for(placement_of(e)), e); }

  // Handles a helper that died: names the culprit, records it, takes it out and
  // restarts the others. Main thread, or the load thread of `g`.
  void recover(Group& g, InstanceId requesting = 0) {
    for (Entry* m : g.members) fence_audio(*m);
    CrashReport report;
    report.exit_status = g.session ? g.session->exit_status().value_or(-1) : -1;
    for (Entry* m : g.members) report.instances.push_back(m->id);
    InstanceId culprit = g.hung.load();
    report.hang = culprit != 0;
    if (culprit == 0) {
      // What the library queued and did not get back points at the plug-in that was
      // running when the helper died; with none (or several) in flight, the request
      // under way does.
      Entry* in_flight = nullptr;
      int count = 0;
      for (Entry* m : g.members) {
        if (m->instance && m->instance->block_pending()) {
          in_flight = m;
          ++count;
        }
      }
      culprit = count == 1 ? in_flight->id : requesting;
    }
    report.culprit = culprit;
    if (Entry* c = find(culprit)) {
      {
        const std::lock_guard lock(record_mutex);
        (void)record.add(c->key, report.hang);
      }
      if (c->group == &g) detach(*c);
      c->status.store(report.hang ? InstanceStatus::Hung : InstanceStatus::Crashed);
    }
    g.hung.store(0);
    g.died.store(false);  // handled: the next death is a new one
    if (g.members.empty()) {
      g.session.reset();
    } else if (options.restart_survivors) {
      restart_group(g, &report);
    } else {
      for (Entry* m : g.members) m->status.store(InstanceStatus::Crashed);
    }
    const std::lock_guard lock(reports_mutex);
    reports.push_back(std::move(report));
  }

  // A new helper for `g`, with every member back.
  Result<void> restart_group(Group& g, CrashReport* report = nullptr) {
    for (Entry* m : g.members) fence_audio(*m);
    g.died.store(false);
    auto restarted = g.session->restart();
    g.pid.store(g.session->pid());
    for (Entry* m : g.members) make_live(*m);
    if (!restarted && report) report->restart_error = restarted.error();
    return restarted;
  }

  // Ends helpers that have no instances left.
  void prune() {
    std::erase_if(groups, [](const std::unique_ptr<Group>& g) { return g->members.empty(); });
  }

  template <class F>
  auto call(InstanceId id, F&& fn) -> decltype(fn(std::declval<Instance&>())) {
    Entry* e = find(id);
    if (!e) return fail("unknown instance");
    if (!e->instance || e->status.load() != InstanceStatus::Alive) {
      return fail("the instance is not alive");
    }
    Group& g = *e->group;
    const bool reached = reachable(g);
    auto result = fn(*e->instance);
    if (!result && after_failure(g, reached ? id : 0, result.error())) prune();
    return result;
  }
};

// ---------------------------------------------------------------------------------
// Host

Host::Host(std::unique_ptr<State> state) : state_(std::move(state)) {}
Host::Host(Host&&) noexcept = default;
Host& Host::operator=(Host&&) noexcept = default;

Host::~Host() {
  if (!state_) return;
  for (auto& e : state_->entries) e->usable.store(false);
  // Ended sessions close their instances here only.
  for (auto& g : state_->groups) {
    if (g->session) g->session->shutdown();
  }
  state_->entries.clear();
  state_->groups.clear();
}

Result<Host> Host::create(HostOptions options) {
  if (options.helper.empty()) return fail("no helper executable was given");
  auto state = std::make_unique<State>();
  state->record = CrashRecord::load(options.crash_record.empty() ? CrashRecord::default_path()
                                                                 : options.crash_record);
  state->options = std::move(options);
  return Host(std::move(state));
}

const CrashRecord& Host::crash_record() const {
  return state_->record;
}

Result<void> Host::clear_quarantine(const std::string& key) {
  const std::lock_guard lock(state_->record_mutex);
  return state_->record.clear(key);
}

Result<InstanceId> Host::open(const PluginInfo& info) {
  State& s = *state_;
  Entry* e = ORVANE_TRY(s.new_entry(info));
  auto placed = s.place(*e);
  s.prune();
  if (!placed) return fail(std::move(placed).error());
  return e->id;
}

std::vector<Result<InstanceId>> Host::load(std::span<const LoadItem> items) {
  State& s = *state_;
  std::vector<Result<InstanceId>> results;
  results.reserve(items.size());
  std::map<Group*, std::vector<Entry*>> work;
  std::vector<Entry*> loaded(items.size(), nullptr);
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto entry = s.new_entry(items[i].info);
    if (!entry) {
      results.push_back(fail(std::move(entry).error()));
      continue;
    }
    Entry* e = *entry;
    e->state = items[i].state;
    e->setup = items[i].setup;
    e->max_events = items[i].max_events;
    work[&s.group_for(s.placement_of(*e))].push_back(e);
    loaded[i] = e;
    results.push_back(e->id);
  }
  // One thread per helper: each loads its instances in order over its own link.
  std::map<Entry*, Error> failures;
  std::mutex failures_mutex;
  std::vector<std::thread> threads;
  for (auto& [group, entries] : work) {
    threads.emplace_back([&s, &failures, &failures_mutex, group, &entries] {
      for (Entry* e : entries) {
        if (auto placed = s.place_in(*group, *e); !placed) {
          const std::lock_guard lock(failures_mutex);
          failures.emplace(e, std::move(placed).error());
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  s.prune();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!loaded[i]) continue;
    if (auto failed = failures.find(loaded[i]); failed != failures.end()) {
      results[i] = fail(failed->second.context("loading " + items[i].info.plugin.name));
    }
  }
  return results;
}

Result<void> Host::close(InstanceId id) {
  State& s = *state_;
  Entry* e = s.find(id);
  if (!e) return fail("unknown instance");
  s.fence_audio(*e);
  Result<void> closed;
  if (e->instance) closed = e->instance->close();
  e->instance.reset();
  if (e->group) std::erase(e->group->members, e);
  e->group = nullptr;
  e->status.store(InstanceStatus::Closed);
  s.prune();
  return closed;
}

InstanceStatus Host::status(InstanceId id) const {
  const Entry* e = state_->find(id);
  return e ? e->status.load() : InstanceStatus::Closed;
}

std::uint64_t Host::late_blocks(InstanceId id) const {
  if (id == 0 || id > kMaxInstances) return 0;
  const Entry* e = state_->table[id - 1].load(std::memory_order_acquire);
  return e ? e->late.load() : 0;
}

pid_t Host::helper_pid(InstanceId id) const {
  const Entry* e = state_->find(id);
  if (!e || !e->group || !e->group->session) return -1;
  return e->group->session->pid();
}

std::size_t Host::helper_count() const {
  return static_cast<std::size_t>(std::count_if(
      state_->groups.begin(), state_->groups.end(),
      [](const std::unique_ptr<Group>& g) { return g->session && g->session->running(); }));
}

Result<double> Host::value(InstanceId id, std::uint32_t param) {
  return state_->call(id, [&](Instance& i) { return i.value(param); });
}

Result<void> Host::set_value(InstanceId id, std::uint32_t param, double value) {
  return state_->call(id, [&](Instance& i) { return i.set_value(param, value); });
}

Result<std::vector<std::uint8_t>> Host::save_state(InstanceId id) {
  return state_->call(id, [&](Instance& i) { return i.save_state(); });
}

Result<void> Host::load_state(InstanceId id, std::span<const std::uint8_t> state) {
  return state_->call(id, [&](Instance& i) { return i.load_state(state); });
}

Result<void> Host::prepare(InstanceId id, double sample_rate, std::uint32_t max_frames,
                           std::uint32_t max_events) {
  ORVANE_TRY_VOID(state_->call(
      id, [&](Instance& i) { return i.prepare(sample_rate, max_frames, max_events); }));
  state_->find(id)->sample_rate.store(sample_rate);
  return {};
}

Instance* Host::instance(InstanceId id) {
  Entry* e = state_->find(id);
  if (!e || !e->instance || e->status.load() != InstanceStatus::Alive) return nullptr;
  return &*e->instance;
}

BlockResult Host::process(InstanceId id, const ProcessInput& input,
                          std::chrono::microseconds timeout) {
  State& s = *state_;
  if (id == 0 || id > kMaxInstances) return {};
  Entry* e = s.table[id - 1].load(std::memory_order_acquire);
  if (!e) return {};
  e->in_process.store(true, std::memory_order_seq_cst);
  struct Leave {
    std::atomic<bool>& flag;
    ~Leave() { flag.store(false, std::memory_order_seq_cst); }
  } leave{e->in_process};
  if (!e->usable.load(std::memory_order_seq_cst)) return {};
  Instance& instance = *e->instance;
  Group& group = *e->group;

  const std::int64_t hang_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(s.options.hang_timeout).count();
  const std::int64_t start = now_ns();
  if (const std::int64_t since = e->pending_since.load(); since != 0 && instance.block_pending()) {
    // The last block is still out: a hang once it has been out too long.
    if (start - since >= hang_ns) {
      State::declare_hung(group, id);
      return {BlockHealth::Hung, {}};
    }
    e->late.fetch_add(1);
    return {BlockHealth::Late, {}};
  }
  e->pending_since.store(start);
  ProcessInput bounded = input;
  bounded.timeout =
      std::clamp(timeout, std::chrono::microseconds(1),
                 std::chrono::duration_cast<std::chrono::microseconds>(s.options.hang_timeout));
  auto out = instance.process(bounded);
  const std::int64_t end = now_ns();
  if (out) {
    e->pending_since.store(0);
    std::int64_t late_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(s.options.late_after).count();
    const double rate = e->sample_rate.load();
    if (late_ns == 0 && rate > 0.0) late_ns = static_cast<std::int64_t>(input.frames * 1e9 / rate);
    if (late_ns > 0 && end - start > late_ns) e->late.fetch_add(1);
    return {BlockHealth::Done, *out};
  }
  if (out.error().kind() == ErrorKind::TimedOut) {
    if (end - start >= hang_ns) {
      State::declare_hung(group, id);
      return {BlockHealth::Hung, {}};
    }
    e->late.fetch_add(1);
    return {BlockHealth::Late, {}};
  }
  e->pending_since.store(0);
  if (group.died.load() || (group.session && !group.session->running())) {
    return {BlockHealth::Crashed, {}};
  }
  return {};
}

Result<void> Host::idle() {
  State& s = *state_;
  // Helpers that died.
  for (std::size_t i = 0; i < s.groups.size(); ++i) {
    Group& g = *s.groups[i];
    if (g.session && g.died.load()) s.recover(g);
  }
  s.prune();
  // Blocks that hang while nobody waits for them.
  const std::int64_t now = now_ns();
  const std::int64_t hang_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(s.options.hang_timeout).count();
  for (auto& e : s.entries) {
    if (!e->usable.load() || !e->instance) continue;
    const std::int64_t since = e->pending_since.load();
    if (since != 0 && now - since >= hang_ns && e->instance->block_pending()) {
      State::declare_hung(*e->group, e->id);
    }
  }
  std::optional<Error> first_failure;
  for (auto& g : s.groups) {
    if (!g->session || !g->session->running() || g->died.load()) continue;
    if (auto idled = g->session->idle(); !idled) {
      if (g->session->stalled()) State::declare_hung(*g, 0);
      if (!first_failure) first_failure = std::move(idled).error();
    }
  }
  // Snapshots of instances whose state an editor changed.
  if (s.options.snapshot_interval.count() > 0) {
    const std::int64_t interval =
        std::chrono::duration_cast<std::chrono::nanoseconds>(s.options.snapshot_interval).count();
    for (auto& e : s.entries) {
      // The session tracks the dirty notices, which leaves the instance's notice
      // handler to the application.
      if (!e->instance || e->status.load() != InstanceStatus::Alive ||
          !e->instance->state_dirty()) {
        continue;
      }
      if (now - e->last_snapshot < interval) continue;
      e->last_snapshot = now;
      (void)s.call(e->id, [](Instance& i) { return i.save_state(); });
    }
  }
  std::vector<CrashReport> reports;
  {
    const std::lock_guard lock(s.reports_mutex);
    reports.swap(s.reports);
  }
  if (s.options.on_crash) {
    for (const auto& report : reports) s.options.on_crash(report);
  }
  if (first_failure) return fail(std::move(*first_failure));
  return {};
}

Result<void> Host::restart(InstanceId id) {
  State& s = *state_;
  Entry* e = s.find(id);
  if (!e) return fail("unknown instance");
  if (e->group && e->group->died.load()) s.recover(*e->group);
  if (e->group && e->group->session && !e->group->session->running()) {
    // Its helper died and the others were not restarted: a new helper for them all.
    auto restarted = s.restart_group(*e->group);
    s.prune();
    return restarted;
  }
  if (e->instance) s.detach(*e);
  auto placed = s.place(*e);
  s.prune();
  return placed;
}

}  // namespace orvane::app
