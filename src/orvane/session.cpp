#include "orvane/session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <thread>
#include <utility>
#include <variant>

#include "wire/address_wait.h"
#include "wire/protocol.h"
#include "wire/descriptor_json.h"
#include "orvane/helper_process.h"

extern char** environ;

namespace orvane::app {

namespace rq = bridge::request;
namespace rs = bridge::response;

namespace {

enum class State : int { Running, Dead, Restarting, Ended };

// The response a request succeeds with, or the helper's error as a failure.
template <class T>
Result<T> expect(Result<bridge::Response> response) {
  if (!response) return fail(std::move(response).error());
  if (auto* value = std::get_if<T>(&*response)) return std::move(*value);
  if (auto* error = std::get_if<rs::Error>(&*response)) return fail(std::move(error->message));
  return fail("the helper answered with an unexpected response", ErrorKind::InvalidData);
}

// Success when the helper answered Ok.
Result<void> ok(Result<bridge::Response> response) {
  ORVANE_TRY_VOID(expect<rs::Ok>(std::move(response)));
  return {};
}

Notice to_notice(const bridge::WireNotice& wire) {
  using W = bridge::WireNotice;
  return std::visit(
      [](const auto& n) -> Notice {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, W::ParamChanged>) {
          return Notice::param_changed(n.id, n.value, n.gesture);
        } else if constexpr (std::is_same_v<T, W::ParamsChanged>) {
          return Notice::params_changed();
        } else if constexpr (std::is_same_v<T, W::LatencyChanged>) {
          return Notice::latency_changed(n.samples);
        } else if constexpr (std::is_same_v<T, W::StateDirty>) {
          return Notice::state_dirty();
        } else {
          return Notice::editor_closed();
        }
      },
      wire.notice);
}

// Copies `source` into the first `frames` samples of `target`, silence after its end.
void fill(std::span<float> target, std::span<const float> source, std::uint32_t frames) {
  const std::size_t copied = std::min<std::size_t>(source.size(), frames);
  if (source.data() != target.data()) std::copy_n(source.begin(), copied, target.begin());
  std::fill(target.begin() + static_cast<std::ptrdiff_t>(copied), target.begin() + frames, 0.0f);
}

// JSON has no NaN or infinity: the helper cannot read such a request and would drop
// the whole link, so it is refused here, before anything is sent.
Result<void> require_finite(double value, std::string_view what) {
  if (std::isfinite(value)) return {};
  return fail(std::string(what) + " must be a finite number, not " + std::to_string(value),
              ErrorKind::InvalidInput);
}

int status_of(const siginfo_t& info) {
  return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Shared state of a session and its instances

struct Instance::Record {
  std::uint32_t slot = 0;
  PluginInfo info;
  bool has_editor = false;
  std::vector<ParamInfo> params;
  std::optional<std::vector<std::uint8_t>> state;  // the last one saved or loaded
  // Values set, or changed in the editor, since `state`: reapplied after it.
  std::map<std::uint32_t, double> changes;
  bool dirty = false;  // a StateDirty notice came since `state`
  // The processor, once prepared: its setup and the region, kept across restarts.
  Setup setup;
  std::uint32_t max_events = 0;
  std::unique_ptr<BlockRegion> region;
  std::function<void(const Notice&)> on_notice;
};

struct Instance::Link {
  SessionOptions options;
  WaitMode mode = WaitMode::Native;
  std::optional<HelperProcess> helper;
  std::optional<Dispatch> dispatch;
  std::map<std::uint32_t, std::shared_ptr<Record>> instances;  // by slot
  // Slots whose close failed: closed here, maybe still held by the helper. The region
  // (if any) tells when the block that kept the close from succeeding is done.
  std::map<std::uint32_t, std::unique_ptr<BlockRegion>> held;

  // `process` calls count themselves in `in_flight` and then look at `state`; a
  // restart or shutdown changes `state` and then waits for `in_flight` to drain, so
  // no block touches a dispatch mapping that is being replaced.
  std::atomic<State> state{State::Ended};
  std::atomic<int> in_flight{0};
  std::atomic<int> exit_status{-1};

  std::thread watcher;
  int stop_fd = -1;

  ~Link() {
    stop_watching();
    if (stop_fd >= 0) ::close(stop_fd);
  }

  [[nodiscard]] Error stopped_error() const {
    switch (state.load()) {
      case State::Dead:
        return Error("the helper exited with status " + std::to_string(exit_status.load()));
      case State::Restarting:
        return Error("the helper is restarting");
      default:
        return Error("the session has ended");
    }
  }

  // Opening, loading a state and building a processor may read files and take long.
  [[nodiscard]] std::chrono::milliseconds timeout_for(const bridge::Request& request) const {
    const bool loads = std::holds_alternative<rq::Open>(request) ||
                       std::holds_alternative<rq::LoadState>(request) ||
                       std::holds_alternative<rq::Processor>(request);
    return loads ? options.load_timeout : options.request_timeout;
  }

  // A request to the running helper.
  Result<bridge::Response> ask(std::uint32_t slot, const bridge::Request& request) {
    if (state.load() != State::Running) return fail(stopped_error());
    return ask_any_state(slot, request);
  }
  Result<bridge::Response> ask_any_state(std::uint32_t slot, const bridge::Request& request) {
    auto response = helper->request(slot, request, timeout_for(request));
    if (!response && state.load() == State::Dead) return fail(stopped_error());
    return response;
  }

  // Starts a helper with a new dispatch mapping and initializes it. The state stays
  // as it is; the caller sets it.
  Result<void> launch() {
    const std::string token = ORVANE_TRY(random_token());
    helper = ORVANE_TRY(HelperProcess::launch({.executable = options.helper,
                                               .token = token,
                                               .environment = options.environment,
                                               .output_path = options.output_path,
                                               .connect_timeout = options.connect_timeout}));
    dispatch = ORVANE_TRY(Dispatch::create(unique_shm_path("dispatch"), mode));
    dispatch->set_spin(options.completion_spin);
    dispatch->set_handoff(options.handoff);
    const int audio = ::fcntl(helper->audio_fd(), F_DUPFD_CLOEXEC, 0);
    if (audio < 0) return fail(Error::last_os().context("taking the audio connection"));
    dispatch->attach_audio_socket(audio);
    auto initialized = helper->request(0, rq::Initialize{dispatch->path()}, options.request_timeout);
    // Answered, the helper has mapped the file or never will: without its name it
    // cannot outlive this process, even one that is killed.
    dispatch->unlink_name();
    ORVANE_TRY_VOID(ok(std::move(initialized)));
    return {};
  }

  // Opens every instance in its slot of the current helper: the plug-in, its state,
  // the values set since, its processor. The requests go out together and the
  // answers are read afterwards (the helper answers in order): a restart costs about
  // one round trip rather than several per instance. The first failure names its
  // instance; the others are reopened all the same.
  std::optional<Error> reopen_all() {
    std::vector<Record*> owners;  // whose request each answer belongs to
    std::optional<Error> broken;
    std::map<Record*, Error> failures;
    auto send = [&](Record& record, const bridge::Request& request) {
      if (broken) return;
      if (auto sent = helper->send(record.slot, request); !sent) {
        broken = std::move(sent).error();
      } else {
        owners.push_back(&record);
      }
    };
    for (auto& [slot, record] : instances) {
      send(*record, rq::Open{record->info});
      if (record->state) send(*record, rq::LoadState{*record->state});
      for (const auto& [id, value] : record->changes) send(*record, rq::SetValue{id, value});
      if (record->region) {
        // A block the old helper never finished is not coming back.
        record->region->abandon_request();
        send(*record,
             rq::Processor{record->setup, record->region->helper_path(), record->max_events});
      }
    }
    for (Record* record : owners) {
      auto answer = helper->receive(options.load_timeout);
      if (!answer) {
        broken = std::move(answer).error();
        break;
      }
      if (auto* opened = std::get_if<rs::Opened>(&*answer)) {
        record->has_editor = opened->has_editor;
        record->params = std::move(opened->params);
      } else if (auto* error = std::get_if<rs::Error>(&*answer)) {
        failures.try_emplace(record, Error(std::move(error->message)));
      }
    }
    // Answered (or never to be), the helper has mapped the files or never will.
    for (auto& [slot, record] : instances) {
      if (record->region) record->region->unlink_name();
    }
    for (auto& [slot, record] : instances) {
      auto failed = failures.find(record.get());
      if (failed == failures.end() && !broken) continue;
      Error error = failed != failures.end() ? std::move(failed->second) : *broken;
      return std::move(error).context("reopening " + record->info.plugin.name + " in slot " +
                                      std::to_string(slot));
    }
    return std::nullopt;
  }

  // Watches the helper process: when it ends while running, the session is dead.
  Result<void> start_watching() {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, helper->pid(), 0));
    if (pidfd < 0) return fail(Error::last_os().context("watching the helper"));
    if (stop_fd < 0) stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd < 0) {
      ::close(pidfd);
      return fail(Error::last_os().context("watching the helper"));
    }
    watcher = std::thread([this, pidfd] {
      pollfd fds[2] = {{pidfd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
      }
      if (fds[1].revents == 0 && (fds[0].revents & POLLIN) != 0) {
        siginfo_t info{};
        // WNOWAIT: the process is reaped by its owner, not here.
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                     WEXITED | WNOWAIT) == 0) {
          exit_status.store(status_of(info));
        }
        State running = State::Running;
        if (state.compare_exchange_strong(running, State::Dead)) {
          if (options.on_exit) options.on_exit(exit_status.load());
          dispatch->abandon();
        }
      }
      ::close(pidfd);
    });
    return {};
  }

  void stop_watching() {
    if (!watcher.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(stop_fd, &one, sizeof one);
    watcher.join();
    std::uint64_t drained = 0;
    (void)!::read(stop_fd, &drained, sizeof drained);
  }

  // Makes `process` calls give up and waits until none is left. `state` is already
  // away from Running.
  void drain_audio() {
    if (dispatch) dispatch->abandon();
    while (in_flight.load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }

  // Ends the helper at once: a restart does not wait for a plug-in that hangs.
  void end_helper() {
    if (helper && !helper->wait_exit(std::chrono::milliseconds(0))) ::kill(helper->pid(), SIGKILL);
    helper.reset();
    dispatch.reset();
  }

  Result<IdleReport> idle(Record& record) {
    auto answer = ORVANE_TRY(expect<rs::Idle>(ask(record.slot, rq::Idle{})));
    IdleReport report;
    report.values = std::move(answer.values);
    report.editor_open = answer.editor_open;
    report.notices.reserve(answer.notices.size());
    for (const auto& wire : answer.notices) {
      report.notices.push_back(to_notice(wire));
      if (report.notices.back().kind == Notice::Kind::ParamChanged) {
        record.changes[report.notices.back().id] = report.notices.back().value;
      }
      if (report.notices.back().kind == Notice::Kind::StateDirty) record.dirty = true;
      if (record.on_notice) record.on_notice(report.notices.back());
    }
    return report;
  }
};

// ---------------------------------------------------------------------------------
// Instance

Instance::Instance(std::shared_ptr<Link> link, std::shared_ptr<Record> record)
    : link_(std::move(link)), record_(std::move(record)) {}
Instance::Instance(Instance&&) noexcept = default;
Instance& Instance::operator=(Instance&& other) noexcept {
  if (this != &other) {
    if (record_) (void)close();
    link_ = std::move(other.link_);
    record_ = std::move(other.record_);
  }
  return *this;
}
Instance::~Instance() {
  if (record_) (void)close();
}

std::uint32_t Instance::slot() const { return record_->slot; }
const PluginInfo& Instance::info() const { return record_->info; }
bool Instance::has_editor() const { return record_->has_editor; }
const std::vector<ParamInfo>& Instance::params() const { return record_->params; }
bool Instance::prepared() const { return record_->region != nullptr; }

Result<std::vector<ParamInfo>> Instance::refresh_params() {
  auto params = ORVANE_TRY(expect<rs::Params>(link_->ask(slot(), rq::Params{})));
  record_->params = params.params;
  return std::move(params.params);
}

Result<double> Instance::value(std::uint32_t id) {
  return ORVANE_TRY(expect<rs::Value>(link_->ask(slot(), rq::Value{id}))).value;
}

Result<void> Instance::set_value(std::uint32_t id, double value) {
  ORVANE_TRY_VOID(require_finite(value, "a parameter value"));
  ORVANE_TRY_VOID(ok(link_->ask(slot(), rq::SetValue{id, value})));
  record_->changes[id] = value;
  return {};
}

Result<std::string> Instance::format_value(std::uint32_t id, double value) {
  ORVANE_TRY_VOID(require_finite(value, "a parameter value"));
  return ORVANE_TRY(expect<rs::Text>(link_->ask(slot(), rq::FormatValue{id, value}))).text;
}

Result<std::optional<double>> Instance::parse_value(std::uint32_t id, std::string_view text) {
  return ORVANE_TRY(expect<rs::Parsed>(link_->ask(slot(), rq::ParseValue{id, std::string(text)})))
      .value;
}

Result<std::uint32_t> Instance::latency() {
  return ORVANE_TRY(expect<rs::Latency>(link_->ask(slot(), rq::Latency{}))).samples;
}

Result<std::vector<std::uint8_t>> Instance::save_state() {
  auto state = ORVANE_TRY(expect<rs::State>(link_->ask(slot(), rq::SaveState{}))).state;
  record_->state = state;
  record_->changes.clear();
  record_->dirty = false;
  return state;
}

Result<void> Instance::load_state(std::span<const std::uint8_t> state) {
  std::vector<std::uint8_t> bytes(state.begin(), state.end());
  ORVANE_TRY_VOID(ok(link_->ask(slot(), rq::LoadState{bytes})));
  record_->state = std::move(bytes);
  record_->changes.clear();
  record_->dirty = false;
  return {};
}

Result<void> Instance::open_editor() {
  return ok(link_->ask(slot(), rq::OpenEditor{}));
}

Result<void> Instance::close_editor() {
  return ok(link_->ask(slot(), rq::CloseEditor{}));
}

const std::optional<std::vector<std::uint8_t>>& Instance::last_state() const {
  return record_->state;
}
const std::map<std::uint32_t, double>& Instance::changes_since_state() const {
  return record_->changes;
}
bool Instance::state_dirty() const { return record_->dirty; }
std::optional<Setup> Instance::setup() const {
  if (!record_->region) return std::nullopt;
  return record_->setup;
}
std::uint32_t Instance::max_events() const { return record_->max_events; }
bool Instance::block_pending() const { return record_->region && !record_->region->done(); }

void Instance::on_notice(std::function<void(const Notice&)> handler) {
  record_->on_notice = std::move(handler);
}

Result<IdleReport> Instance::idle() { return link_->idle(*record_); }

Result<void> Instance::prepare(double sample_rate, std::uint32_t max_frames,
                               std::uint32_t max_events) {
  if (record_->region) return fail("the instance is already prepared");
  if (max_frames == 0) return fail("a block needs room for at least one frame");
  const Setup setup{sample_rate, max_frames};
  // The helper checks the setup as well, but a NaN would not even reach it: see
  // `require_finite`.
  ORVANE_TRY_VOID(check_setup(setup));
  auto region = std::make_unique<BlockRegion>(ORVANE_TRY(BlockRegion::create(
      unique_shm_path("block-" + std::to_string(slot())), max_frames, max_events)));
  auto prepared = link_->ask(slot(), rq::Processor{setup, region->path(), max_events});
  region->unlink_name();  // as the dispatch mapping's in `launch`
  ORVANE_TRY_VOID(ok(std::move(prepared)));
  record_->setup = setup;
  record_->max_events = max_events;
  record_->region = std::move(region);
  return {};
}

Result<void> Instance::run_block(std::uint32_t command, std::chrono::microseconds timeout) {
  Link& link = *link_;
  BlockRegion& region = *record_->region;
  // With a spin the wait asks to be woken only if it must sleep.
  region.begin(command, link.dispatch->spin().count() == 0);
  auto done = link.dispatch->submit(slot());
  if (done) done = link.dispatch->wait(region, slot(), Clock::now() + timeout);
  if (!done) {
    // A helper that died closes the audio connection before its watcher has seen the
    // exit: give the watcher a moment, so the caller learns why.
    if (done.error().kind() != ErrorKind::TimedOut) {
      for (int i = 0; i < 200 && link.state.load() == State::Running; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (link.state.load() != State::Running || link.dispatch->abandoned()) {
      return fail(link.stopped_error());
    }
    return done;
  }
  if (region.status() != bridge::kStatusDone) {
    return fail("the helper did not run the block (status " + std::to_string(region.status()) +
                ")");
  }
  return {};
}

namespace {
// A block that timed out may still be running in the helper: the region is the
// helper's until it completes, so the next block cannot be written yet.
Error still_running() {
  return Error("the instance's previous block has not completed", ErrorKind::TimedOut);
}

// Counts a `process` call in while the session runs; see Link.
class InFlight {
 public:
  explicit InFlight(std::atomic<int>& count, const std::atomic<State>& state) : count_(count) {
    count_.fetch_add(1);
    running_ = state.load() == State::Running;
  }
  ~InFlight() { count_.fetch_sub(1); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  [[nodiscard]] bool running() const { return running_; }

 private:
  std::atomic<int>& count_;
  bool running_ = false;
};
}  // namespace

Result<ProcessOutput> Instance::process(const ProcessInput& input) {
  Record& record = *record_;
  if (!record.region) return fail("the instance has no processor: prepare it first");
  BlockRegion& region = *record.region;
  if (input.frames > region.frames_cap()) return fail("more frames than the instance prepared for");
  const InFlight counted(link_->in_flight, link_->state);
  if (!counted.running()) return fail(link_->stopped_error());
  if (!region.done()) return fail(still_running());

  const std::uint32_t frames = input.frames;
  const bool main = !input.left.empty() || !input.right.empty();
  const bool aux = !input.aux_left.empty() || !input.aux_right.empty();
  if (main) {
    fill(region.channel(BlockChannel::MainInLeft), input.left, frames);
    fill(region.channel(BlockChannel::MainInRight), input.right, frames);
  }
  if (aux) {
    fill(region.channel(BlockChannel::AuxInLeft), input.aux_left, frames);
    fill(region.channel(BlockChannel::AuxInRight), input.aux_right, frames);
  }
  region.set_frames(frames);
  region.set_inputs(main, aux);
  if (input.transport != nullptr) region.set_transport(*input.transport);
  region.set_input_events(input.events);
  ORVANE_TRY_VOID(run_block(bridge::kCommandProcess, input.timeout.count() > 0
                                                        ? input.timeout
                                                        : link_->options.block_timeout));
  return ProcessOutput{region.channel(BlockChannel::OutLeft).first(frames),
                       region.channel(BlockChannel::OutRight).first(frames),
                       region.output_events()};
}

Result<void> Instance::reset() {
  if (!record_->region) return fail("the instance has no processor: prepare it first");
  const InFlight counted(link_->in_flight, link_->state);
  if (!counted.running()) return fail(link_->stopped_error());
  if (!record_->region->done()) return fail(still_running());
  return run_block(bridge::kCommandReset, link_->options.block_timeout);
}

Result<void> Instance::close() {
  if (!record_) return {};
  Link& link = *link_;
  Result<void> closed;
  if (link.state.load() == State::Running) closed = ok(link.ask(slot(), rq::Close{}));
  const std::shared_ptr<Record> record = std::move(record_);
  link.instances.erase(record->slot);
  if (!closed) link.held.emplace(record->slot, std::move(record->region));
  return closed;
}

// ---------------------------------------------------------------------------------
// Session

Session::Session(std::shared_ptr<Instance::Link> link) : link_(std::move(link)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    shutdown();
    link_ = std::move(other.link_);
  }
  return *this;
}
Session::~Session() { shutdown(); }

Result<Session> Session::start(SessionOptions options) {
  if (options.helper.empty()) return fail("no helper executable was given");
  auto link = std::make_shared<Instance::Link>();
  link->options = std::move(options);
  link->mode = link->options.mode;
  if (link->mode == WaitMode::Native && bridge::address_wait::api() == nullptr) {
    link->mode = WaitMode::Socket;
  }
  ORVANE_TRY_VOID(link->launch());
  link->state.store(State::Running);
  ORVANE_TRY_VOID(link->start_watching());
  return Session(std::move(link));
}

Result<Instance> Session::open(const PluginInfo& info) {
  Instance::Link& link = *link_;
  std::uint32_t slot = 1;
  while (slot <= bridge::kInstanceSlots &&
         (link.instances.contains(slot) || link.held.contains(slot))) {
    ++slot;
  }
  if (slot > bridge::kInstanceSlots) return fail("every instance slot is in use");
  auto opened = ORVANE_TRY(expect<rs::Opened>(link.ask(slot, rq::Open{info})));
  auto record = std::make_shared<Instance::Record>();
  record->slot = slot;
  record->info = info;
  record->has_editor = opened.has_editor;
  record->params = std::move(opened.params);
  link.instances.emplace(slot, record);
  return Instance(link_, std::move(record));
}

Result<void> Session::idle() {
  // Slots the helper kept after a failed close: ask again once their block is done.
  for (auto it = link_->held.begin(); it != link_->held.end();) {
    const bool quiet = !it->second || it->second->done();
    if (quiet && link_->state.load() == State::Running &&
        ok(link_->ask(it->first, rq::Close{}))) {
      it = link_->held.erase(it);
    } else {
      ++it;
    }
  }
  // A handler may close instances; idle a copy of the list.
  std::vector<std::shared_ptr<Instance::Record>> records;
  for (const auto& [slot, record] : link_->instances) records.push_back(record);
  for (const auto& record : records) ORVANE_TRY_VOID(link_->idle(*record));
  return {};
}

bool Session::running() const { return link_ && link_->state.load() == State::Running; }

bool Session::stalled() const { return link_ && link_->helper && link_->helper->stalled(); }

std::vector<std::uint32_t> Session::held_slots() const {
  std::vector<std::uint32_t> slots;
  if (link_) {
    for (const auto& [slot, region] : link_->held) slots.push_back(slot);
  }
  return slots;
}

std::optional<int> Session::exit_status() const {
  const int status = link_ ? link_->exit_status.load() : -1;
  if (status < 0) return std::nullopt;
  return status;
}

pid_t Session::pid() const { return link_ && link_->helper ? link_->helper->pid() : -1; }
WaitMode Session::mode() const { return link_->mode; }

Result<void> Session::restart() {
  Instance::Link& link = *link_;
  if (link.state.load() == State::Ended) return fail("the session has ended");
  link.state.store(State::Restarting);
  link.stop_watching();
  link.drain_audio();
  link.end_helper();
  link.held.clear();  // the new helper holds nothing
  link.exit_status.store(-1);
  if (auto launched = link.launch(); !launched) {
    link.end_helper();
    link.state.store(State::Dead);
    return fail(std::move(launched).error().context("restarting the helper"));
  }
  std::optional<Error> first_failure = link.reopen_all();
  link.state.store(State::Running);
  ORVANE_TRY_VOID(link.start_watching());
  if (first_failure) return fail(std::move(*first_failure));
  return {};
}

void Session::shutdown() {
  if (!link_) return;
  Instance::Link& link = *link_;
  const State before = link.state.exchange(State::Ended);
  if (before == State::Ended) return;
  link.stop_watching();
  link.drain_audio();
  if (before == State::Running && link.helper && !link.helper->stalled()) {
    (void)link.helper->request(0, rq::Shutdown{}, link.options.request_timeout);
  }
  link.helper.reset();  // waits for the exit, kills after a second
  link.dispatch.reset();
}

// ---------------------------------------------------------------------------------
// Scanning

Result<std::vector<PluginInfo>> scan(const std::string& helper, const std::string& path,
                                     std::chrono::milliseconds timeout) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(Error::last_os().context("scanning"));
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string executable = helper;
  std::string flag = "--scan";
  std::string target = path;
  char* argv[] = {executable.data(), flag.data(), target.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return fail(Error::os(spawned).context("starting " + helper));
  }

  std::string output;
  bool timed_out = false;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd ready{pipe_fds[0], POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return fail("scanning " + path + " did not finish in time", ErrorKind::TimedOut);

  constexpr std::string_view kPrefix = "\nORVANE-SCAN:";
  const auto at = output.find(kPrefix);
  if (at == std::string::npos) {
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return fail(
        "scanning " + path + " ended without a result (status " + std::to_string(code) + ")",
        ErrorKind::UnexpectedEof);
  }
  const auto begin = at + kPrefix.size();
  const auto end = output.find('\n', begin);
  auto decoded = decode_scan_output(std::string_view(output).substr(
      begin, end == std::string::npos ? std::string::npos : end - begin));
  if (!decoded) {
    return fail(Error("scanning " + path + ": " + decoded.error().chain(), ErrorKind::InvalidData));
  }
  auto& result = *decoded;
  if (auto* failed = std::get_if<std::string>(&result.result)) return fail(std::move(*failed));
  return std::get<std::vector<PluginInfo>>(std::move(result.result));
}

}  // namespace orvane::app
