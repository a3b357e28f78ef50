/*
 * Serves plug-in instances on the main thread: `InstanceTable` maps slot numbers to `Server`s,
 * routes each command to one, and on every main-loop pass pumps windows, reacts to user-closed
 * windows and idles the servers that are due. A `Server` owns one plug-in; `open` records its
 * parameter ids and starting values, and `idle_request` then runs a time-budgeted sweep that
 * reports only values whose bit patterns changed, together with the notices gathered by `idle`.
 * `set_value` and `load_state` keep the sweep's record in step with what the helper itself
 * changed. `install_processor` hands the plug-in's audio processor to the pool at most once per
 * server.
 */
#include "bridge/instance_server.h"

#include <algorithm>
#include <bit>
#include <string_view>
#include <type_traits>

#include "wire/frame.h"
#include "wire/shm.h"
#include "formats/open.h"
#include "wire/state_limit.h"

namespace orvane::bridge {
namespace {

// A state of the largest size the adapters let through fills a frame exactly.
static_assert(2 * kMaxStateBytes + std::string_view(R"({"State":""})").size() == kMaxFrameLength);

// Time one step of the sweep may take. The check comes after each read, so every step reads at
// least one parameter even when the plug-in is slow.
constexpr std::chrono::nanoseconds kSweepBudget{999'999};
// With no editor open, a new sweep starts at most this often; with an editor open, one starts as
// soon as the previous one ends.
constexpr std::chrono::seconds kSweepPeriod{1};

// Values compare as bit patterns: a NaN then equals itself instead of being reported on every
// sweep, and -0.0 and 0.0 count as different.
std::uint64_t bits(double value) {
  return std::bit_cast<std::uint64_t>(value);
}

}  // namespace

// Both clocks start at construction, so the first timed idle is due one idle interval after the
// server is made.
Server::Server() : last_idle_(Clock::now()), last_sweep_(last_idle_) {}

Server::~Server() = default;

void Server::refresh_param_ids() {
  param_ids_.clear();
  for (const auto& param : plugin_->params()) param_ids_.push_back(param.id);
}

// Members are set only after every step has run, so a failed open leaves the server empty.
// Recording each starting value means the first sweep reports only what changed since the open.
Result<response::Opened> Server::open(const PluginInfo& info) {
  if (plugin_) return fail("a plug-in is already open");
  auto plugin = ORVANE_TRY(orvane::open(info));
  response::Opened opened;
  opened.params = plugin->params();
  std::vector<std::uint32_t> ids;
  ids.reserve(opened.params.size());
  for (const auto& param : opened.params) ids.push_back(param.id);
  std::unordered_map<std::uint32_t, std::uint64_t> last_values;
  for (const std::uint32_t id : ids) {
    const double value = plugin->value(id);
    opened.values.push_back({id, value});
    last_values[id] = bits(value);
  }
  opened.has_editor = plugin->has_editor();
  opened.latency = plugin->latency();
  param_ids_ = std::move(ids);
  last_values_ = std::move(last_values);
  plugin_ = std::move(plugin);
  return opened;
}

Result<Plugin*> Server::plugin() {
  if (!plugin_) return fail("no plug-in is open");
  return plugin_.get();
}

// The stamp is taken even without a plug-in, so `turn` does not retry this server on every pass. A
// parameter-list change restarts the sweep at position 0, so new parameters are reported from the
// start.
void Server::idle() {
  last_idle_ = Clock::now();
  if (!plugin_) return;
  auto fresh = plugin_->idle(windows_);
  for (const auto& notice : fresh) {
    if (notice.kind == Notice::Kind::ParamsChanged) {
      refresh_param_ids();
      sweep_ = 0;
      break;
    }
  }
  notices_.insert(notices_.end(), fresh.begin(), fresh.end());
}

Result<response::Idle> Server::idle_request() {
  if (!plugin_) return fail("no plug-in is open");
  idle();
  response::Idle report;
  // A sweep already under way is never restarted here; `sweep_` holds the next position to read.
  if (!sweep_ && (plugin_->editor_open() || Clock::now() - last_sweep_ >= kSweepPeriod)) {
    last_sweep_ = Clock::now();
    sweep_ = 0;
  }
  if (sweep_) {
    const auto step_began = Clock::now();
    std::size_t position = *sweep_;
    while (position < param_ids_.size()) {
      const std::uint32_t id = param_ids_[position];
      const double value = plugin_->value(id);
      const auto it = last_values_.find(id);
      if (it == last_values_.end() || it->second != bits(value)) {
        last_values_[id] = bits(value);
        report.values.push_back({id, value});
      }
      ++position;
      // Example: with 300 parameters and the budget passed after the 120th read, `sweep_` becomes
      // 120 and the next idle request continues there.
      if (Clock::now() - step_began > kSweepBudget) break;
    }
    sweep_ = position < param_ids_.size() ? std::optional(position) : std::nullopt;
  }
  // Notices are reported once and then dropped.
  for (const auto& notice : notices_) report.notices.push_back(WireNotice::from_notice(notice));
  notices_.clear();
  report.editor_open = plugin_->editor_open();
  return report;
}

Result<void> Server::set_value(std::uint32_t id, double value) {
  Plugin* plugin = ORVANE_TRY(this->plugin());
  plugin->set_value(id, value);
  // Recording the requested value keeps the sweep from echoing it back; if the plug-in keeps a
  // different value, the next sweep reports the plug-in's value.
  last_values_[id] = bits(value);
  return {};
}

Result<void> Server::load_state(std::span<const std::uint8_t> state) {
  Plugin* plugin = ORVANE_TRY(this->plugin());
  ORVANE_TRY_VOID(plugin->load_state(state));
  // A loaded state may change any value, so the sweep starts over from the first parameter.
  sweep_ = 0;
  return {};
}

Result<void> Server::open_editor() {
  Plugin* plugin = ORVANE_TRY(this->plugin());
  return plugin->open_editor(windows_);
}

Result<void> Server::close_editor() {
  Plugin* plugin = ORVANE_TRY(this->plugin());
  plugin->close_editor(windows_);
  return {};
}

void Server::handle_closed_windows() {
  // The closed list is taken even when nothing follows, so stale ids do not pile up. The notice
  // reaches the client with the next idle report.
  const auto closed = windows_.take_closed();
  if (closed.empty() || !plugin_ || !plugin_->editor_open()) return;
  plugin_->close_editor(windows_);
  notices_.push_back(Notice::editor_closed());
}

void Server::close_editor_if_open() {
  if (plugin_ && plugin_->editor_open()) plugin_->close_editor(windows_);
}

Result<void> Server::install_processor(const request::Processor& request, std::uint32_t instance,
                                       Pool& pool) {
  Plugin* plugin = ORVANE_TRY(this->plugin());
  // Set only after the pool accepts the processor, so a failed install may be retried.
  if (processor_taken_) return fail("the processor was already taken");
  ORVANE_TRY_VOID(check_setup(request.setup));
  auto region = ORVANE_TRY(Shm::open(request.shm));
  auto processor =
      ORVANE_TRY(plugin->processor(request.setup.sample_rate, request.setup.max_frames));
  // The pool sizes the event lists from the smaller of the two capacities.
  ORVANE_TRY_VOID(
      pool.install(instance, std::move(region), std::move(processor), request.max_events));
  processor_taken_ = true;
  return {};
}

Result<Response> Server::try_handle(const Request& request, std::uint32_t instance, Pool& pool) {
  // Open needs no plug-in and Idle reports its own error; every other request below requires an
  // open plug-in.
  if (const auto* open_request = std::get_if<request::Open>(&request)) {
    return Response(ORVANE_TRY(open(open_request->info)));
  }
  if (std::holds_alternative<request::Idle>(request)) return Response(ORVANE_TRY(idle_request()));
  Plugin* plugin = ORVANE_TRY(this->plugin());
  return std::visit(
      [&](const auto& r) -> Result<Response> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, request::Params>) {
          return response::Params{plugin->params()};
        } else if constexpr (std::is_same_v<R, request::Value>) {
          return response::Value{plugin->value(r.id)};
        } else if constexpr (std::is_same_v<R, request::SetValue>) {
          ORVANE_TRY_VOID(set_value(r.id, r.value));
          return response::Ok{};
        } else if constexpr (std::is_same_v<R, request::FormatValue>) {
          return response::Text{plugin->format_value(r.id, r.value)};
        } else if constexpr (std::is_same_v<R, request::ParseValue>) {
          return response::Parsed{plugin->parse_value(r.id, r.text)};
        } else if constexpr (std::is_same_v<R, request::Latency>) {
          return response::Latency{plugin->latency()};
        } else if constexpr (std::is_same_v<R, request::SaveState>) {
          auto state = ORVANE_TRY(plugin->save_state());
          // The static_assert above shows a state of exactly this size still fits one frame once
          // encoded.
          if (state.size() > kMaxStateBytes) return fail(state_too_large());
          return response::State{std::move(state)};
        } else if constexpr (std::is_same_v<R, request::LoadState>) {
          ORVANE_TRY_VOID(load_state(r.state));
          return response::Ok{};
        } else if constexpr (std::is_same_v<R, request::OpenEditor>) {
          ORVANE_TRY_VOID(open_editor());
          return response::Ok{};
        } else if constexpr (std::is_same_v<R, request::CloseEditor>) {
          ORVANE_TRY_VOID(close_editor());
          return response::Ok{};
        } else if constexpr (std::is_same_v<R, request::Processor>) {
          ORVANE_TRY_VOID(install_processor(r, instance, pool));
          return response::Ok{};
        } else if constexpr (std::is_same_v<R, request::Shutdown>) {
          return fail("invalid instance request");
        } else {
          // Initialize and Close never reach a server; Open and Idle are handled above.
          return fail("invalid instance request");
        }
      },
      request);
}

