/*
 * Runs the validation command: finds plug-in files, scans each one through the helper, and puts
 * every plug-in found through six groups of tests plus a crash summary. Each group starts its own
 * helper through Helper, whose calls run under a Watchdog that kills the helper when one call
 * hangs. A crash or a hang throws Abort, which validate_plugin turns into a failed group, while
 * lesser problems are gathered in Findings. Random numbers come from Random, seeded by the run's
 * seed mixed with the plug-in and the group, so a run repeats under the same --seed. run_validate
 * spreads the files over threads, prints or collects the reports in file order, and exits with 1
 * when any plug-in failed.
 */
#include "tool/validate.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "wire/audio_check.h"
#include "wire/json_writer.h"
#include "orvane/session.h"
#include "tool/common.h"
#include "tool/scan.h"

// Passed to posix_spawnp, so Xvfb inherits this process's environment.
extern char** environ;

namespace orvane::tool {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The largest block any test processes, and the block size every instance is prepared for; the
// left and right buffers are this long.
constexpr std::uint32_t kMaxBlock = 4096;
// Sizes range from a single frame to the maximum, including the uneven 17; kMaxBlock / 8 is 512.
constexpr std::uint32_t kBlockSizes[] = {1, 17, 64, kMaxBlock / 8, kMaxBlock};
constexpr double kRates[] = {44100.0, 48000.0, 96000.0};
// The event capacity given to prepare.
constexpr std::uint32_t kMaxEvents = 512;
// Quieter than this (-80 dB) counts as silence.
constexpr float kSilence = 1e-4f;
// How far a read-back value may stray from a continuous parameter's set value: plug-ins
// that keep single-precision values round there.
constexpr double kValueTolerance = 1e-4;

// --- reproducible random numbers ---------------------------------------------------

// SplitMix64: the same numbers for one value of --seed on every machine and library.
class Random {
 public:
  explicit Random(std::uint64_t state) : state_(state) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  /// Uniform in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  /// Uniform in [0, n); 0 when n is 0.
  std::uint32_t below(std::uint32_t n) {
    // A zero n would mean dividing by zero, so it is answered with 0 instead.
    return n == 0 ? 0 : static_cast<std::uint32_t>(next() % n);
  }

 private:
  std::uint64_t state_;
};

// FNV-1a: each plug-in's numbers depend on the run's value and on the plug-in alone,
// not on the order in which parallel jobs reach it.
std::uint64_t mix(std::uint64_t hash, std::string_view text) {
  // Folds each byte of text into hash. Callers chain the calls, so the seed, the plug-in's path
  // and id, and the group name together decide a group's numbers.
  for (const unsigned char c : text) hash = (hash ^ c) * 0x100000001b3ull;
  return hash;
}

std::string seconds_text(double seconds) {
  char text[32];
  // %.3g keeps three significant digits: 2.5 gives "2.5 s" and 0.125 gives "0.125 s".
  std::snprintf(text, sizeof text, "%.3g s", seconds);
  return text;
}

std::string value_text(double value) {
  char text[32];
  // Six significant digits, so 0.1234567 prints as "0.123457".
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// The same rule as the helper's exit status: a value above 128 means the helper was ended by
// signal status − 128, so 137 means signal 9.
std::string exit_text(int status) {
  if (status > 128) {
    const char* name = sigabbrev_np(status - 128);
    return name ? std::string("crashed with SIG") + name
                : "crashed with signal " + std::to_string(status - 128);
  }
  return "the helper exited with status " + std::to_string(status);
}

// --- how a group ends -------------------------------------------------------------

// The plug-in crashed or hung: the group fails with `detail` and its helper is gone.
struct Abort {
  std::string detail;
};

// What a group found, worst first when reported.
class Findings {
 public:
  void fail(std::string text) { failures_.push_back(std::move(text)); }
  void warn(std::string text) { warnings_.push_back(std::move(text)); }
  [[nodiscard]] bool failed() const { return !failures_.empty(); }

  // Any failure makes the group Fail and shows only the failures; warnings are shown only when
  // nothing failed; otherwise `passed` describes the work done.
  [[nodiscard]] GroupResult result(std::string group, std::string passed) const {
    if (!failures_.empty()) return {std::move(group), Verdict::Fail, join(failures_)};
    if (!warnings_.empty()) return {std::move(group), Verdict::Warn, join(warnings_)};
    return {std::move(group), Verdict::Pass, std::move(passed)};
  }

 private:
  // At most three items are shown, joined by "; ": five failures show the first three followed by
  // " (and 2 more)".
  static std::string join(const std::vector<std::string>& items) {
    constexpr std::size_t kShown = 3;
    std::string out;
    for (std::size_t i = 0; i < items.size() && i < kShown; ++i) out += (i ? "; " : "") + items[i];
    if (items.size() > kShown) out += " (and " + std::to_string(items.size() - kShown) + " more)";
    return out;
  }
  std::vector<std::string> failures_;
  std::vector<std::string> warnings_;
};

// --- the watchdog -----------------------------------------------------------------

// Kills the helper when one call into the plug-in takes longer than the limit, so a
// plug-in that hangs fails the group it hangs in instead of stopping the validator.
class Watchdog {
 public:
  // The thread is started in the body, after every member is initialized, because watch reads them
  // straight away.
  explicit Watchdog(std::chrono::milliseconds limit) : limit_(limit) {
    thread_ = std::thread([this] { watch(); });
  }
  // stopping_ is set under the lock and the thread is woken, so watch leaves its loop before the
  // join.
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_one();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  /// Watches `pid` from the next `arm` on.
  void follow(pid_t pid) {
    // A new pid clears fired_, so an earlier firing is not counted against this process.
    std::lock_guard lock(mutex_);
    pid_ = pid;
    fired_ = false;
  }
  // Each arm restarts the full limit from now; the notify wakes watch, so it waits for the new
  // deadline instead of sleeping unarmed.
  void arm() {
    {
      std::lock_guard lock(mutex_);
      deadline_ = Clock::now() + limit_;
      armed_ = true;
    }
    changed_.notify_one();
  }
  void disarm() {
    // No notify is needed: watch sees armed_ false the next time it wakes and goes back to
    // waiting.
    std::lock_guard lock(mutex_);
    armed_ = false;
  }
  [[nodiscard]] bool fired() {
    std::lock_guard lock(mutex_);
    return fired_;
  }
  [[nodiscard]] std::chrono::milliseconds limit() const { return limit_; }

 private:
  // Loops under the lock. Unarmed, it waits for a change; armed and past the deadline, it kills
  // the followed pid, records the firing and disarms; otherwise it sleeps until the deadline or a
  // change. With no pid followed nothing is killed, but fired_ is still set.
  void watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (!armed_) {
        changed_.wait(lock);
        continue;
      }
      if (Clock::now() >= deadline_) {
        // The check keeps 0 and -1 away from kill, where they would signal whole process groups.
        if (pid_ > 0) ::kill(pid_, SIGKILL);
        fired_ = true;
        armed_ = false;
        continue;
      }
      changed_.wait_until(lock, deadline_);
    }
  }

