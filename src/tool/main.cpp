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
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/descriptor.h"
#include "lib/descriptor_json.h"
#include "lib/json_writer.h"
#include "orvane/session.h"
#include "tool/scan.h"

namespace {

using namespace orvane;
namespace fs = std::filesystem;

// One clear line and a failing exit.
struct Failure {
  std::string message;
};

void print_error(const std::string& message) {
  std::fprintf(stderr, "orvane-bridge: %s\n", message.c_str());
}

std::string default_helper() {
  std::error_code ec;
  const auto self = fs::canonical("/proc/self/exe", ec);
  return ec ? "orvane-plugin-host" : (self.parent_path() / "orvane-plugin-host").string();
}

template <class T>
T must(Result<T> result, const std::string& what) {
  if (!result) throw Failure{what + ": " + result.error().chain()};
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// A progress bar on a terminal (standard error), nothing otherwise.
class Progress {
 public:
  explicit Progress(bool enabled) : enabled_(enabled && ::isatty(STDERR_FILENO)) {}
  void show(std::size_t done, std::size_t total, std::string_view label) {
    if (!enabled_ || total == 0) return;
    constexpr int kWidth = 30;
    const int filled = static_cast<int>(kWidth * done / total);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(kWidth, ' ');
    std::string name(label.substr(0, 40));
    std::fprintf(stderr, "\r[%s] %zu/%zu %-40s", bar.c_str(), done, total, name.c_str());
    std::fflush(stderr);
  }
  void finish() {
    if (enabled_) std::fprintf(stderr, "\r%*s\r", 80, "");
  }

 private:
  bool enabled_;
};

// --- scan ---

struct ScanOptions {
  std::vector<std::string> paths;
  bool only = false;
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  double timeout_s = 30.0;
  std::string cache;
  bool no_cache = false;
  bool json = false;
};

void write_scan_json(const std::vector<tool::FileScan>& scans, std::string& out) {
  json::Writer w(out);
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
  line.resize(10, ' ');
  line += scan.path;
  if (scan.status == tool::ScanStatus::Found) {
    line += ":";
    for (std::size_t i = 0; i < scan.plugins.size(); ++i) {
      line += (i ? ", " : " ") + scan.plugins[i].plugin.name;
    }
    if (scan.plugins.empty()) line += " no plug-ins";
  } else if (!scan.message.empty()) {
    line += ": " + scan.message;
  }
  if (scan.cached) line += " (cached)";
  std::printf("%s\n", line.c_str());
}

int run_scan(const ScanOptions& options, const std::string& helper) {
  std::vector<std::string> roots = options.only ? std::vector<std::string>{}
                                                : tool::default_roots();
  roots.insert(roots.end(), options.paths.begin(), options.paths.end());
  const auto files = tool::plugin_files(roots);

  std::optional<tool::ScanCache> cache;
  if (!options.no_cache) {
    const auto path = options.cache.empty() ? tool::default_cache_path() : options.cache;
    auto opened = tool::ScanCache::open(path);
    if (!opened) throw Failure{opened.error().chain()};
    cache.emplace(std::move(*opened));
  }

  std::vector<tool::FileScan> results(files.size());
  std::vector<std::optional<tool::FileStamp>> stamps(files.size());
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < files.size(); ++i) {
    stamps[i] = tool::stamp(files[i]);
    std::optional<tool::FileScan> hit;
    if (cache && stamps[i]) hit = cache->find(files[i], *stamps[i]);
    if (hit) {
      results[i] = std::move(*hit);
    } else {
      pending.push_back(i);
    }
  }

  Progress progress(true);
  const bool lines = !options.json;
  std::size_t done = files.size() - pending.size();
  for (std::size_t i = 0; i < files.size() && lines; ++i) {
    if (results[i].cached) print_scan_line(results[i]);
  }

  // Workers run one helper scan each; this thread reports and stores the results.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::size_t> finished;
  std::atomic<std::size_t> next{0};
  const auto timeout = std::chrono::milliseconds(static_cast<long>(options.timeout_s * 1000));
  std::vector<std::jthread> workers;
  const unsigned jobs = std::clamp<unsigned>(options.jobs, 1, std::max<std::size_t>(1, pending.size()));
  for (unsigned w = 0; w < jobs && !pending.empty(); ++w) {
    workers.emplace_back([&] {
      for (;;) {
        const auto k = next.fetch_add(1);
        if (k >= pending.size()) return;
        const auto i = pending[k];
        auto scan = tool::classify(files[i], app::scan(helper, files[i], timeout));
        std::lock_guard lock(mutex);
        results[i] = std::move(scan);
        finished.push_back(i);
        changed.notify_one();
      }
    });
  }
  std::string cache_warning;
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
        if (auto stored = cache->store(results[i], *stamps[i]); !stored && cache_warning.empty()) {
          cache_warning = stored.error().chain();
        }
      }
      if (lines) {
        progress.finish();
        print_scan_line(results[i]);
      }
      progress.show(done, files.size(), fs::path(files[i]).filename().string());
    }
  }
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
    std::printf("%zu files: %zu plug-ins found in %zu, %zu failed, %zu crashed, %zu timed out, "
                "%zu from cache\n",
                results.size(), plugins, counts[0], counts[1], counts[2], counts[3], cached);
  }
  return 0;
}

