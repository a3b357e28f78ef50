/*
 * Runs the plot command: checks the options, hosts the plug-in, and plays an impulse or a sine
 * sweep into an effect, or notes into an instrument. What comes out is turned into a Figure and
 * CSV text. run_plot drives everything; the helpers derive axis ranges, decide whether one curve
 * or two are drawn, trim an impulse response, and format parameter and CSV text. The output files
 * are opened before the plug-in starts and committed together only after every one has been
 * written. Instruments get one waveform panel; effects get magnitude, phase and waveform panels
 * built from frequency_response.
 */
#include "tool/plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "wire/descriptor.h"
#include "wire/text.h"
#include "tool/common.h"
#include "tool/picture.h"
#include "tool/render.h"
#include "tool/response.h"

namespace orvane::tool {
namespace {

// The upper limit of the length option, in seconds.
constexpr double kMaxSeconds = 60.0;
// The curve colours of the left and right channels.
constexpr Color kLeft{0.12, 0.39, 0.75}, kRight{0.89, 0.45, 0.10};

enum class OutputKind : unsigned char { Svg, Png, Csv };

// Decided by the lower-cased extension; any other extension throws here.
OutputKind output_kind(const std::string& path) {
  const auto ext = lower_extension(path);
  if (ext == ".svg") return OutputKind::Svg;
  if (ext == ".png") return OutputKind::Png;
  if (ext == ".csv") return OutputKind::Csv;
  throw Failure{"unknown picture format (use .svg, .png or .csv): " + path};
}

// Formats with snprintf into a 64-byte buffer, as the picture code does.
std::string number(const char* pattern, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
}

// "Name text" for every parameter a user sees, as the plug-in shows its value.
std::vector<std::string> parameter_texts(app::Instance& plugin) {
  std::vector<std::string> texts;
  for (const auto& param : plugin.params()) {
    if (param.hidden) continue;
    // A parameter with no current value is shown at its default.
    const double value = plugin.value(param.id).value_or(param.default_value);
    auto text = plugin.format_value(param.id, value).value_or("");
    // When the plug-in gives no text, the value is printed with three significant digits: 0.70710
    // becomes "0.707".
    if (text.empty()) text = number("%.3g", value);
    texts.push_back(param.name + " " + text);
  }
  return texts;
}

struct Channels {
  std::vector<float> left, right;
};

// Whether the channels differ by no more than rounding (-120 dB of the peak): a
// stereo plug-in on a mono signal draws one curve.
bool same(const Channels& c) {
  float peak = 0, difference = 0;
  // Compares only as far as the shorter channel; the size check below covers the rest.
  for (std::size_t i = 0; i < c.left.size() && i < c.right.size(); ++i) {
    peak = std::max({peak, std::abs(c.left[i]), std::abs(c.right[i])});
    difference = std::max(difference, std::abs(c.left[i] - c.right[i]));
  }
  // Channels of different lengths never count as the same. All-silent or empty channels do, since
  // the difference and the peak are both 0.
  return c.left.size() == c.right.size() && difference <= peak * 1e-6f;
}

// The magnitude axis: whole multiples of 6 dB around the curve, at least 24 dB tall
// and at most 120 dB below its top.
void magnitude_axis(Panel& panel, const std::vector<ResponsePoint>& a,
                    const std::vector<ResponsePoint>& b) {
  double low = 0, high = -300;
  bool any = false;
  for (const auto* points : {&a, &b}) {
    for (const auto& p : *points) {
      // Points at or below kSilenceDb do not move the axis; low and high are taken from the first
      // point above it.
      if (p.magnitude_db <= kSilenceDb) continue;
      low = any ? std::min(low, p.magnitude_db) : p.magnitude_db;
      high = any ? std::max(high, p.magnitude_db) : p.magnitude_db;
      any = true;
    }
  }
  // With nothing above silence, the axis is built around 0 dB.
  if (!any) low = high = 0;
  // Adds one dB of room on each side, then rounds out to multiples of 6. low -3.2 and high 0.4
  // give -6 and 6, which the loop below widens to -12 and 12 with step 6.
  panel.y_min = std::floor((low - 1) / 6) * 6;
  panel.y_max = std::ceil((high + 1) / 6) * 6;
  // Keeps the axis at most 120 dB deep below its top; anything lower is pinned to the bottom edge
  // by Frame.
  panel.y_min = std::max(panel.y_min, panel.y_max - 120);
  // Widens the axis symmetrically in 6 dB steps until it is at least 24 dB tall.
  while (panel.y_max - panel.y_min < 24) {
    panel.y_min -= 6;
    panel.y_max += 6;
  }
  const double span = panel.y_max - panel.y_min;
  // Lines every 6 dB up to 60 dB of span and every 12 dB beyond that, which gives at most ten
  // intervals.
  panel.y_step = span <= 60 ? 6 : 12;
}

Panel waveform_panel(std::string title, const Channels& out, std::size_t frames, double rate) {
  // y_step 0 lets draw_y_grid choose the amplitude grid.
  Panel panel{.title = std::move(title), .x_axis = Axis::Seconds, .y_step = 0, .height = 200};
  // Never uses more frames than either channel holds.
  frames = std::min({frames, out.left.size(), out.right.size()});
  panel.x_min = 0;
  // The axis is at least one frame long, so x_max stays above x_min when the frame count is zero.
  panel.x_max = std::max(static_cast<double>(frames), 1.0) / rate;
  float peak = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    peak = std::max({peak, std::abs(out.left[i]), std::abs(out.right[i])});
  }
  // Ten percent of headroom above the peak, symmetric about zero: peak 0.6 gives ±0.66, and
  // silence gives ±1.
  const double top = peak > 0 ? peak * 1.1 : 1.0;
  panel.y_min = -top;
  panel.y_max = top;
  // Judged over the whole recording, not only over the frames drawn.
  const bool both = !same(out);
  for (const auto* channel : {&out.left, &out.right}) {
    // Only one unlabelled curve is drawn when both channels match.
    if (channel == &out.right && !both) break;
    Curve curve{.color = channel == &out.left ? kLeft : kRight,
                .label = both ? (channel == &out.left ? "left" : "right") : ""};
    curve.points.reserve(frames);
    for (std::size_t i = 0; i < frames; ++i) {
      // One point per frame; curve_pixels reduces these to per-column extremes when there are
      // many.
      curve.points.emplace_back(static_cast<double>(i) / rate, (*channel)[i]);
    }
    panel.curves.push_back(std::move(curve));
  }
  return panel;
}

// Where an impulse response has died down to -60 dB of its peak, with some room
// after it; at least 5 ms.
std::size_t response_extent(const Channels& out, double rate) {
  float peak = 0;
  for (std::size_t i = 0; i < out.left.size(); ++i) {
    peak = std::max({peak, std::abs(out.left[i]), std::abs(out.right[i])});
  }
  std::size_t last = 0;
  // Finds the last index where either channel is above -60 dB of the peak.
  for (std::size_t i = 0; i < out.left.size(); ++i) {
    if (std::abs(out.left[i]) > peak * 1e-3f || std::abs(out.right[i]) > peak * 1e-3f) last = i;
  }
  const auto minimum = static_cast<std::size_t>(rate * 0.005);
  // Adds a fifth again plus one, keeps at least 5 ms, and never runs past the recording. At 48
  // kHz, last 2400 gives 2881 frames; all silence gives the 240-frame minimum.
  return std::min(out.left.size(), std::max(minimum, last + last / 5 + 1));
}

std::string response_csv(const std::vector<ResponsePoint>& left,
                         const std::vector<ResponsePoint>& right) {
  std::string csv = "frequency_hz,left_db,left_degrees,right_db,right_degrees\n";
  // Rows pair the two responses by index and use the left frequency; the shorter response ends the
  // table.
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    csv += number("%.6f", left[i].frequency) + "," + number("%.6f", left[i].magnitude_db) + "," +
           number("%.6f", left[i].phase_degrees) + "," + number("%.6f", right[i].magnitude_db) +
           "," + number("%.6f", right[i].phase_degrees) + "\n";
  }
  return csv;
}