  const std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Clock::time_point deadline_;
  pid_t pid_ = -1;
  bool armed_ = false;
  bool fired_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// --- a private display for editors ------------------------------------------------

// Xvfb on a display number it picks itself (-displayfd), started on first use when
// there is no DISPLAY and stopped with the validator.
class PrivateDisplay {
 public:
  ~PrivateDisplay() {
    // Xvfb is asked to end with SIGTERM and polled for up to 200 × 10 ms = 2 s before SIGKILL and
    // a blocking wait.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  /// "DISPLAY=..." for a helper, or empty when there is no display to be had. Any thread.
  std::string environment_entry() {
    // The lock makes the first caller do the work while the others wait for its entry; tried_
    // means a failed start is never retried, so later callers get the same empty entry.
    std::lock_guard lock(mutex_);
    if (!tried_) {
      tried_ = true;
      // A set, non-empty DISPLAY is used as it is; Xvfb is started only when there is none.
      if (const char* display = std::getenv("DISPLAY"); display != nullptr && *display != '\0') {
        entry_ = std::string("DISPLAY=") + display;
      } else {
        start();
      }
    }
    return entry_;
  }

 private:
  void start() {
    int fds[2];
    // O_CLOEXEC keeps the read end out of Xvfb.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The write end keeps its number in the server (dup2 onto itself clears CLOEXEC).
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], fds[1]);
    const std::string fd_text = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb",         "-displayfd", fd_text, "-screen", "0",
                                     "1280x1024x24", "-nolisten",  "tcp",   "-noreset"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // posix_spawnp finds Xvfb on PATH; its standard input, output and error go to /dev/null.
    const int spawned = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // pid_ goes back to -1 so the destructor signals nothing.
    if (spawned != 0) {
      pid_ = -1;
      ::close(fds[0]);
      return;
    }
    // The server writes its display number once it accepts connections.
    std::string text;
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    // Reads until a newline arrives, the pipe closes or fails, or 15 s pass, polling in 100 ms
    // steps; a poll with nothing ready just tries again.
    while (text.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd ready{fds[0], POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      char buffer[32];
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    // Without a complete line entry_ stays empty and the editor group is skipped; a line such as
    // "99\n" gives "DISPLAY=:99".
    if (text.find('\n') != std::string::npos)
      entry_ = "DISPLAY=:" + text.substr(0, text.find('\n'));
  }

  std::mutex mutex_;
  bool tried_ = false;
  std::string entry_;
  pid_t pid_ = -1;
};

// --- one helper for one group -----------------------------------------------------

// What every group of one plug-in shares.
struct Subject {
  // These are references, so the plug-in info, helper path and display must outlive the Subject;
  // run_validate keeps them alive while the plug-in is validated.
  const std::string& helper;
  const PluginInfo& info;
  // Scales how much work each group does.
  unsigned level;
  // The limit on a single call into the plug-in, enforced by the watchdog.
  std::chrono::milliseconds timeout;
  // The run's seed, which validate_plugin mixes with the plug-in and group.
  std::uint64_t random_start;
  PrivateDisplay& display;
};

// A session whose every call into the plug-in runs under the watchdog. A call that
// crashes or hangs the helper throws Abort naming what it was doing.
class Helper {
 public:
  // Starting the session runs while the watchdog is armed, but before follow there is no pid to
  // kill, so a slow start only sets fired_, which follow then clears.
  Helper(const Subject& subject, std::vector<std::string> environment)
      : subject_(subject), watchdog_(subject.timeout) {
    app::SessionOptions options;
    options.helper = subject.helper;
    options.environment = std::move(environment);
    options.output_path = "/dev/null";
    // The watchdog ends a hung call first and names it; these only back it up.
    options.block_timeout = subject.timeout + std::chrono::seconds(5);
    options.request_timeout = options.block_timeout;
    // Loading gets at least the block timeout and keeps any longer default.
    options.load_timeout = std::max(options.load_timeout, options.block_timeout);
    watchdog_.arm();
    auto session = app::Session::start(std::move(options));
    watchdog_.disarm();
    if (!session) throw Abort{"the helper did not start: " + session.error().chain()};
    session_.emplace(std::move(*session));
    // From here on the watchdog can kill this helper.
    watchdog_.follow(session_->pid());
  }
  ~Helper() {
    // After an abort nothing is left to ask; otherwise the plug-ins are closed by
    // the helper's own shut-down, still bounded by the watchdog.
    if (session_ && session_->running()) {
      watchdog_.arm();
      session_->shutdown();
      watchdog_.disarm();
    }
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  /// Runs `f` (returning a Result) as a call into the plug-in described by `what`.
  /// A failure is returned as it is when the helper still runs.
  template <class F>
  auto call(const std::string& what, F&& f) {
    // The watchdog is armed for exactly the call into the plug-in; on failure check decides
    // whether the helper is gone, in which case it throws instead of returning.
    watchdog_.arm();
    auto result = f();
    watchdog_.disarm();
    if (!result) check(what, result.error());
    return result;
  }

  /// Opens the plug-in; an instance that cannot be opened ends the group.
  app::Instance open() {
    auto instance = call("opening the plug-in", [&] { return session_->open(subject_.info); });
    if (!instance) throw Abort{"opening failed: " + instance.error().chain()};
    return std::move(*instance);
  }

  /// Closes `instance`; a refusal is reported in `findings`.
  void close(app::Instance& instance, Findings& findings) {
    auto closed = call("closing the plug-in", [&] { return instance.close(); });
    if (!closed) findings.fail("closing failed: " + closed.error().chain());
  }

  /// Lets the plug-in idle once (main-thread work, editor events).
  void idle() {
    (void)call("idling", [&] { return session_->idle(); });
  }

  /// After `error`: throws Abort when the helper is gone, hung (and killed by the
  /// watchdog) or crashed.
  void check(const std::string& what, const Error& error) {
    // A fired watchdog is reported as a hang first, since its SIGKILL would otherwise look like a
    // crash with signal 9.
    if (watchdog_.fired()) {
      throw Abort{"hung: no answer within " +
                  seconds_text(static_cast<double>(watchdog_.limit().count()) / 1000.0) +
                  " while " + what};
    }
    // The helper's own refusals leave the link as it was; a broken link means the
    // helper is ending, which it may not have finished yet.
    const bool link_broken = error.kind() != ErrorKind::Other || !session_->running();
    auto status = exited();
    // Waits up to 500 × 2 ms = 1 s for an ending helper's status to appear, so a crash is named
    // instead of being handed back as an ordinary error.
    for (int i = 0; i < 500 && !status && link_broken; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      status = exited();
    }
    // With no status after the wait, control returns to call, which hands the error back to its
    // caller.
    if (status) throw Abort{exit_text(*status) + " while " + what};
  }

  [[nodiscard]] app::Session& session() { return *session_; }

 private:
  // The helper's exit status once it has ended (seen without reaping it): its code,
  // or 128 + the signal that ended it.
  [[nodiscard]] std::optional<int> exited() const {
    // waitid with WNOWAIT reads the status but leaves the child unreaped, so the session can still
    // collect it; an si_pid of 0 means the child has not ended yet.
    if (const auto status = session_->exit_status()) return status;
    siginfo_t info{};
    const auto pid = static_cast<id_t>(session_->pid());
    if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
      return std::nullopt;
    }
    // An ordinary exit gives its code, and an end by signal gives 128 + signal, which matches
    // exit_text.
    return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  }