// --- opening one plug-in ---

struct PluginChoice {
  std::string path;
  std::string id;  // id or name; empty takes the first
};

PluginInfo find_plugin(const std::string& helper, const PluginChoice& choice) {
  if (!is_mock_path(choice.path) && !fs::exists(choice.path)) {
    throw Failure{"no such plug-in file: " + choice.path};
  }
  auto scan = tool::classify(choice.path, app::scan(helper, choice.path));
  if (scan.status != tool::ScanStatus::Found) {
    throw Failure{"cannot load " + choice.path + ": " + scan.message};
  }
  if (scan.plugins.empty()) throw Failure{choice.path + " holds no plug-in"};
  if (choice.id.empty()) return scan.plugins.front();
  for (const auto& info : scan.plugins) {
    if (info.plugin.id == choice.id || info.plugin.name == choice.id) return info;
  }
  throw Failure{choice.path + " holds no plug-in named " + choice.id};
}

struct Hosted {
  app::Session session;
  app::Instance instance;
};

Hosted host_plugin(const std::string& helper, const PluginInfo& info) {
  auto session = must(app::Session::start({.helper = helper}), "starting the helper");
  auto instance = must(session.open(info), "opening " + info.plugin.name);
  return Hosted{std::move(session), std::move(instance)};
}

// --- info ---

int run_info(const std::string& helper, const PluginChoice& choice, bool as_json) {
  const auto info = find_plugin(helper, choice);
  auto hosted = host_plugin(helper, info);
  auto& plugin = hosted.instance;
  const auto latency = must(plugin.latency(), "reading the latency");
  struct Row {
    const ParamInfo* param;
    double value;
    std::string text;
    std::string default_text;
  };
  std::vector<Row> rows;
  for (const auto& param : plugin.params()) {
    const double value = plugin.value(param.id).value_or(param.default_value);
    rows.push_back({&param, value, plugin.format_value(param.id, value).value_or(""),
                    plugin.format_value(param.id, param.default_value).value_or("")});
  }

  if (as_json) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("plugin");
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

// --- render ---

struct RenderOptions {
  PluginChoice plugin;
  std::string input;
  std::string output;
  std::vector<std::string> sets;
  std::string state;
  std::vector<std::string> notes;
  unsigned block = 512;
  double rate = 0;
  double length = 0;
  bool compensate = false;
};

struct Note {
  std::uint8_t key;
  double start;
  double duration;
  double velocity;
};

double parse_number(std::string_view text, const std::string& what) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) {
    throw Failure{"bad " + what + ": " + std::string(text)};
  }
  return value;
}

Note parse_note(const std::string& text) {
  // key:start:duration[:velocity], times in seconds, velocity 0..1.
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  for (;;) {
    const auto colon = rest.find(':');
    parts.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (parts.size() < 3 || parts.size() > 4) {
    throw Failure{"bad note (key:start:duration[:velocity]): " + text};
  }
  const double key = parse_number(parts[0], "note key");
  Note note{static_cast<std::uint8_t>(key), parse_number(parts[1], "note start"),
            parse_number(parts[2], "note duration"),
            parts.size() == 4 ? parse_number(parts[3], "note velocity") : 0.8};
  if (key < 0 || key > 127 || key != std::floor(key) || note.start < 0 || note.duration <= 0 ||
      note.velocity < 0 || note.velocity > 1) {
    throw Failure{"bad note (key:start:duration[:velocity]): " + text};
  }
  return note;
}

void apply_set(app::Instance& plugin, const std::string& assignment) {
  const auto eq = assignment.find('=');
  if (eq == std::string::npos || eq == 0) throw Failure{"bad --set (id=value): " + assignment};
  const std::string key = assignment.substr(0, eq);
  const std::string text = assignment.substr(eq + 1);
  const ParamInfo* found = nullptr;
  for (const auto& param : plugin.params()) {
    if (std::to_string(param.id) == key || param.name == key) {
      found = &param;
      break;
    }
  }
  if (!found) throw Failure{"unknown parameter id: " + key};
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) {
    // Not a number: let the plug-in read its own text ("-6 dB").
    auto parsed = must(plugin.parse_value(found->id, text), "reading " + text);
    if (!parsed) throw Failure{"parameter " + key + " cannot take the value " + text};
    value = *parsed;
  }
  if (!(value >= 0.0 && value <= 1.0)) {
    throw Failure{"parameter " + key + " takes values from 0 to 1, not " + text};
  }
  must(plugin.set_value(found->id, value), "setting parameter " + key);
}

