/*
 * Maps formats to and from their names and builds the two built-in mock descriptors, which share
 * the literal mock path.
 */
#include "wire/descriptor.h"

#include "wire/text.h"

namespace orvane {

std::string_view format_name(Format format) {
  switch (format) {
    case Format::Clap:
      return "Clap";
    case Format::Vst3:
      return "Vst3";
    case Format::Vst2:
      return "Vst2";
    case Format::AudioUnit:
      return "AudioUnit";
    case Format::Lv2:
      return "Lv2";
  }
  // Reached only for a value outside the five enumerators, such as one cast from a stray byte;
  // such a value reads as Clap.
  return "Clap";
}

std::optional<Format> format_from_name(std::string_view name) {
  for (const Format f : {Format::Clap, Format::Vst3, Format::Vst2, Format::AudioUnit, Format::Lv2}) {
    // Exact, case-sensitive match against format_name, so "clap" or "VST3" yields nothing.
    if (format_name(f) == name) return f;
  }
  return std::nullopt;
}

std::vector<PluginInfo> infos() {
  const auto mock = [](std::string_view id, std::string_view name, bool instrument,
                       std::string_view category) {
    // Each mock is a Clap plug-in at kMockPath from vendor Orvane; MIDI input follows the
    // instrument flag.
    PluginInfo info;
    info.plugin = PluginRef{
        Format::Clap, std::string(kMockPath), std::string(id), std::string(name), "Orvane", false};
    info.instrument = instrument;
    info.midi_input = instrument;
    info.version = "1.0";
    info.category = std::string(category);
    return info;
  };
  return {mock(kMockGainId, "Mock Gain", false, "Fx|Dynamics"),
          mock(kMockSineId, "Mock Sine", true, "Instrument|Synth")};
}

bool is_mock_path(std::string_view path) {
  return path_equals(path, kMockPath);
}

}  // namespace orvane