  const Subject& subject_;
  Watchdog watchdog_;
  std::optional<app::Session> session_;
};

std::string rate_text(double rate) {
  return std::to_string(static_cast<int>(rate)) + " Hz";
}

// Effects that take MIDI get the notes signal too.
bool plays_notes(const PluginInfo& info) {
  return info.instrument || info.midi_input;
}

// The parameters a group works on: all of them up to a budget that grows with the
// level, else a random choice.
std::vector<const ParamInfo*> choose_params(const std::vector<ParamInfo>& params, unsigned level,
                                            Random& random) {
  // With no more parameters than the budget, every one is kept in its own order. Otherwise the
  // whole list is shuffled (each position swapped with a random one at or after it) and the first
  // budget entries are kept: at level 1, 40 of 100.
  std::vector<const ParamInfo*> chosen;
  for (const auto& param : params) chosen.push_back(&param);
  const std::size_t budget = 40u * level;
  for (std::size_t i = 0; i < chosen.size() && chosen.size() > budget; ++i) {
    std::swap(chosen[i], chosen[i + random.below(static_cast<std::uint32_t>(chosen.size() - i))]);
  }
  if (chosen.size() > budget) chosen.resize(budget);
  return chosen;
}

// How far a read-back value may stray from what was set.
double tolerance(const ParamInfo& param) {
  // A stepped parameter may be off by one step, so 4 steps allow 0.25 plus 1e-9 for rounding;
  // others get kValueTolerance.
  if (param.steps && *param.steps > 0) return 1.0 / *param.steps + 1e-9;
  return kValueTolerance;
}

// --- open ---------------------------------------------------------------------------

void check_descriptor(const PluginInfo& info, Findings& findings) {
  const auto& ref = info.plugin;
  if (ref.name.empty()) findings.fail("the plug-in has no name");
  if (ref.id.empty()) findings.fail("the plug-in has no id");
  if (ref.vendor.empty()) findings.warn("the plug-in names no vendor");
  if (info.version.empty()) findings.warn("the plug-in gives no version");
}

void check_params(const std::vector<ParamInfo>& params, Findings& findings) {
  std::map<std::uint32_t, int> seen;
  for (const auto& param : params) {
    const std::string label = "parameter " + std::to_string(param.id);
    // A repeated id is reported once, when its second parameter is seen.
    if (++seen[param.id] == 2)
      findings.fail("two parameters have the id " + std::to_string(param.id));
    if (param.name.empty()) findings.fail(label + " has no name");
    // The comparison is written so that a NaN default fails it as well.
    if (!(param.default_value >= 0.0 && param.default_value <= 1.0)) {
      findings.fail(label + " has its default " + value_text(param.default_value) +
                    " outside 0..1");
    }
    if (param.steps && *param.steps == 0) findings.fail(label + " has 0 steps");
  }
}

// Opens `level` rounds of 1 + level / 2 instances (level 4 gives 3, capped at 6), idles once,
// closes them all, and stops after any round with a failure. The first instance's parameters are
// checked in full; later instances only have their count compared.
GroupResult test_open(const Subject& subject, Random&) {
  Findings findings;
  check_descriptor(subject.info, findings);
  const unsigned rounds = subject.level;
  const unsigned at_once = std::min(1 + subject.level / 2, 6u);
  Helper helper(subject, {});
  std::size_t param_count = 0;
  std::optional<std::vector<ParamInfo>> first;
  for (unsigned round = 0; round < rounds; ++round) {
    std::vector<app::Instance> instances;
    for (unsigned i = 0; i < at_once; ++i) {
      instances.push_back(helper.open());
      const auto& params = instances.back().params();
      if (!first) {
        first = params;
        param_count = params.size();
        check_params(params, findings);
      } else if (params.size() != first->size()) {
        findings.warn("instances report different parameter lists (" +
                      std::to_string(first->size()) + " and " + std::to_string(params.size()) +
                      " parameters)");
      }
    }
    helper.idle();
    for (auto& instance : instances) helper.close(instance, findings);
    if (findings.failed()) break;
  }
  return findings.result("open", std::to_string(rounds) + " rounds of " + std::to_string(at_once) +
                                     " instances opened and closed; " +
                                     std::to_string(param_count) + " parameter" +
                                     (param_count == 1 ? "" : "s"));
}

// --- parameters -------------------------------------------------------------------

GroupResult test_parameters(const Subject& subject, Random& random) {
  // Each chosen parameter is set to 0, 1, its default and `level` random values, and each set must
  // read back within tolerance; the first problem ends that parameter's values and skips its
  // texts.
  Findings findings;
  Helper helper(subject, {});
  auto instance = helper.open();
  const auto params = choose_params(instance.params(), subject.level, random);
  std::size_t unparsed = 0;
  std::size_t texts = 0;
  for (const auto* param : params) {
    const std::string label = "\"" + param->name + "\" (" + std::to_string(param->id) + ")";
    std::vector<double> values = {0.0, 1.0, param->default_value};
    for (unsigned i = 0; i < subject.level; ++i) values.push_back(random.unit());
    bool bad_value = false;
    for (const double value : values) {
      auto set =
          helper.call("setting " + label, [&] { return instance.set_value(param->id, value); });
      if (!set) {
        findings.fail("setting " + label + " to " + value_text(value) +
                      " failed: " + set.error().chain());
        bad_value = true;
        break;
      }
      auto read = helper.call("reading " + label, [&] { return instance.value(param->id); });
      if (!read) {
        findings.fail("reading " + label + " failed: " + read.error().chain());
        bad_value = true;
        break;
      }
      if (!(std::fabs(*read - value) <= tolerance(*param))) {
        findings.fail(label + " set to " + value_text(value) + " reads back " + value_text(*read));
        bad_value = true;
        break;
      }
    }
    // Hidden parameters and ones that already failed are not asked for texts.
    if (bad_value || param->hidden) continue;
    // Texts: the default and one random value, each read back by the plug-in.
    for (const double value : {param->default_value, values.back()}) {
      // values.back() is the last random value, or the default when level is 0.
      auto text = helper.call("formatting " + label,
                              [&] { return instance.format_value(param->id, value); });
      if (!text || text->empty()) {
        findings.fail(label + " has no text for " + value_text(value));
        break;
      }
      ++texts;
      auto parsed = helper.call("parsing a text of " + label,
                                [&] { return instance.parse_value(param->id, *text); });
      // A parse that fails or gives no value is only counted, and ends as a warning rather than a
      // failure.
      if (!parsed || !*parsed) {
        ++unparsed;
        break;
      }
      const double back = **parsed;
      // Text round trips allow at least 0.01, so 0.503 shown as "0.5" and parsed to 0.5 passes
      // here.
      if (std::fabs(back - value) <= std::max(tolerance(*param), 0.01)) continue;
      // A rounded text may read back as a nearby value that gives the same text.
      auto again = helper.call("formatting " + label,
                               [&] { return instance.format_value(param->id, back); });
      // Otherwise the parsed value must format back to the same text: 0.503 shown as "50%" and
      // parsed to 0.49 passes only if 0.49 also formats as "50%".
      if (!again || *again != *text) {
        findings.fail(label + ": the text \"" + *text + "\" of " + value_text(value) +
                      " reads back as " + value_text(back));
        break;
      }
    }
  }
  if (unparsed > 0) {
    findings.warn(std::to_string(unparsed) + " parameter" + (unparsed == 1 ? "" : "s") +
                  " read back no value from their own text");
  }
  helper.close(instance, findings);
  return findings.result(
      "parameters", std::to_string(params.size()) + " parameter" + (params.size() == 1 ? "" : "s") +
                        " set and read back, " + std::to_string(texts) + " texts parsed back");
}

// --- state ------------------------------------------------------------------------

GroupResult test_state(const Subject& subject, Random& random) {
  // Sets the chosen automatable, non-bypass parameters to random values, saves, loads into a
  // second instance and compares every chosen parameter, then saves the copy again. Afterwards the
  // source is fed empty, truncated and random states and must still answer.
  Findings findings;
  Helper helper(subject, {});
  auto source = helper.open();
  const auto params = choose_params(source.params(), subject.level, random);
  for (const auto* param : params) {
    if (!param->automatable || param->bypass) continue;
    (void)helper.call("setting a parameter",
                      [&] { return source.set_value(param->id, random.unit()); });
  }
  auto saved = helper.call("saving the state", [&] { return source.save_state(); });
  if (!saved) {
    // Nothing to compare, but bad states may still be offered to it.
    findings.warn("saving the state failed: " + saved.error().chain());
    // With an empty saved state the load and the comparison are skipped, and only the empty and
    // random bad states are offered.
    saved = std::vector<std::uint8_t>{};
  }
  auto copy = helper.open();
  auto loaded = Result<void>();
  if (!saved->empty()) {
    loaded = helper.call("loading a saved state", [&] { return copy.load_state(*saved); });
    if (!loaded) findings.fail("loading its own state failed: " + loaded.error().chain());
  }
  if (loaded && !saved->empty()) {
    for (const auto* param : params) {
      const std::string label = "\"" + param->name + "\"";
      auto before = helper.call("reading a parameter", [&] { return source.value(param->id); });
      auto after = helper.call("reading a parameter", [&] { return copy.value(param->id); });
      // A read that fails on either side skips the parameter, and a difference within tolerance is
      // no finding.
      if (!before || !after || std::fabs(*before - *after) <= tolerance(*param)) continue;
      const std::string change = label + " was " + value_text(*before) + " when saved and is " +
                                 value_text(*after) + " after loading";
      // A plug-in that keeps a set value unrounded but saves its rounded form (an
      // enumeration, a stepped value it does not announce) shows the same text.
      auto text_before = helper.call("formatting a value",
                                     [&] { return source.format_value(param->id, *before); });
      auto text_after =
          helper.call("formatting a value", [&] { return source.format_value(param->id, *after); });
      // Equal, non-empty texts turn the difference into a warning.
      if (text_before && text_after && !text_before->empty() && *text_before == *text_after) {
        findings.warn(change + " (the same text, \"" + *text_after + "\")");
      } else {
        findings.fail(change);
      }
    }
    auto resaved = helper.call("saving a loaded state", [&] { return copy.save_state(); });
    if (!resaved) {
      findings.fail("saving a loaded state failed: " + resaved.error().chain());
    } else if (*resaved != *saved && !findings.failed()) {
      findings.warn("the same values save to different bytes (" + std::to_string(saved->size()) +
                    " and " + std::to_string(resaved->size()) + " bytes)");
    }
  }
  helper.close(copy, findings);

  // States the plug-in never wrote: it may refuse them, but must not crash.
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> bad;
  bad.push_back({"an empty state", {}});
  // The cut states need at least 2 bytes, so that the half is not empty.
  if (saved->size() > 1) {
    bad.push_back({"a state cut in half", {saved->begin(), saved->begin() + saved->size() / 2}});
    bad.push_back({"a state missing its last byte", {saved->begin(), saved->end() - 1}});
  }
  for (unsigned i = 0; i < subject.level; ++i) {
    // Even rounds give 1 to 64 bytes, odd rounds 1 to 8192.
    std::vector<std::uint8_t> garbage(1 + random.below(i % 2 == 0 ? 64 : 8192));
    for (auto& byte : garbage) byte = static_cast<std::uint8_t>(random.next());
    bad.push_back(
        {"a state of " + std::to_string(garbage.size()) + " random bytes", std::move(garbage)});
  }
  // Results are ignored, since a refusal is allowed; only a crash or hang, thrown by call as
  // Abort, ends the group.
  for (const auto& [what, bytes] : bad) {
    (void)helper.call("loading " + what, [&] { return source.load_state(bytes); });
  }
  // Still answering after all that.
  (void)helper.call("saving after bad states", [&] { return source.save_state(); });
  helper.close(source, findings);
  return findings.result(
      "state", "saved, loaded and saved again (" + std::to_string(saved->size()) + " bytes); " +
                   std::to_string(bad.size()) + " bad states refused or taken without a crash");
}

// --- process ----------------------------------------------------------------------

enum class Signal { Silence, Impulse, Noise, Notes };

const char* signal_name(Signal signal) {
  switch (signal) {
    case Signal::Silence:
      return "silence";
    case Signal::Impulse:
      return "an impulse";
    case Signal::Noise:
      return "noise";
    case Signal::Notes:
      return "notes";
  }
  return "";
}

// What the output of a run held.
struct OutputCheck {
  std::uint64_t samples = 0;
  std::uint64_t non_finite = 0;
  std::uint64_t denormals = 0;
  std::string first_non_finite;

