/*
 * Turns the command line's plug-in choice into a running, configured instance. find_plugin checks
 * that the file exists, unless is_mock_path accepts the path. It then scans the file through the
 * helper and returns the first plug-in, or the one whose id or name matches. host_plugin starts a
 * session and opens that plug-in in it. read_state_file runs before any plug-in starts. configure
 * then loads that state before applying each --set assignment, so the assignments override
 * whatever the state set.
 */
#include "tool/plugin.h"

#include <charconv>
#include <filesystem>

#include "tool/common.h"
#include "tool/scan.h"

namespace orvane::tool {
namespace {

// The key matches a parameter's numeric id as decimal text or its name, and the first match wins.
// A value that is a complete number is used as it is; any other text goes to the plug-in's own
// parser. Either way the result must lie in 0..1. For example, "3=0.5" sets parameter 3 to 0.5,
// while "Gain=-6 dB" is read by the plug-in.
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
  // from_chars must consume the whole text, so "0.5x" is handed to the plug-in rather than being
  // read as 0.5.
  if (ec != std::errc{} || end != text.data() + text.size()) {
    // Not a number: let the plug-in read its own text ("-6 dB").
    auto parsed = must(plugin.parse_value(found->id, text), "reading " + text);
    if (!parsed) throw Failure{"parameter " + key + " cannot take the value " + text};
    value = *parsed;
  }
  // The negated range test also rejects a NaN.
  if (!(value >= 0.0 && value <= 1.0)) {
    throw Failure{"parameter " + key + " takes values from 0 to 1, not " + text};
  }
  must(plugin.set_value(found->id, value), "setting parameter " + key);
}

}  // namespace

PluginInfo find_plugin(const std::string& helper, const PluginChoice& choice) {
  if (!is_mock_path(choice.path) && !std::filesystem::exists(choice.path)) {
    throw Failure{"no such plug-in file: " + choice.path};
  }
  auto scan = classify(choice.path, app::scan(helper, choice.path));
  if (scan.status != ScanStatus::Found) {
    throw Failure{"cannot load " + choice.path + ": " + scan.message};
  }
  if (scan.plugins.empty()) throw Failure{choice.path + " holds no plug-in"};
  // An empty id takes the file's first plug-in, even when the file holds several.
  if (choice.id.empty()) return scan.plugins.front();
  for (const auto& info : scan.plugins) {
    if (info.plugin.id == choice.id || info.plugin.name == choice.id) return info;
  }
  throw Failure{choice.path + " holds no plug-in named " + choice.id};
}

Hosted host_plugin(const std::string& helper, const PluginInfo& info) {
  auto session = must(app::Session::start({.helper = helper}), "starting the helper");
  auto instance = must(session.open(info), "opening " + info.plugin.name);
  return Hosted{std::move(session), std::move(instance)};
}

std::vector<std::uint8_t> read_state_file(const std::string& path) {
  if (path.empty()) return {};
  auto bytes = read_regular_file(path, kMaxStateFileSize, "a state file");
  if (!bytes) throw Failure{bytes.error().chain()};
  if (bytes->empty()) throw Failure{"the state file " + path + " is empty"};
  return std::move(*bytes);
}

void configure(app::Instance& plugin, const std::vector<std::uint8_t>& state,
               const std::vector<std::string>& assignments) {
  // The state is loaded before the assignments, so a --set value wins over the same parameter in
  // the state file.
  if (!state.empty()) must(plugin.load_state(state), "loading the state file");
  for (const auto& assignment : assignments) apply_set(plugin, assignment);
}

}  // namespace orvane::tool