// The output goes to a temporary file beside the target and is renamed over it only
// once complete, so a failure never leaves a partial file behind.
class OutputFile {
 public:
  OutputFile(const std::string& path, SF_INFO format) : path_(path) {
    temporary_ = path + ".part-" + std::to_string(::getpid());
    file_ = sf_open(temporary_.c_str(), SFM_WRITE, &format);
    if (!file_) {
      throw Failure{"cannot write " + path + ": " + sf_strerror(nullptr)};
    }
  }
  ~OutputFile() {
    if (file_) sf_close(file_);
    if (!committed_) ::unlink(temporary_.c_str());
  }
  void write(const float* frames, sf_count_t count) {
    if (sf_writef_float(file_, frames, count) != count) {
      throw Failure{"writing " + path_ + ": " + sf_strerror(file_)};
    }
  }
  void commit() {
    const int closed = sf_close(file_);
    file_ = nullptr;
    if (closed != 0) throw Failure{"writing " + path_ + ": " + sf_error_number(closed)};
    std::error_code ec;
    fs::rename(temporary_, path_, ec);
    if (ec) throw Failure{"writing " + path_ + ": " + ec.message()};
    committed_ = true;
  }

 private:
  std::string path_;
  std::string temporary_;
  SNDFILE* file_ = nullptr;
  bool committed_ = false;
};

int output_format(const std::string& path, const SF_INFO* input) {
  auto ext = fs::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  int major = 0;
  int subtype = SF_FORMAT_FLOAT;
  if (ext == ".wav") {
    major = SF_FORMAT_WAV;
  } else if (ext == ".aif" || ext == ".aiff") {
    major = SF_FORMAT_AIFF;
  } else if (ext == ".flac") {
    major = SF_FORMAT_FLAC;
    subtype = SF_FORMAT_PCM_24;
  } else if (ext == ".ogg") {
    major = SF_FORMAT_OGG;
    subtype = SF_FORMAT_VORBIS;
  } else if (ext == ".au") {
    major = SF_FORMAT_AU;
  } else if (ext == ".caf") {
    major = SF_FORMAT_CAF;
  } else {
    throw Failure{"unknown output format (use .wav, .aiff, .flac, .ogg, .au or .caf): " + path};
  }
  if (input && (input->format & SF_FORMAT_TYPEMASK) == major) {
    return input->format;
  }
  return major | subtype;
}