  // Counts every sample of both channels; the first non-finite one is described with `where`, such
  // as "NaN in processing noise in 64-frame blocks at 48000 Hz (block 3)". Denormals are counted
  // only among finite samples.
  void scan(std::span<const float> channel, const std::string& where) {
    for (const float x : channel) {
      ++samples;
      if (!std::isfinite(x)) {
        if (non_finite++ == 0) first_non_finite = (std::isnan(x) ? "NaN" : "infinity") + where;
      } else if (std::fpclassify(x) == FP_SUBNORMAL) {
        ++denormals;
      }
    }
  }
};

// Runs the plug-in on blocks of `block` frames; see `run_case`.
class Processing {
 public:
  // The automatable, non-bypass ids are collected once; the buffers are sized for the largest
  // block so any block size can reuse them.
  Processing(Helper& helper, app::Instance& instance, double rate, const PluginInfo& info,
             Random& random)
      : helper_(helper), instance_(instance), rate_(rate), info_(info), random_(random) {
    for (const auto& param : instance.params()) {
      if (param.automatable && !param.bypass) automatable_.push_back(param.id);
    }
    left_.resize(kMaxBlock);
    right_.resize(kMaxBlock);
  }

  /// Processes `blocks` blocks of `block` frames of `signal` (with random automation
  /// when `automate`), scanning every output sample into `check`. With `keep`, the
  /// left output is appended there.
  void run(Signal signal, std::uint32_t block, std::uint32_t blocks, bool automate,
           OutputCheck& check, std::vector<float>* keep = nullptr) {
    const std::string what = std::string("processing ") + signal_name(signal) + " in " +
                             std::to_string(block) + "-frame blocks at " + rate_text(rate_);
    // Notes go on in block 0 and off three fifths of the way through: 30 blocks put the off at
    // block 18, and runs under 5 blocks put it at block 1.
    const std::uint32_t note_off_block = std::max<std::uint32_t>(1, blocks * 3 / 5);
    for (std::uint32_t b = 0; b < blocks; ++b) {
      // Buffers are cleared every block, because the impulse belongs only in block 0 and the other
      // signals need zeros to start from.
      std::fill_n(left_.begin(), block, 0.0f);
      std::fill_n(right_.begin(), block, 0.0f);
      if (signal == Signal::Impulse && b == 0) left_[0] = right_[0] = 1.0f;
      if (signal == Signal::Noise) {
        for (std::uint32_t i = 0; i < block; ++i) {
          left_[i] = static_cast<float>(random_.unit() - 0.5);
          right_[i] = static_cast<float>(random_.unit() - 0.5);
        }
      }
      events_.clear();
      if (signal == Signal::Notes && b == 0) {
        events_.push_back(app::note_on_record(0, 0, 60, 0.8));
        events_.push_back(app::note_on_record(0, 0, 64, 0.6));
      }
      if (signal == Signal::Notes && b == note_off_block) {
        events_.push_back(app::note_off_record(0, 0, 60, 0.0));
        events_.push_back(app::note_off_record(0, 0, 64, 0.0));
      }
      // On average half the blocks get 1 to 3 parameter changes.
      if (automate && !automatable_.empty() && random_.below(2) == 0) {
        std::uint32_t at = 0;
        for (std::uint32_t n = 1 + random_.below(3); n > 0; --n) {
          // Each offset is at least the one before and below block, so the changes stay in time
          // order inside the block: with 64 frames they might land at 10, 30 and 61.
          at += random_.below(block - at);  // in time order
          const auto id =
              automatable_[random_.below(static_cast<std::uint32_t>(automatable_.size()))];
          events_.push_back(app::param_record(at, id, random_.unit()));
        }
      }
      process(block, what, b, check, keep);
    }
  }

