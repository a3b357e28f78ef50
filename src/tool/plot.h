#pragma once
// `orvane-bridge plot`: an effect's magnitude and phase response, measured with an
// impulse or a sine sweep through the hosted plug-in, or an instrument's waveform of a
// short note render, drawn as SVG or PNG or written as CSV.

#include <string>
#include <vector>

#include "tool/plugin.h"

namespace orvane::tool {

enum class Excitation : unsigned char { Impulse, Sweep };

struct PlotOptions {
  PluginChoice plugin;
  std::vector<std::string> outputs;  // .svg, .png or .csv each
  std::vector<std::string> sets;
  std::string state;
  std::vector<std::string> notes;  // instruments; one middle C when none (and no MIDI file)
  std::string midi;                // instruments: a Standard MIDI File to play
  Excitation excitation = Excitation::Impulse;
  double rate = 48000;
  double length = 1.0;  // seconds recorded
  unsigned block = 512;
  bool compensate = true;
  double width = 1200;
};

/// 0 on success; a Failure otherwise, with no output file written.
int run_plot(const std::string& helper, const PlotOptions& options);

}  // namespace orvane::tool
