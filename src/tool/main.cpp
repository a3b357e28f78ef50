// orvane-bridge: scan plug-in folders, show what a plug-in offers, and run one over an
// audio file, each plug-in hosted by the helper so a misbehaving one fails alone.

#include <sndfile.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wire/descriptor.h"
#include "wire/descriptor_json.h"
#include "wire/json_writer.h"
#include "orvane/session.h"
#include "tool/common.h"
#include "tool/plot.h"
#include "tool/plugin.h"
#include "tool/render.h"
#include "tool/scan.h"
#include "tool/validate.h"

namespace {

using namespace orvane;
using namespace orvane::tool;
namespace fs = std::filesystem;

// Looks for the helper beside the running executable. If /proc/self/exe cannot be resolved, the
// bare name is used.
std::string default_helper() {
  std::error_code ec;
  const auto self = fs::canonical("/proc/self/exe", ec);
  return ec ? "orvane-plugin-host" : (self.parent_path() / "orvane-plugin-host").string();
}

// --- scan ---

struct ScanOptions {
  // Extra roots, appended after the default roots unless only is set.
  std::vector<std::string> paths;
  bool only = false;
  // hardware_concurrency may return 0, so max keeps at least one job.
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  double timeout_s = 30.0;
  // An empty value means default_cache_path.
  std::string cache;
  bool no_cache = false;
  bool json = false;
};

void write_scan_json(const std::vector<tool::FileScan>& scans, std::string& out) {
  json::Writer w(out);
  // Counts are indexed by the numeric value of ScanStatus, so the four statuses must number 0 to
  // 3.
  std::size_t counts[4] = {};
  std::size_t plugins = 0;
  std::size_t cached = 0;
  w.begin_object();
  w.key("files");
  w.begin_array();
  for (const auto& scan : scans) {
    ++counts[static_cast<int>(scan.status)];
    plugins += scan.plugins.size();
    cached += scan.cached ? 1 : 0;
    w.begin_object();
    w.key("path");
    w.string(scan.path);
    w.key("status");
    w.string(tool::status_name(scan.status));
    w.key("cached");
    w.boolean(scan.cached);
    if (!scan.message.empty()) {
      w.key("message");
      w.string(scan.message);
    }
    w.key("plugins");
    w.begin_array();
    for (const auto& info : scan.plugins) {
      // Plug-in info that write_json cannot write becomes null, so the array still has one entry
      // per plug-in.
      if (!write_json(w, info)) w.null();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.key("summary");
  w.begin_object();
  w.key("files");
  w.u64(scans.size());
  w.key("plugins");
  w.u64(plugins);
  for (auto status : {tool::ScanStatus::Found, tool::ScanStatus::Failed,
                      tool::ScanStatus::Crashed, tool::ScanStatus::TimedOut}) {
    w.key(tool::status_name(status));
    w.u64(counts[static_cast<int>(status)]);
  }
  w.key("cached");
  w.u64(cached);
  w.end_object();
  w.end_object();
  out += '\n';
}

void print_scan_line(const tool::FileScan& scan) {
  std::string line = std::string(tool::status_name(scan.status));
  // The status name is padded to 10 columns so that the paths line up.
  line.resize(10, ' ');
  line += scan.path;
  if (scan.status == tool::ScanStatus::Found) {
    line += ":";
    for (std::size_t i = 0; i < scan.plugins.size(); ++i) {
      line += (i ? ", " : " ") + scan.plugins[i].plugin.name;
    }
    // A file scanned as found with no plug-ins still gets a line, so it is not mistaken for a
    // failure.
    if (scan.plugins.empty()) line += " no plug-ins";
  } else if (!scan.message.empty()) {
    line += ": " + scan.message;
  }
  if (scan.cached) line += " (cached)";
  std::printf("%s\n", line.c_str());
}

int run_scan(const ScanOptions& options, const std::string& helper) {
  // --only drops the default roots, leaving just the given paths.
  std::vector<std::string> roots = options.only ? std::vector<std::string>{}
                                                : tool::default_roots();
  roots.insert(roots.end(), options.paths.begin(), options.paths.end());
  const auto files = tool::plugin_files(roots);
  // The helper's version is read first: a helper that cannot run ends the command, and the version
  // is passed to ScanCache::open.
  const auto version = must(tool::helper_version(helper), "cannot run the helper " + helper);

  // A cache that cannot be used costs time, not results: the scan goes on without it.
  std::optional<tool::ScanCache> cache;
  if (!options.no_cache) {
    const auto path = options.cache.empty() ? tool::default_cache_path() : options.cache;
    // An empty default path becomes a failed Result, so it takes the same warn-and-continue route
    // as a cache that fails to open.
    auto opened =
        path.empty()
            ? Result<tool::ScanCache>(fail("neither XDG_CACHE_HOME nor HOME names a folder for it"))
            : tool::ScanCache::open(path, version);
    if (opened) {
      cache.emplace(std::move(*opened));
    } else {
      print_error("scanning without the scan cache: " + opened.error().chain());
    }
  }

  std::vector<tool::FileScan> results(files.size());
  std::vector<std::optional<tool::FileStamp>> stamps(files.size());
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // A file with no stamp is neither looked up nor stored, so it is scanned on every run.
    stamps[i] = tool::stamp(files[i]);
    std::optional<tool::FileScan> hit;
    if (cache && stamps[i]) hit = cache->find(files[i], *stamps[i]);
    if (hit) {
      results[i] = std::move(*hit);
    } else {
      pending.push_back(i);
    }
  }

  // Seconds become whole milliseconds, truncated: 2.5 gives 2500 ms.
  const auto timeout = std::chrono::milliseconds(static_cast<long>(options.timeout_s * 1000));
  // A helper that cannot scan would fail every file; say so once instead.
  if (!pending.empty()) {
    // The mock path is scanned only when something is pending, so a run served entirely from the
    // cache never starts a scan.
    must(app::scan(helper, std::string(kMockPath), timeout),
         "the helper " + helper + " does not work");
  }

  // Requested here, but still off when standard error is not a terminal.
  Progress progress(true);
  const bool lines = !options.json;
  // Cached files count as done before any worker starts.
  std::size_t done = files.size() - pending.size();
  // Cached results print first, in file order. Fresh ones follow in the order they finish.
  for (std::size_t i = 0; i < files.size() && lines; ++i) {
    if (results[i].cached) print_scan_line(results[i]);
  }

  // Workers run one helper scan each; this thread reports and stores the results.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::size_t> finished;
  std::atomic<std::size_t> next{0};
  std::vector<std::jthread> workers;
  // Never more workers than pending files: 8 jobs and 3 pending files give 3 workers.
  const unsigned jobs = std::clamp<unsigned>(options.jobs, 1, std::max<std::size_t>(1, pending.size()));
  for (unsigned w = 0; w < jobs && !pending.empty(); ++w) {
    // Workers capture by reference. fetch_add hands each pending index to exactly one worker, and
    // a worker returns once next passes the end.
    workers.emplace_back([&] {
      for (;;) {
        const auto k = next.fetch_add(1);
        if (k >= pending.size()) return;
        const auto i = pending[k];
        auto scan = tool::classify(files[i], app::scan(helper, files[i], timeout));
        // results[i] is written under the mutex. The main thread reads it only after taking i from
        // finished under the same mutex.
        std::lock_guard lock(mutex);
        results[i] = std::move(scan);
        finished.push_back(i);
        changed.notify_one();
      }
    });
  }
  std::string cache_warning;
  // The loop runs until every pending file is reported. Swapping out the whole batch keeps the
  // lock short while results are printed and stored.
  for (std::size_t reported = 0; reported < pending.size();) {
    std::vector<std::size_t> batch;
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return !finished.empty(); });
      batch.swap(finished);
    }
    for (const auto i : batch) {
      ++reported;
      ++done;
      if (cache && stamps[i]) {
        // Only the first store failure is kept, so it is printed once after the scan.
        if (auto stored = cache->store(results[i], *stamps[i]); !stored && cache_warning.empty()) {
          cache_warning = stored.error().chain();
        }
      }
      if (lines) {
        // The bar is cleared before a result line is printed, then redrawn below it.
        progress.finish();
        print_scan_line(results[i]);
      }
      progress.show(done, files.size(), fs::path(files[i]).filename().string());
    }
  }
  // Destroying the jthreads joins them. Every worker has returned or is about to, since all
  // indices were claimed.
  workers.clear();
  progress.finish();
  if (!cache_warning.empty()) print_error("the scan cache was not updated: " + cache_warning);

  if (options.json) {
    std::string out;
    write_scan_json(results, out);
    std::fwrite(out.data(), 1, out.size(), stdout);
  } else {
    std::size_t counts[4] = {};
    std::size_t plugins = 0;
    std::size_t cached = 0;
    for (const auto& scan : results) {
      ++counts[static_cast<int>(scan.status)];
      plugins += scan.plugins.size();
      cached += scan.cached ? 1 : 0;
    }
    // counts[0..3] print as found, failed, crashed and timed out, matching the order the JSON
    // summary lists those statuses.
    std::printf("%zu files: %zu plug-ins found in %zu, %zu failed, %zu crashed, %zu timed out, "
                "%zu from cache\n",
                results.size(), plugins, counts[0], counts[1], counts[2], counts[3], cached);
  }
  // Exits 0 even when files failed or crashed. Those outcomes are reported, not treated as errors
  // of the command.
  return 0;
}