  /// One block of `frames` with the inputs and events as they are.
  void process(std::uint32_t frames, const std::string& what, std::uint32_t index,
               OutputCheck& check, std::vector<float>* keep) {
    // Instruments get no audio input; effects get both channels' first `frames` frames.
    const bool effect = !info_.instrument;
    auto out = helper_.call(what, [&] {
      return instance_.process(
          {.frames = frames,
           .left = effect ? std::span<const float>(left_.data(), frames) : std::span<const float>(),
           .right =
               effect ? std::span<const float>(right_.data(), frames) : std::span<const float>(),
           .events = events_});
    });
    // A refusal that leaves the helper running still ends the group.
    if (!out) throw Abort{what + " failed: " + out.error().chain()};
    const std::string where = " in " + what + " (block " + std::to_string(index) + ")";
    check.scan(out->left, where);
    check.scan(out->right, where);
    // Only the left channel is kept, for the note and latency checks.
    if (keep) keep->insert(keep->end(), out->left.begin(), out->left.end());
  }

  void reset() {
    auto done = helper_.call("resetting", [&] { return instance_.reset(); });
    if (!done) throw Abort{"resetting failed: " + done.error().chain()};
  }

  // Exposed so check_notes can drive single blocks with its own events.
  std::vector<float>& left() { return left_; }
  std::vector<app::EventRecord>& events() { return events_; }