int run_render(const std::string& helper, const RenderOptions& options) {
  if (options.block == 0 || options.block > 65536) throw Failure{"bad block size"};
  // Everything about the input is checked before the plug-in starts.
  SF_INFO in_info{};
  SNDFILE* in = nullptr;
  struct Closer {
    SNDFILE*& file;
    ~Closer() {
      if (file) sf_close(file);
    }
  } closer{in};
  if (!options.input.empty()) {
    if (!fs::exists(options.input)) throw Failure{"no such input file: " + options.input};
    in = sf_open(options.input.c_str(), SFM_READ, &in_info);
    if (!in) throw Failure{"cannot read " + options.input + ": " + sf_strerror(nullptr)};
    if (in_info.channels < 1 || in_info.channels > 2) {
      throw Failure{options.input + " has " + std::to_string(in_info.channels) +
                    " channels; mono and stereo files are supported"};
    }
    if (options.rate > 0 && options.rate != in_info.samplerate) {
      throw Failure{"the input is at " + std::to_string(in_info.samplerate) +
                    " Hz; resampling to another rate is not supported"};
    }
  }
  std::vector<Note> notes;
  for (const auto& text : options.notes) notes.push_back(parse_note(text));
  std::vector<std::uint8_t> state;
  if (!options.state.empty()) {
    std::ifstream file(options.state, std::ios::binary);
    if (!file) throw Failure{"cannot read the state file " + options.state};
    state.assign(std::istreambuf_iterator<char>(file), {});
  }
  const double rate = in ? in_info.samplerate : (options.rate > 0 ? options.rate : 48000.0);
  std::int64_t frames = in ? in_info.frames : 0;
  for (const auto& note : notes) {
    frames = std::max(frames, static_cast<std::int64_t>((note.start + note.duration + 1.0) * rate));
  }
  if (options.length > 0) frames = static_cast<std::int64_t>(options.length * rate);
  if (frames <= 0) throw Failure{"nothing to render: give an input file, notes or --length"};
  const int channels = in ? in_info.channels : 2;
  const int format = output_format(options.output, in ? &in_info : nullptr);

  const auto info = find_plugin(helper, options.plugin);
  auto hosted = host_plugin(helper, info);
  auto& plugin = hosted.instance;
  if (!state.empty()) must(plugin.load_state(state), "loading " + options.state);
  for (const auto& assignment : options.sets) apply_set(plugin, assignment);
  must(plugin.prepare(rate, options.block), "preparing " + info.plugin.name);
  const std::int64_t latency =
      options.compensate ? must(plugin.latency(), "reading the latency") : 0;

  SF_INFO out_info{};
  out_info.samplerate = static_cast<int>(rate);
  out_info.channels = channels;
  out_info.format = format;
  if (!sf_format_check(&out_info)) throw Failure{"cannot write this format: " + options.output};
  OutputFile out(options.output, out_info);

  // Note events, in time order, as block-relative records.
  struct Timed {
    std::int64_t frame;
    bool on;
    std::uint8_t key;
    double velocity;
  };
  std::vector<Timed> timeline;
  for (const auto& note : notes) {
    timeline.push_back({static_cast<std::int64_t>(note.start * rate), true, note.key, note.velocity});
    timeline.push_back(
        {static_cast<std::int64_t>((note.start + note.duration) * rate), false, note.key, 0.0});
  }
  std::stable_sort(timeline.begin(), timeline.end(),
                   [](const Timed& a, const Timed& b) { return a.frame < b.frame; });

  Progress progress(true);
  const std::size_t block = options.block;
  std::vector<float> interleaved(block * static_cast<std::size_t>(channels));
  std::vector<float> left(block), right(block), result(block * static_cast<std::size_t>(channels));
  std::vector<app::EventRecord> events;
  std::size_t next_event = 0;
  std::int64_t skip = latency;  // output frames still to drop
  std::int64_t written = 0;
  const std::int64_t total_in = frames + latency;
  for (std::int64_t position = 0; written < frames; position += static_cast<std::int64_t>(block)) {
    const auto count = static_cast<std::uint32_t>(block);
    std::fill(interleaved.begin(), interleaved.end(), 0.0f);
    if (in && position < in_info.frames) {
      const auto got = sf_readf_float(in, interleaved.data(), count);
      if (got < 0) throw Failure{"reading " + options.input + ": " + sf_strerror(in)};
    }
    for (std::size_t i = 0; i < block; ++i) {
      left[i] = interleaved[i * static_cast<std::size_t>(channels)];
      right[i] = interleaved[i * static_cast<std::size_t>(channels) + (channels - 1)];
    }
    events.clear();
    while (next_event < timeline.size() &&
           timeline[next_event].frame < position + static_cast<std::int64_t>(block)) {
      const auto& e = timeline[next_event++];
      const auto time = static_cast<std::uint32_t>(std::max<std::int64_t>(0, e.frame - position));
      events.push_back(e.on ? app::note_on_record(time, 0, e.key, e.velocity)
                            : app::note_off_record(time, 0, e.key, 0.0));
    }
    auto processed = must(plugin.process({.frames = count, .left = left, .right = right,
                                          .events = events}),
                          "processing");
    std::size_t first = 0;
    if (skip > 0) {
      first = static_cast<std::size_t>(std::min<std::int64_t>(skip, block));
      skip -= static_cast<std::int64_t>(first);
    }
    const auto keep = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(block - first), frames - written));
    for (std::size_t i = 0; i < keep; ++i) {
      result[i * static_cast<std::size_t>(channels)] = processed.left[first + i];
      if (channels == 2) result[i * 2 + 1] = processed.right[first + i];
    }
    out.write(result.data(), static_cast<sf_count_t>(keep));
    written += static_cast<std::int64_t>(keep);
    progress.show(static_cast<std::size_t>(position + count),
                  static_cast<std::size_t>(std::max<std::int64_t>(total_in, 1)), info.plugin.name);
  }
  progress.finish();
  out.commit();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Scan plug-ins, show one, or run one over an audio file.", "orvane-bridge"};
  app.require_subcommand(1);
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
  render_cmd->add_option("--block", render.block, "Frames per block")->check(CLI::Range(1u, 65536u));
  render_cmd->add_option("--rate", render.rate, "Sample rate without an input file")
      ->check(CLI::PositiveNumber);
  render_cmd->add_option("--length", render.length, "Seconds to render")
      ->check(CLI::PositiveNumber);
  render_cmd->add_flag("--compensate", render.compensate,
                       "Remove the plug-in's latency from the output");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  try {
    if (*scan_cmd) return run_scan(scan, helper);
    if (*info_cmd) return run_info(helper, info_choice, info_json);
    if (*render_cmd) return run_render(helper, render);
  } catch (const Failure& failure) {
    print_error(failure.message);
    return 1;
  }
  return 2;
}