Result<Response> InstanceTable::handle(const Command& command, Pool* pool) {
  // A null pool means `Initialize` has not yet run, so every instance request fails until it has.
  if (pool == nullptr) return fail("helper not initialized");
  const std::uint32_t instance = command.instance;
  if (instance < kFirstInstance || instance > kLastInstance) return fail("invalid instance slot");
  if (std::holds_alternative<request::Open>(command.request)) {
    if (servers_.contains(instance)) return fail("instance already open");
    auto server = std::make_unique<Server>();
    // The server enters the table only when its open succeeds, so a failed open leaves the slot
    // free for another try.
    auto response = ORVANE_TRY(server->try_handle(command.request, instance, *pool));
    servers_.emplace(instance, std::move(server));
    return response;
  }
  if (std::holds_alternative<request::Close>(command.request)) {
    ORVANE_TRY_VOID(close(instance, *pool));
    return response::Ok{};
  }
  const auto it = servers_.find(instance);
  if (it == servers_.end()) return fail("unknown instance");
  return it->second->try_handle(command.request, instance, *pool);
}

bool InstanceTable::turn() {
  bool any_window = false;
  // One reading of the clock for the whole table: the loop runs after every command,
  // and a clock read per instance would cost a busy helper more than the command.
  const auto now = std::chrono::steady_clock::now();
  for (auto& [id, server] : servers_) {
    server->pump_windows();
    server->handle_closed_windows();
    any_window = any_window || server->has_open_windows();
    // The threshold is just under 16 ms. An idle request also resets the stamp, so a server the
    // client idles often is not idled here as well.
    if (server->since_idle(now) > std::chrono::nanoseconds(15'999'999)) server->idle();
  }
  return any_window;
}

Result<void> InstanceTable::close(std::uint32_t instance, Pool& pool) {
  // The pool drops the slot first; if that fails, the server stays. Closing a slot with no server
  // succeeds once the pool has agreed.
  ORVANE_TRY_VOID(pool.remove(instance));
  const auto it = servers_.find(instance);
  if (it == servers_.end()) return {};
  // The editor is closed while the plug-in and its windows both still exist; erasing then destroys
  // the plug-in before its windows.
  it->second->close_editor_if_open();
  servers_.erase(it);
  return {};
}

}  // namespace orvane::bridge