// --- info ---

int run_info(const std::string& helper, const PluginChoice& choice, bool as_json) {
  const auto info = find_plugin(helper, choice);
  // hosted holds the running instance that plugin refers to, so it must outlive every use of
  // plugin below.
  auto hosted = host_plugin(helper, info);
  auto& plugin = hosted.instance;
  const auto latency = must(plugin.latency(), "reading the latency");
  struct Row {
    // Points into plugin.params(), so rows are used only while plugin lives.
    const ParamInfo* param;
    double value;
    std::string text;
    std::string default_text;
  };
  std::vector<Row> rows;
  for (const auto& param : plugin.params()) {
    // The default value stands in when the current value cannot be read. A value that cannot be
    // formatted gets empty text.
    const double value = plugin.value(param.id).value_or(param.default_value);
    rows.push_back({&param, value, plugin.format_value(param.id, value).value_or(""),
                    plugin.format_value(param.id, param.default_value).value_or("")});
  }

  if (as_json) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("plugin");
    // Plug-in info that cannot be written becomes null, keeping the object's keys in place.
    if (!write_json(w, info)) w.null();
    w.key("latency");
    w.u64(latency);
    w.key("editor");
    w.boolean(plugin.has_editor());
    w.key("params");
    w.begin_array();
    for (const auto& row : rows) {
      w.begin_object();
      w.key("param");
      write_json(w, *row.param);
      w.key("value");
      w.f64(row.value);
      w.key("text");
      w.string(row.text);
      w.key("default_text");
      w.string(row.default_text);
      w.end_object();
    }
    w.end_array();
    w.end_object();
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  const auto& ref = info.plugin;
  std::printf("name:       %s\n", ref.name.c_str());
  std::printf("vendor:     %s\n", ref.vendor.c_str());
  std::printf("id:         %s\n", ref.id.c_str());
  std::printf("format:     %s\n", std::string(format_name(ref.format)).c_str());
  std::printf("path:       %s\n", ref.path.c_str());
  std::printf("version:    %s\n", info.version.c_str());
  std::printf("category:   %s\n", info.category.c_str());
  std::printf("instrument: %s\n", info.instrument ? "yes" : "no");
  std::printf("midi input: %s\n", info.midi_input ? "yes" : "no");
  std::printf("latency:    %u samples\n", latency);
  std::printf("editor:     %s\n", plugin.has_editor() ? "yes" : "no");
  std::printf("parameters: %zu\n", rows.size());
  for (const auto& row : rows) {
    const auto& p = *row.param;
    std::string flags;
    if (p.steps) flags += " steps=" + std::to_string(*p.steps);
    if (p.automatable) flags += " automatable";
    if (p.hidden) flags += " hidden";
    if (p.bypass) flags += " bypass";
    std::printf("  %6u  %-24s %-16s (value %.6g, default %s)%s\n", p.id, p.name.c_str(),
                row.text.c_str(), row.value, row.default_text.c_str(), flags.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Installed before any subcommand can create a TempOutput.
  remove_temporaries_on_signals();
  CLI::App app{"Scan plug-ins, show one, or run one over an audio file.", "orvane-bridge"};
  // Exactly one subcommand must be given, so at most one branch below runs.
  app.require_subcommand(1);
  // Set before parsing, so a --helper option overrides it.
  std::string helper = default_helper();
  app.add_option("--helper", helper, "The helper executable (orvane-plugin-host)");

  ScanOptions scan;
  auto* scan_cmd = app.add_subcommand("scan", "Scan plug-in folders and files");
  scan_cmd->add_option("paths", scan.paths, "More folders or files to scan");
  scan_cmd->add_flag("--only", scan.only,
                     "Scan only the given paths, not the usual folders and variables");
  scan_cmd->add_option("-j,--jobs", scan.jobs, "Scans run at once (default: the core count)")
      ->check(CLI::Range(1u, 256u));
  scan_cmd->add_option("--timeout", scan.timeout_s, "Seconds one file may take")
      ->check(CLI::PositiveNumber);
  scan_cmd->add_option("--cache", scan.cache, "The cache file");
  scan_cmd->add_flag("--no-cache", scan.no_cache, "Neither read nor write the cache");
  scan_cmd->add_flag("--json", scan.json, "Print the results as JSON");

  PluginChoice info_choice;
  bool info_json = false;
  auto* info_cmd = app.add_subcommand("info", "Open a plug-in and describe it");
  info_cmd->add_option("plugin", info_choice.path, "The plug-in file (orvane-mock: the mocks)")
      ->required();
  info_cmd->add_option("--id", info_choice.id, "Which plug-in of the file (id or name)");
  info_cmd->add_flag("--json", info_json, "Print the description as JSON");

  RenderOptions render;
  auto* render_cmd = app.add_subcommand("render", "Run a plug-in over an audio file");
  render_cmd->add_option("plugin", render.plugin.path, "The plug-in file")->required();
  render_cmd->add_option("output", render.output, "The audio file to write")->required();
  render_cmd->add_option("-i,--input", render.input, "The audio file to process");
  render_cmd->add_option("--id", render.plugin.id, "Which plug-in of the file (id or name)");
  render_cmd->add_option("--set", render.sets, "Set a parameter: id=value (0..1, or its text)");
  render_cmd->add_option("--state", render.state, "A state file to load first");
  render_cmd->add_option("--note", render.notes,
                         "Play a note: key:start:duration[:velocity] (seconds, 0..1)");
  render_cmd->add_option("--midi", render.midi,
                         "Play a Standard MIDI File (format 0 or 1) on the plug-in");
  render_cmd->add_option("--block", render.block, "Frames per block")->check(CLI::Range(1u, 65536u));
  render_cmd->add_option("--rate", render.rate, "Sample rate without an input file")
      ->check(CLI::PositiveNumber);
  render_cmd->add_option("--length", render.length, "Seconds to render")
      ->check(CLI::PositiveNumber);
  render_cmd->add_flag("--compensate", render.compensate,
                       "Remove the plug-in's latency from the output");

  PlotOptions plot;
  bool plot_raw = false;
  auto* plot_cmd = app.add_subcommand(
      "plot", "Draw an effect's frequency response or an instrument's waveform");
  plot_cmd->add_option("plugin", plot.plugin.path, "The plug-in file")->required();
  plot_cmd->add_option("outputs", plot.outputs, "Files to write: .svg, .png or .csv")->required();
  plot_cmd->add_option("--id", plot.plugin.id, "Which plug-in of the file (id or name)");
  plot_cmd->add_option("--set", plot.sets, "Set a parameter: id=value (0..1, or its text)");
  plot_cmd->add_option("--state", plot.state, "A state file to load first");
  plot_cmd->add_option("--note", plot.notes,
                       "An instrument's note: key:start:duration[:velocity] (default 60:0:0.5)");
  plot_cmd->add_option("--midi", plot.midi, "An instrument plays a Standard MIDI File");
  plot_cmd->add_option("--signal", plot.excitation, "What an effect is fed: impulse or sweep")
      ->transform(CLI::CheckedTransformer(
          std::map<std::string, Excitation>{{"impulse", Excitation::Impulse},
                                            {"sweep", Excitation::Sweep}},
          CLI::ignore_case));
  plot_cmd->add_option("--rate", plot.rate, "Sample rate (default 48000)")
      ->check(CLI::Range(1000.0, 768000.0));
  plot_cmd->add_option("--length", plot.length, "Seconds recorded (default 1)")
      ->check(CLI::Range(0.001, 60.0));
  plot_cmd->add_option("--block", plot.block, "Frames per block")->check(CLI::Range(1u, 65536u));
  plot_cmd->add_option("--width", plot.width, "Picture width in pixels (default 1200)")
      ->check(CLI::Range(400.0, 8000.0));
  plot_cmd->add_flag("--no-compensate", plot_raw,
                     "Keep the plug-in's latency in the response (a delay shows as phase)");

  ValidateOptions validate;
  std::uint64_t validate_start = 0;
  auto* validate_cmd = app.add_subcommand("validate", "Test plug-ins, each in helpers of its own");
  validate_cmd->add_option("paths", validate.paths,
                           "Plug-in files, bundles or folders (default: every plug-in folder)");
  validate_cmd
      ->add_option("--level", validate.level, "How many tests and how long (1..10, default 5)")
      ->check(CLI::Range(1u, 10u));
  validate_cmd->add_flag("--json", validate.json, "Print the results as JSON");
  validate_cmd->add_option("-j,--jobs", validate.jobs, "Plug-ins validated at once (default 1)")
      ->check(CLI::Range(1u, 256u));
  // The option is kept so that the code can tell a given --seed, zero included, from none.
  auto* start_option = validate_cmd->add_option("--seed", validate_start,
                                               "Repeat a run: the number its summary printed");
  validate_cmd->add_option("--timeout", validate.timeout_s,
                           "Seconds one call into a plug-in may take (default 10)")
      ->check(CLI::PositiveNumber);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints help or the error and gives CLI11's status, 0 for --help. Under validate,
    // any nonzero status becomes 2.
    const int status = app.exit(e);
    return status != 0 && validate_cmd->parsed() ? 2 : status;
  }
  try {
    if (*scan_cmd) return run_scan(scan, helper);
    if (*info_cmd) return run_info(helper, info_choice, info_json);
    if (*render_cmd) return run_render(helper, render);
    if (*validate_cmd) {
      // random_start is set only when --seed was given.
      if (*start_option) validate.random_start = validate_start;
      try {
        return run_validate(helper, validate);
      } catch (const Failure& usage) {
        print_error(usage.message);
        return 2;
      }
    }
    if (*plot_cmd) {
      // The option is a negative flag, so compensation stays on unless --no-compensate is given.
      plot.compensate = !plot_raw;
      return run_plot(helper, plot);
    }
  } catch (const Failure& failure) {
    // Any other command's Failure prints one line and exits 1.
    print_error(failure.message);
    return 1;
  }
  // Reached only if no subcommand branch ran.
  return 2;
}