std::string waveform_csv(const Channels& out, double rate) {
  std::string csv = "seconds,left,right\n";
  for (std::size_t i = 0; i < out.left.size(); ++i) {
    // Nine significant digits are enough for a float to read back as the same value.
    csv += number("%.9f", static_cast<double>(i) / rate) + "," + number("%.9g", out.left[i]) + "," +
           number("%.9g", out.right[i]) + "\n";
  }
  return csv;
}

}  // namespace

int run_plot(const std::string& helper, const PlotOptions& options) {
  // Everything the command line says is checked before the plug-in starts.
  if (options.outputs.empty()) throw Failure{"no output file given"};
  std::vector<OutputKind> kinds;
  // Every output extension is checked before anything else runs.
  for (const auto& path : options.outputs) kinds.push_back(output_kind(path));
  if (options.block == 0 || options.block > 65536) throw Failure{"bad block size"};
  if (!(options.rate >= 1000 && options.rate <= 768000)) {
    throw Failure{"the sample rate must be from 1000 to 768000 Hz"};
  }
  if (!(options.length > 0 && options.length <= kMaxSeconds)) {
    throw Failure{"the length must be above 0 and at most " + number("%.0f", kMaxSeconds) + " s"};
  }
  if (!(options.width >= 400 && options.width <= 8000)) {
    throw Failure{"the width must be from 400 to 8000 pixels"};
  }
  std::vector<Note> notes;
  for (const auto& text : options.notes) notes.push_back(parse_note(text));
  const auto state = read_state_file(options.state);
  const double rate = options.rate;
  // At least two frames, however short the length.
  const auto frames =
      static_cast<std::size_t>(std::max<std::int64_t>(frame_at(options.length, rate), 2));
  auto events = command_line_events(notes, options.midi, rate, options.length);
  // The outputs are created now, so an unwritable one fails before any work.
  std::vector<std::unique_ptr<TempOutput>> files;
  for (const auto& path : options.outputs) files.push_back(std::make_unique<TempOutput>(path));

  const auto info = find_plugin(helper, options.plugin);
  auto hosted = host_plugin(helper, info);
  auto& plugin = hosted.instance;
  configure(plugin, state, options.sets);
  must(plugin.prepare(rate, options.block), "preparing " + info.plugin.name);
  const std::int64_t latency = must(plugin.latency(), "reading the latency");
  // removed is 0 when compensation is off, so the output keeps the plug-in's delay.
  const std::int64_t removed = options.compensate
                                   ? compensable_latency(static_cast<std::uint32_t>(latency), rate,
                                                         "plot with --no-compensate to keep it")
                                   : 0;
  const bool instrument = info.instrument;

  // The excitation of an effect: an impulse, or a sweep over three quarters of the
  // length that leaves the rest for the plug-in's tail.
  std::vector<float> excitation;
  if (!instrument) {
    // The sweep ends at 0.48 of the rate, just below half the rate.
    excitation = options.excitation == Excitation::Impulse
                     ? impulse(frames)
                     : sine_sweep(rate, frames * 3 / 4, 10.0, rate * 0.48);
  }
  // An instrument with nothing to play gets key 60 from 0 s, lasting half a second or half the
  // length if that is shorter. It is added to notes so that the waveform title names it.
  if (instrument && events.empty()) {
    notes.push_back({60, 0.0, std::min(0.5, options.length / 2), 0.8});
    events = note_events(notes, rate);
  }

  Channels out;
  out.left.reserve(frames);
  out.right.reserve(frames);
  run_blocks(plugin,
             {.frames = static_cast<std::int64_t>(frames),
              .latency = removed,
              .block = options.block,
              .events = events,
              .input =
                  [&](std::int64_t position, std::span<float> left, std::span<float> right) {
                    // Copies the excitation into both channels at the block's position. Past its
                    // end, or for an instrument, whose excitation is empty, nothing is written.
                    for (std::size_t i = 0; i < left.size(); ++i) {
                      const auto at = static_cast<std::size_t>(position) + i;
                      if (at >= excitation.size()) break;
                      left[i] = right[i] = excitation[at];
                    }
                  },
              .output =
                  [&](std::span<const float> left, std::span<const float> right) {
                    // Appends each output block in order.
                    out.left.insert(out.left.end(), left.begin(), left.end());
                    out.right.insert(out.right.end(), right.begin(), right.end());
                  },
              .label = info.plugin.name});
  // A NaN or an infinity has no place on a curve; drawn, it would look like silence.
  for (std::size_t i = 0; i < out.left.size(); ++i) {
    if (!std::isfinite(out.left[i]) || !std::isfinite(out.right[i])) {
      // Reports the time of the first sample that is not finite.
      throw Failure{"the plug-in's output is not finite (NaN or infinity at " +
                    number("%.6g", static_cast<double>(i) / rate) + " s)"};
    }
  }

  // The picture.
  Figure figure{.title = info.plugin.name, .width = options.width};
  // The vendor is appended after a separator when it is known.
  if (!info.plugin.vendor.empty()) figure.title += " \xE2\x80\x94 " + info.plugin.vendor;
  std::string line = std::string(format_name(info.plugin.format)) + "  \xC2\xB7  " +
                     number("%.0f", rate) + " Hz  \xC2\xB7  latency " + std::to_string(latency) +
                     " samples";
  // Whether the latency was removed is noted only when there is some.
  if (latency > 0) line += options.compensate ? ", compensated" : ", not compensated";
  line += "  \xC2\xB7  " + number("%g", options.length) + " s";
  line += instrument
              ? " note render"
              : (options.excitation == Excitation::Impulse ? " impulse response" : " sine sweep");
  figure.notes.push_back(line);
  const auto params = parameter_texts(plugin);
  // Packs the parameters into at most four lines of 14-pixel text, 120 pixels narrower than the
  // figure; past that, the last line counts the rest.
  for (auto& text : wrap_items(params, "  \xC2\xB7  ", options.width - 120, 14, 4)) {
    figure.notes.push_back(std::move(text));
  }
  if (params.empty()) figure.notes.push_back("no parameters");

  std::vector<ResponsePoint> left, right;
  if (instrument) {
    std::string title = "Waveform:";
    for (const auto& note : notes) {
      title += " key " + std::to_string(note.key) + " at " + number("%g", note.start) + " s for " +
               number("%g", note.duration) + " s,";
    }
    if (!options.midi.empty()) title += " " + std::string(path_file_name(options.midi)) + ",";
    // Each note and the MIDI file name add an entry ending in a comma; pop_back removes the final
    // one.
    title.pop_back();
    figure.panels.push_back(waveform_panel(title, out, out.left.size(), rate));
    figure.panels.back().height = 360;
  } else {
    const ResponseOptions analysis{.rate = rate};
    left = frequency_response(excitation, out.left, analysis);
    // A matching right channel reuses the left analysis instead of computing it again.
    right = same(out) ? left : frequency_response(excitation, out.right, analysis);
    const bool both = !same(out);
    Panel magnitude{.title = "Magnitude", .y_unit = " dB", .height = 320};
    Panel phase{.title = "Phase",
                .y_min = -180,
                .y_max = 180,
                .y_step = 90,
                .y_unit = "\xC2\xB0",
                .wrapped = true,
                .height = 200};
    for (auto* panel : {&magnitude, &phase}) {
      // From 20 Hz, or the lowest frequency a short recording resolves.
      panel->x_min = left.empty() || left.front().frequency < 25 ? 20.0 : left.front().frequency;
      // Up to half the sample rate.
      panel->x_max = rate / 2;
    }
    // The magnitude range is set from both channels' points, including the right one when it is
    // not drawn.
    magnitude_axis(magnitude, left, right);
    for (const auto* points : {&left, &right}) {
      if (points == &right && !both) break;
      const Color color = points == &left ? kLeft : kRight;
      const std::string label = both ? (points == &left ? "left" : "right") : "";
      Curve m{.color = color, .label = label}, p{.color = color, .label = label};
      for (const auto& point : *points) {
        m.points.emplace_back(point.frequency, point.magnitude_db);
        p.points.emplace_back(point.frequency, point.phase_degrees);
      }
      magnitude.curves.push_back(std::move(m));
      phase.curves.push_back(std::move(p));
    }
    figure.panels.push_back(std::move(magnitude));
    figure.panels.push_back(std::move(phase));
    // An impulse waveform is cut off where it dies away; a sweep's waveform is shown whole.
    if (options.excitation == Excitation::Impulse) {
      figure.panels.push_back(
          waveform_panel("Impulse response", out, response_extent(out, rate), rate));
    } else {
      figure.panels.push_back(waveform_panel("Sweep response", out, out.left.size(), rate));
    }
  }

  // Each output is rendered on its own, so a PNG is painted again for every PNG file.
  for (std::size_t i = 0; i < files.size(); ++i) {
    switch (kinds[i]) {
      case OutputKind::Svg:
        files[i]->write(figure_svg(figure));
        break;
      case OutputKind::Png:
        files[i]->write(figure_png(figure));
        break;
      case OutputKind::Csv:
        // The CSV holds a waveform table for an instrument and the response table for an effect.
        files[i]->write(instrument ? waveform_csv(out, rate) : response_csv(left, right));
        break;
    }
  }
  // The commits run only after every write above has succeeded; an exception anywhere earlier
  // skips all of them.
  for (auto& file : files) file->commit();
  return 0;
}

}  // namespace orvane::tool