 private:
  Helper& helper_;
  app::Instance& instance_;
  double rate_;
  const PluginInfo& info_;
  Random& random_;
  std::vector<std::uint32_t> automatable_;
  std::vector<float> left_;
  std::vector<float> right_;
  std::vector<app::EventRecord> events_;
};

// How many blocks of `block` frames one case runs: about 20 ms of audio per level,
// at least 8 blocks and at most 30 per level.
std::uint32_t blocks_for(std::uint32_t block, double rate, unsigned level) {
  // At 48000 Hz and level 2 that is 1920 frames: 30 blocks of 64 frames, within 8..60, or
  // ceil(0.47) = 1 block of 4096, raised to 8.
  const double frames = rate * 0.02 * level;
  const auto blocks = static_cast<std::uint32_t>(std::ceil(frames / block));
  return std::clamp<std::uint32_t>(blocks, 8, 30 * level);
}

// An instrument sounds within 100 ms of a note and falls silent within 2 s of the
// last note off.
void check_notes(Processing& processing, double rate, Findings& findings) {
  // Starts from a reset instance, so earlier runs leave no sound behind.
  processing.reset();
  OutputCheck ignored;
  const std::uint32_t block = 64;
  const auto blocks_in = [&](double seconds) {
    return static_cast<std::uint32_t>(std::ceil(seconds * rate / block));
  };
  std::vector<float> heard;
  std::fill(processing.left().begin(), processing.left().end(), 0.0f);
  auto& events = processing.events();
  const std::string what = "playing a note at " + rate_text(rate);
  // At 48000 Hz, 0.1 s is ceil(4800 / 64) = 75 blocks.
  for (std::uint32_t b = 0; b < blocks_in(0.1); ++b) {
    events.clear();
    if (b == 0) events.push_back(app::note_on_record(0, 0, 60, 0.8));
    processing.process(block, what, b, ignored, &heard);
  }
  const bool sounded =
      std::any_of(heard.begin(), heard.end(), [](float x) { return std::fabs(x) > kSilence; });
  if (!sounded) findings.warn("no sound within 100 ms of a note at " + rate_text(rate));
  events.clear();
  // The note off and the all-notes-off message go only into the first release block, since events
  // are cleared after each block.
  events.push_back(app::note_off_record(0, 0, 60, 0.0));
  events.push_back(app::midi_record(0, 0xB0, 123, 0));  // all notes off
  std::uint32_t quiet_blocks = 0;
  const std::uint32_t quiet_needed = blocks_in(0.1);
  const std::uint32_t limit = blocks_in(2.0);
  // Release ends after 0.1 s of consecutive quiet blocks or after 2 s (1500 blocks at 48000 Hz);
  // any sound sets the count back to zero.
  for (std::uint32_t b = 0; b < limit && quiet_blocks < quiet_needed; ++b) {
    std::vector<float> out;
    processing.process(block, "releasing a note at " + rate_text(rate), b, ignored, &out);
    events.clear();
    const bool quiet =
        std::all_of(out.begin(), out.end(), [](float x) { return !(std::fabs(x) > kSilence); });
    quiet_blocks = quiet ? quiet_blocks + 1 : 0;
  }
  // Only an instrument that sounded can be said to keep sounding.
  if (sounded && quiet_blocks < quiet_needed) {
    findings.warn("still sounding 2 s after all notes off at " + rate_text(rate));
  }
}

// An effect's impulse comes out after the latency it reports.
void check_latency(Processing& processing, app::Instance& instance, Helper& helper, double rate,
                   Findings& findings) {
  auto latency = helper.call("reading the latency", [&] { return instance.latency(); });
  if (!latency) {
    findings.fail("reading the latency failed: " + latency.error().chain());
    return;
  }
  processing.reset();
  const std::uint32_t block = 512;
  // Runs the reported latency plus 0.25 s: 1000 samples at 48000 Hz make 13000 frames, rounded up
  // to 26 blocks of 512.
  const auto frames = static_cast<std::uint32_t>(*latency + rate * 0.25);
  OutputCheck ignored;
  std::vector<float> response;
  processing.run(Signal::Impulse, block, (frames + block - 1) / block, false, ignored, &response);
  float peak = 0.0f;
  for (const float x : response) {
    if (std::isfinite(x)) peak = std::max(peak, std::fabs(x));
  }
  if (peak < kSilence) return;  // nothing comes through: nothing to compare
  // The onset is the first finite sample that reaches a tenth of the peak.
  const auto onset = static_cast<std::uint32_t>(
      std::find_if(response.begin(), response.end(),
                   [&](float x) { return std::isfinite(x) && std::fabs(x) >= 0.1f * peak; }) -
      response.begin());
  // Two samples either way are allowed: with 64 reported, onsets from 62 to 66 pass.
  if (onset + 2 < *latency || onset > *latency + 2) {
    findings.warn("reports " + std::to_string(*latency) +
                  " samples of latency, but an impulse comes out after " + std::to_string(onset) +
                  " at " + rate_text(rate));
  }
}

// Below level 3 only 48000 Hz and blocks of 64 and 4096 are used. Each rate gets a fresh instance
// prepared for the largest block, and a failed prepare skips that rate. Every size and signal then
// runs with a reset after each, noise and notes with automation, and all output goes into one
// OutputCheck.
GroupResult test_process(const Subject& subject, Random& random) {
  Findings findings;
  Helper helper(subject, {});
  OutputCheck check;
  const bool notes = plays_notes(subject.info);
  std::vector<Signal> signals = {Signal::Silence, Signal::Impulse, Signal::Noise};
  if (notes) signals.push_back(Signal::Notes);
  std::vector<double> rates(std::begin(kRates), std::end(kRates));
  std::vector<std::uint32_t> sizes(std::begin(kBlockSizes), std::end(kBlockSizes));
  if (subject.level < 3) {
    rates = {48000.0};
    sizes = {64, kMaxBlock};
  }
  std::uint64_t blocks = 0;
  for (const double rate : rates) {
    auto instance = helper.open();
    auto prepared = helper.call("preparing at " + rate_text(rate),
                                [&] { return instance.prepare(rate, kMaxBlock, kMaxEvents); });
    if (!prepared) {
      findings.fail("preparing at " + rate_text(rate) + " failed: " + prepared.error().chain());
      continue;
    }
    Processing processing(helper, instance, rate, subject.info, random);
    // First, at the default values: the automation below may change the latency.
    if (subject.info.instrument) check_notes(processing, rate, findings);
    if (!subject.info.instrument) check_latency(processing, instance, helper, rate, findings);
    for (const auto block : sizes) {
      for (const auto signal : signals) {
        const auto count = blocks_for(block, rate, subject.level);
        processing.run(signal, block, count, signal == Signal::Noise || signal == Signal::Notes,
                       check);
        blocks += count;
        processing.reset();
      }
    }
    helper.close(instance, findings);
  }
  // Non-finite output fails the group, while denormals only warn.
  if (check.non_finite > 0) {
    findings.fail(std::to_string(check.non_finite) + " of " + std::to_string(check.samples) +
                  " output samples were not finite; the first: " + check.first_non_finite);
  }
  if (check.denormals > 0) {
    findings.warn(std::to_string(check.denormals) + " of " + std::to_string(check.samples) +
                  " output samples were denormal");
  }
  return findings.result("process", std::to_string(blocks) + " blocks at " +
                                        std::to_string(rates.size()) + " rates and " +
                                        std::to_string(sizes.size()) +
                                        " block sizes, every sample finite");
}

// --- realtime ---------------------------------------------------------------------

// The check library beside the helper, or empty.
std::string check_library(const std::string& helper) {
  std::error_code ec;
  // Looked for in the helper's folder under the library's fixed name, and made absolute.
  auto path = fs::absolute(fs::path(helper).parent_path() / bridge::kAudioCheckLibrary, ec);
  return !ec && fs::exists(path, ec) ? path.string() : std::string();
}

// A zeroed report file in shared memory, mapped here and removed on destruction.
class ReportFile {
 public:
  // Creates the file exclusively with owner-only access and sizes it to one report, which
  // ftruncate fills with zeros. Any failure leaves report_ null, which test_realtime turns into a
  // skip. The descriptor is closed once mapped, since the mapping stays valid without it.
  ReportFile() {
    path_ = app::unique_shm_path("audio-check");
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (::ftruncate(fd, bridge::kAudioCheckReportSize) == 0) {
      void* mapping =
          ::mmap(nullptr, bridge::kAudioCheckReportSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (mapping != MAP_FAILED) report_ = static_cast<bridge::AudioCheckReport*>(mapping);
    }
    ::close(fd);
  }
  ~ReportFile() {
    if (report_) ::munmap(report_, bridge::kAudioCheckReportSize);
    ::unlink(path_.c_str());
  }
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const bridge::AudioCheckReport* report() const { return report_; }

 private:
  std::string path_;
  bridge::AudioCheckReport* report_ = nullptr;
};

std::vector<std::string> check_environment(const std::string& library, const std::string& report) {
  // The check library goes before any LD_PRELOAD already set, and the report file's path is passed
  // in the check variable.
  std::string preload = library;
  if (const char* other = std::getenv("LD_PRELOAD"); other != nullptr && *other != '\0') {
    preload += std::string(":") + other;
  }
  std::vector<std::string> environment = {"LD_PRELOAD=" + preload,
                                          std::string(bridge::kAudioCheckVariable) + "=" + report};
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's runtime wants to come first; the check library forwards to it.
  std::string options = "verify_asan_link_order=0";
  if (const char* other = std::getenv("ASAN_OPTIONS"); other != nullptr && *other != '\0') {
    options = std::string(other) + ":" + options;
  }
  environment.push_back("ASAN_OPTIONS=" + options);
#endif
  return environment;
}

// Skipped when processing already crashed or hung, when the library is missing, or when no report
// file can be made. Otherwise it runs noise, and notes for plug-ins that play them, with
// automation in 64- and 512-frame blocks at 48000 Hz, then reads what the library counted in the
// shared report.
GroupResult test_realtime(const Subject& subject, Random& random, bool processing_failed) {
  Findings findings;
  if (processing_failed) return {"realtime", Verdict::Skip, "processing crashed or hung"};
  const std::string library = check_library(subject.helper);
  if (library.empty()) {
    return {"realtime", Verdict::Skip,
            std::string("the check library ") + bridge::kAudioCheckLibrary +
                " is not beside the helper"};
  }
  ReportFile file;
  if (!file.report()) return {"realtime", Verdict::Skip, "no report file could be made"};
  {
    // The helper lives only inside this scope, so the report is read after it has shut down.
    Helper helper(subject, check_environment(library, file.path()));
    auto instance = helper.open();
    auto prepared = helper.call("preparing at 48000 Hz",
                                [&] { return instance.prepare(48000.0, kMaxBlock, kMaxEvents); });
    if (!prepared) {
      findings.fail("preparing at 48000 Hz failed: " + prepared.error().chain());
      return findings.result("realtime", "");
    }
    Processing processing(helper, instance, 48000.0, subject.info, random);
    OutputCheck ignored;
    // 4 + 2 × level blocks, so level 3 gives 10.
    const std::uint32_t blocks = 4 + 2 * subject.level;
    for (const std::uint32_t block : {64u, 512u}) {
      processing.run(Signal::Noise, block, blocks, true, ignored);
      if (plays_notes(subject.info)) processing.run(Signal::Notes, block, blocks, true, ignored);
      processing.reset();
    }
    helper.close(instance, findings);
  }
  const auto& report = *file.report();
  // A report without the library's marker, or with no calls counted, means the library never ran
  // in the helper, so there is nothing to judge.
  if (report.magic.load(std::memory_order_acquire) != bridge::kAudioCheckMagic ||
      report.calls.load() == 0) {
    return {"realtime", Verdict::Skip, "the helper did not load the check library"};
  }
  for (std::size_t k = 0; k < bridge::kAudioFindingCount; ++k) {
    const auto count = report.counts[k].load(std::memory_order_relaxed);
    if (count == 0) continue;
    const auto name = bridge::finding_name(static_cast<bridge::AudioFinding>(k));
    std::string text = std::to_string(count) + " " + std::string(name) + (count == 1 ? "" : "s");
    // The place is read only once it is flagged ready, and no further than its buffer, since it
    // need not end in a zero byte.
    if (report.place_ready[k].load(std::memory_order_acquire) != 0) {
      text += ", the first: " +
              std::string(report.place[k], strnlen(report.place[k], sizeof report.place[k]));
    }
    findings.fail(text);
  }
  return findings.result("realtime", "no allocation, lock, I/O or sleep in " +
                                         std::to_string(report.calls.load()) + " audio calls");
}

// --- editor -----------------------------------------------------------------------

GroupResult test_editor(const Subject& subject, Random&) {
  // Runs 1 + (level + 1) / 2 rounds, so level 1 gives 2 and level 4 gives 3; each opens the
  // editor, idles three times 20 ms apart, closes it and idles once more.
  Findings findings;
  const std::string display = subject.display.environment_entry();
  if (display.empty()) return {"editor", Verdict::Skip, "no display, and Xvfb could not start"};
  Helper helper(subject, {display});
  auto instance = helper.open();
  // An instance without an editor is closed before the skip is returned.
  if (!instance.has_editor()) {
    helper.close(instance, findings);
    return {"editor", Verdict::Skip, "the plug-in has no editor"};
  }
  const unsigned rounds = 1 + (subject.level + 1) / 2;
  unsigned opened = 0;
  for (unsigned round = 0; round < rounds; ++round) {
    auto open = helper.call("opening the editor", [&] { return instance.open_editor(); });
    if (!open) {
      findings.fail("opening the editor failed: " + open.error().chain());
      break;
    }
    ++opened;
    for (int i = 0; i < 3; ++i) {
      helper.idle();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto close = helper.call("closing the editor", [&] { return instance.close_editor(); });
    if (!close) {
      findings.fail("closing the editor failed: " + close.error().chain());
      break;
    }
    helper.idle();
  }
  helper.close(instance, findings);
  return findings.result("editor", "opened and closed " + std::to_string(opened) + " times");
}

// --- one plug-in ------------------------------------------------------------------

PluginReport validate_plugin(const Subject& subject) {
  // Runs the six groups in order, each with its own helper, turning an Abort into a failed group
  // and noting it for the crash summary. A crash in "process" sets the flag that the realtime
  // lambda reads by reference, so that group is skipped. The plug-in's verdict is the greatest of
  // its tests' verdicts, starting from Skip.
  PluginReport report;
  report.path = subject.info.plugin.path;
  report.format = std::string(format_name(subject.info.plugin.format));
  report.id = subject.info.plugin.id;
  report.name = subject.info.plugin.name;
  std::vector<std::string> crashes;
  bool processing_failed = false;

  using Test = std::function<GroupResult(Random&)>;
  const std::pair<const char*, Test> groups[] = {
      {"open", [&](Random& r) { return test_open(subject, r); }},
      {"parameters", [&](Random& r) { return test_parameters(subject, r); }},
      {"state", [&](Random& r) { return test_state(subject, r); }},
      {"process", [&](Random& r) { return test_process(subject, r); }},
      {"realtime", [&](Random& r) { return test_realtime(subject, r, processing_failed); }},
      {"editor", [&](Random& r) { return test_editor(subject, r); }},
  };
  for (const auto& [group, test] : groups) {
    // Each group draws its own numbers: one group's outcome never moves another's.
    Random random(mix(mix(subject.random_start, report.path + '\n' + report.id), group));
    GroupResult result;
    try {
      result = test(random);
    } catch (const Abort& abort) {
      result = {group, Verdict::Fail, abort.detail};
      crashes.push_back(std::string(group) + ": " + abort.detail);
      // Must be set before the realtime group runs, which it is, since the groups run in array
      // order.
      if (std::string_view(group) == "process") processing_failed = true;
    }
    report.tests.push_back(std::move(result));
  }
  if (crashes.empty()) {
    report.tests.push_back({"crash", Verdict::Pass, "no crash or hang"});
  } else {
    std::string detail;
    for (const auto& crash : crashes) detail += (detail.empty() ? "" : "; ") + crash;
    report.tests.push_back({"crash", Verdict::Fail, detail});
  }
  report.verdict = Verdict::Skip;
  for (const auto& test : report.tests) report.verdict = std::max(report.verdict, test.verdict);
  return report;
}

// A file whose scan failed, reported as one plug-in that fails to open.
PluginReport unscannable(const FileScan& scan) {
  PluginReport report;
  report.path = scan.path;
  const auto extension = lower_extension(scan.path);
  // The format is judged from the extension alone, and any other extension, ".so" among them,
  // counts as Vst2.
  report.format = extension == ".clap"        ? "Clap"
                  : extension == ".vst3"      ? "Vst3"
                  : extension == ".component" ? "AudioUnit"
                  : extension == ".lv2"       ? "Lv2"
                                              : "Vst2";
  report.name = fs::path(scan.path).stem().string();
  report.verdict = Verdict::Fail;
  report.tests.push_back({"open", Verdict::Fail, "the scan failed: " + scan.message});
  // A crash or timeout during the scan also adds a failed crash line, as a crash in a group would.
  if (scan.status == ScanStatus::Crashed || scan.status == ScanStatus::TimedOut) {
    report.tests.push_back({"crash", Verdict::Fail, "open: " + scan.message});
  }
  return report;
}

// --- output -----------------------------------------------------------------------

std::string upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

void print_report(const PluginReport& report) {
  std::string out = report.name + " (" + report.format +
                    (report.id.empty() ? "" : " " + report.id) + ") " + report.path + "\n";
  for (const auto& test : report.tests) {
    char line[64];
    // Pads the verdict to 4 columns and the group to 10, giving lines such as "  FAIL  parameters
    // ...".
    std::snprintf(line, sizeof line, "  %-4s  %-10s  ", upper(verdict_name(test.verdict)).c_str(),
                  test.group.c_str());
    out += line + test.detail + "\n";
  }
  out += "  verdict: " + upper(verdict_name(report.verdict)) + "\n";
  // The whole report is written at once; run_validate calls this while holding its lock, so
  // reports from different threads do not interleave.
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// Writes {"plugins": [...]}, with each plug-in's fields and tests in report order, then a newline.
void write_json(const std::vector<PluginReport>& reports, std::string& out) {
  json::Writer w(out);
  w.begin_object();
  w.key("plugins");
  w.begin_array();
  for (const auto& report : reports) {
    w.begin_object();
    w.key("path");
    w.string(report.path);
    w.key("format");
    w.string(report.format);
    w.key("id");
    w.string(report.id);
    w.key("name");
    w.string(report.name);
    w.key("verdict");
    w.string(verdict_name(report.verdict));
    w.key("tests");
    w.begin_array();
    for (const auto& test : report.tests) {
      w.begin_object();
      w.key("group");
      w.string(test.group);
      w.key("verdict");
      w.string(verdict_name(test.verdict));
      w.key("detail");
      w.string(test.detail);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  out += '\n';
}

}  // namespace

std::string_view verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::Skip:
      return "skip";
    case Verdict::Pass:
      return "pass";
    case Verdict::Warn:
      return "warn";
    case Verdict::Fail:
      return "fail";
  }
  return "";
}

int run_validate(const std::string& helper, const ValidateOptions& options) {
  // Every path given must exist (mock paths aside) before any work starts.
  for (const auto& path : options.paths) {
    std::error_code ec;
    if (!is_mock_path(path) && !fs::exists(path, ec))
      throw Failure{"no such file or folder: " + path};
  }
  const auto started = Clock::now();
  const auto files = plugin_files(options.paths.empty() ? default_roots() : options.paths);
  std::random_device device;
  // Without --seed, the seed is built from two draws, one in each half; it is printed at the end
  // so the run can be repeated.
  const std::uint64_t random_start =
      options.random_start.value_or(std::uint64_t{device()} << 32 | std::uint64_t{device()});
  // A timeout_s of 2.5 gives 2500 ms.
  const auto timeout = std::chrono::milliseconds(static_cast<long>(options.timeout_s * 1000));
  PrivateDisplay display;

  // Jobs take files in turn; a file's plug-ins are reported in its order, files in
  // the order given, whichever job finishes first.
  std::vector<std::vector<PluginReport>> results(files.size());
  // Each thread takes the next index from the atomic counter, so every file is handled once;
  // results[i] is filled under the mutex and read only after the threads have been joined.
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  Progress progress(!options.json);
  std::size_t done = 0;
  const auto work = [&] {
    for (;;) {
      const auto i = next.fetch_add(1);
      if (i >= files.size()) return;
      std::vector<PluginReport> reports;
      // Loading a large library may take a while on a busy machine: at least 5 s.
      const auto scan_limit = std::max(timeout, std::chrono::milliseconds(5'000));
      // A file that is not Found becomes a single failed report; otherwise each plug-in in it is
      // validated in the order the scan gave.
      auto scan = classify(files[i], app::scan(helper, files[i], scan_limit));
      if (scan.status != ScanStatus::Found) {
        reports.push_back(unscannable(scan));
      } else {
        for (const auto& info : scan.plugins) {
          const Subject subject{helper, info, options.level, timeout, random_start, display};
          reports.push_back(validate_plugin(subject));
        }
      }
      // The lock keeps one file's reports together on the terminal and the progress count
      // consistent.
      std::lock_guard lock(mutex);
      if (!options.json) {
        progress.finish();
        for (const auto& report : reports) print_report(report);
      }
      progress.show(++done, files.size(), fs::path(files[i]).filename().string());
      results[i] = std::move(reports);
    }
  };
  {
    std::vector<std::jthread> jobs;
    // This thread works too, so `count` threads run in all, between 1 and the number of files; the
    // jthreads are joined at the end of this scope, before results are read.
    const auto count =
        std::clamp<std::size_t>(options.jobs, 1, std::max<std::size_t>(files.size(), 1));
    for (std::size_t j = 1; j < count; ++j) jobs.emplace_back(work);
    work();
  }
  progress.finish();

  std::vector<PluginReport> all;
  for (auto& reports : results) {
    for (auto& report : reports) all.push_back(std::move(report));
  }
  std::size_t counts[4] = {};
  // counts is indexed by the verdict's value, one slot for each of the four verdicts.
  for (const auto& report : all) ++counts[static_cast<int>(report.verdict)];
  if (options.json) {
    std::string out;
    write_json(all, out);
    std::fwrite(out.data(), 1, out.size(), stdout);
  } else {
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf(
        "%zu plug-ins: %zu passed, %zu with warnings, %zu failed, %zu skipped in %.1f s "
        "(level %u, --seed %llu)\n",
        all.size(), counts[static_cast<int>(Verdict::Pass)],
        counts[static_cast<int>(Verdict::Warn)], counts[static_cast<int>(Verdict::Fail)],
        counts[static_cast<int>(Verdict::Skip)], seconds, options.level,
        static_cast<unsigned long long>(random_start));
  }
  // Exit status 1 when any plug-in failed; warnings and skips still give 0.
  return counts[static_cast<int>(Verdict::Fail)] > 0 ? 1 : 0;
}

}  // namespace orvane::tool
