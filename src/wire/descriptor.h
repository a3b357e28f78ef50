#pragma once
// Plug-in descriptors: what a scan produces and what an open request carries back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

/// The plug-in format. The numeric values are the declaration order.
enum class Format : std::uint8_t { Clap = 0, Vst3 = 1, Vst2 = 2, AudioUnit = 3, Lv2 = 4 };

/// "Clap", "Vst3", "Vst2", "AudioUnit" or "Lv2".
[[nodiscard]] std::string_view format_name(Format format);
/// The format whose name is exactly `name`.
[[nodiscard]] std::optional<Format> format_from_name(std::string_view name);

/// What is needed to find and open one plug-in.
struct PluginRef {
  Format format = Format::Clap;
  std::string path;  // raw bytes as received; not necessarily UTF-8
  std::string id;
  std::string name;
  std::string vendor;
  bool windows = false;

  bool operator==(const PluginRef&) const = default;
};

/// A scan result.
struct PluginInfo {
  PluginRef plugin;
  bool instrument = false;
  bool midi_input = false;
  std::string version;
  std::string category;

  bool operator==(const PluginInfo&) const = default;
};

/// The literal path that names the built-in mock plug-ins.
inline constexpr std::string_view kMockPath = "orvane-mock";
inline constexpr std::string_view kMockGainId = "orvane.mock.gain";
inline constexpr std::string_view kMockSineId = "orvane.mock.sine";

/// The two built-in mock descriptors, gain effect first. Any thread.
[[nodiscard]] std::vector<PluginInfo> infos();

/// True when `path` names the mock plug-ins, compared component by component.
[[nodiscard]] bool is_mock_path(std::string_view path);

}  // namespace orvane
