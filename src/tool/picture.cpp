/*
 * Lays out a Figure (a header of title and note lines, then panels stacked top to bottom) and
 * draws it through the abstract Canvas, so one layout feeds both outputs. draw_figure walks the
 * header and calls draw_panel for each panel. Each panel builds a Frame that maps data to pixels,
 * draws its grids, then its curves, which curve_pixels reduces when they hold more points than
 * there are columns. SvgCanvas appends markup to a string, and CairoCanvas paints onto an image
 * surface that figure_png encodes as PNG. figure_height must agree with the stacking in
 * draw_figure, because both canvases are sized from it before any drawing.
 */
#include "tool/picture.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "wire/text.h"
#include "tool/common.h"

namespace orvane::tool {
namespace {

// Layout sizes in pixels. panel_total and header_height add these up, and draw_figure and
// draw_panel place text with the same constants, so the canvas size and the drawing move together
// when one changes.
constexpr double kMarginLeft = 84, kMarginRight = 28;
constexpr double kTitleSize = 22, kNoteSize = 14, kLabelSize = 12;
constexpr double kHeaderTop = 36, kNoteLine = 20, kHeaderGap = 14;
constexpr double kPanelTitle = 26, kAxisLabels = 38, kPanelGap = 14;
constexpr Color kBlack{0, 0, 0}, kGrey{0.35, 0.35, 0.35}, kGrid{0.86, 0.86, 0.86},
    kMinorGrid{0.94, 0.94, 0.94}, kWhite{1, 1, 1};

// Formats one double with a printf pattern; snprintf cuts off any text longer than 63 characters.
std::string format(const char* pattern, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
}

// Shortest of a few decimals that still says the value ("0.25", "-6").
std::string number_text(double value) {
  // Values within 1e-12 of zero become exactly 0, so a grid value computed as a tiny negative sum
  // prints "0" rather than "-0".
  if (std::abs(value) < 1e-12) value = 0;
  for (const char* pattern : {"%.0f", "%.1f", "%.2f", "%.3f"}) {
    auto text = format(pattern, value);
    // Takes the first pattern whose printed text reads back within a relative 1e-9. For 0.25 the
    // whole-number and one-decimal texts are too far off and "0.25" is taken; 0.1234 fails all
    // four and falls through to four significant digits.
    if (std::abs(std::stod(text) - value) < 1e-9 * std::max(1.0, std::abs(value))) return text;
  }
  return format("%.4g", value);
}

std::string frequency_text(double hz) {
  // Switches to kilohertz from 1000 up: 2000 prints "2k", and 500 prints "500".
  return hz >= 1000 ? number_text(hz / 1000) + "k" : number_text(hz);
}

// A step of 1, 2 or 5 times a power of ten giving about `divisions` over `range`.
double nice_step(double range, double divisions) {
  // Rounds the raw step up to the next 1, 2 or 5 in its decade. Range 17 over 10 divisions gives
  // raw 1.7 and step 2. Range 0.35 gives raw 0.035, decade 0.01 and step 0.05. Raw 7 is above all
  // three multiples and becomes 10.
  const double raw = range / divisions;
  const double decade = std::pow(10.0, std::floor(std::log10(raw)));
  for (const double m : {1.0, 2.0, 5.0}) {
    if (m * decade >= raw) return m * decade;
  }
  return 10 * decade;
}

// The full vertical share of one panel: title strip, plot area, axis labels and gap. With the
// default height of 300 that is 378 pixels.
double panel_total(const Panel& panel) {
  return kPanelTitle + panel.height + kAxisLabels + kPanelGap;
}

// The title line, one line per note and a gap; two notes give 36 + 40 + 14 = 90 pixels.
double header_height(const Figure& figure) {
  return kHeaderTop + kNoteLine * static_cast<double>(figure.notes.size()) + kHeaderGap;
}

// Data to pixels within one panel's plot area.
struct Frame {
  // The plot area in pixels, inside the side margins and below the panel's title strip.
  double left, top, width, height;
  // Held by reference for the axis ranges, so a Frame must not outlive its panel.
  const Panel& panel;

  // A log axis places a value by a ratio of logarithms, so 632.5 Hz, the geometric middle of 20 to
  // 20000, lands at t = 0.5. Values at or below zero are first raised to 1e-9. The result is
  // clamped, which pins out-of-range points to the plot edges.
  double x(double value) const {
    double t;
    if (panel.x_axis == Axis::LogFrequency) {
      t = std::log(std::max(value, 1e-9) / panel.x_min) / std::log(panel.x_max / panel.x_min);
    } else {
      t = (value - panel.x_min) / (panel.x_max - panel.x_min);
    }
    return left + std::clamp(t, 0.0, 1.0) * width;
  }
  // Screen y grows downward, so y_max maps to the top edge and y_min to the bottom; values outside
  // the range are pinned to the nearer edge.
  double y(double value) const {
    const double t = (value - panel.y_min) / (panel.y_max - panel.y_min);
    return top + height - std::clamp(t, 0.0, 1.0) * height;
  }
};

void draw_x_grid(Canvas& canvas, const Frame& f) {
  const Panel& p = f.panel;
  const double bottom = f.top + f.height;
  if (p.x_axis == Axis::LogFrequency) {
    // Walks the decades 1, 10, 100 and so on up to x_max, and the multiples 1 to 9 in each. The
    // 0.1% tolerance keeps the edge frequencies despite rounding. Only 1, 2 and 5 get the darker
    // line and a label, so 20 Hz to 20 kHz is labelled 20, 50, 100, 200, 500, 1k, 2k, 5k, 10k,
    // 20k.
    for (double decade = 1; decade <= p.x_max; decade *= 10) {
      for (int m = 1; m <= 9; ++m) {
        const double hz = decade * m;
        if (hz < p.x_min * 0.999 || hz > p.x_max * 1.001) continue;
        const bool major = m == 1 || m == 2 || m == 5;
        const double x = f.x(hz);
        canvas.line(x, f.top, x, bottom, major ? kGrid : kMinorGrid, 1);
        if (major) {
          canvas.text(x, bottom + 16, frequency_text(hz), kLabelSize, Align::Center, kGrey, false);
        }
      }
    }
    canvas.text(f.left + f.width / 2, bottom + 32, "Frequency (Hz)", kLabelSize, Align::Center,
                kGrey, true);
    return;
  }
  const double range = p.x_max - p.x_min;
  // Ranges that end below one second are labelled in milliseconds: x_max 0.5 gives step 0.05 and
  // labels 0, 50 and so on up to 500.
  const bool millis = p.x_max < 1.0;
  const double step = nice_step(range, 10);
  // Starts at the first multiple of step at or above x_min. The small tolerance keeps a last line
  // that lands on x_max even after rounding builds up in the sum.
  for (double t = std::ceil(p.x_min / step) * step; t <= p.x_max + step * 1e-6; t += step) {
    const double x = f.x(t);
    canvas.line(x, f.top, x, bottom, kGrid, 1);
    canvas.text(x, bottom + 16, number_text(millis ? t * 1000 : t), kLabelSize, Align::Center,
                kGrey, false);
  }
  canvas.text(f.left + f.width / 2, bottom + 32, millis ? "Time (ms)" : "Time (s)", kLabelSize,
              Align::Center, kGrey, true);
}

void draw_y_grid(Canvas& canvas, const Frame& f) {
  const Panel& p = f.panel;
  // A positive y_step set on the panel wins; 0 or less lets the grid pick a step for about eight
  // divisions.
  const double step = p.y_step > 0 ? p.y_step : nice_step(p.y_max - p.y_min, 8);
  // The -1e-9 keeps ceil from skipping a first line that y_min already sits on but that the
  // division puts a hair above.
  for (double v = std::ceil(p.y_min / step - 1e-9) * step; v <= p.y_max + step * 1e-6; v += step) {
    const double y = f.y(v);
    // The zero line is drawn in the darker grey.
    canvas.line(f.left, y, f.left + f.width, y, std::abs(v) < step * 1e-6 ? kGrey : kGrid, 1);
    // Labels sit 8 pixels left of the plot, right-aligned, with the baseline 4 pixels below the
    // line so the text roughly centres on it.
    canvas.text(f.left - 8, y + 4, number_text(v) + p.y_unit, kLabelSize, Align::Right, kGrey,
                false);
  }
}

// A curve's pixels; where there are more points than columns, each column keeps its
// lowest and highest, which draws the envelope of a long waveform.
std::vector<std::pair<double, double>> curve_pixels(const Frame& f, const Curve& curve) {
  std::vector<std::pair<double, double>> pixels;
  const auto columns = static_cast<std::size_t>(f.width);
  // Up to two points per pixel column are drawn as they are. At width 1088 (a 1200-pixel figure
  // minus both margins) that limit is 2176 points.
  if (curve.points.size() <= 2 * columns) {
    for (const auto& [x, y] : curve.points) pixels.emplace_back(f.x(x), f.y(y));
    return pixels;
  }
  // Otherwise the points, which must be sorted by x so each column comes up only once, are
  // bucketed by the floor of their pixel x. low tracks the largest pixel y (the lowest value on
  // screen) and high tracks the smallest.
  double column = -1, low = 0, high = 0;
  const auto flush = [&] {
    if (column >= 0) {
      pixels.emplace_back(column, low);
      // A column whose points all map to one pixel y gives a single point. Otherwise two points at
      // the same x draw a vertical stroke across the column's range.
      if (high != low) pixels.emplace_back(column, high);
    }
  };
  for (const auto& [x, y] : curve.points) {
    const double px = std::floor(f.x(x));
    const double py = f.y(y);
    if (px != column) {
      flush();
      column = px;
      low = high = py;
    } else {
      low = std::max(low, py);
      high = std::min(high, py);
    }
  }
  // Emits the last column, which no later change of column has flushed.
  flush();
  return pixels;
}

void draw_panel(Canvas& canvas, const Panel& panel, double top, double width) {
  // The plot area starts below the title strip and spans the figure width minus both margins.
  const Frame f{kMarginLeft, top + kPanelTitle, width - kMarginLeft - kMarginRight, panel.height,
                panel};
  canvas.text(f.left, top + kPanelTitle - 8, panel.title, kNoteSize, Align::Left, kBlack, true);
  // The legend, right-aligned on the title line.
  double legend_right = f.left + f.width;
  // Walks the curves last to first, so the last curve's entry ends at the right edge. A label's
  // width is estimated at 0.6 of the font size per byte, its 22-pixel swatch sits 6 pixels to its
  // left, and the next entry ends 12 pixels beyond the swatch.
  for (auto it = panel.curves.rbegin(); it != panel.curves.rend(); ++it) {
    if (it->label.empty()) continue;
    canvas.text(legend_right, top + kPanelTitle - 8, it->label, kLabelSize, Align::Right, kGrey,
                false);
    const double end = legend_right - 0.6 * kLabelSize * static_cast<double>(it->label.size()) - 6;
    canvas.line(end - 22, top + kPanelTitle - 12, end, top + kPanelTitle - 12, it->color, 2.5);
    legend_right = end - 34;
  }
  // The order matters: the white background goes first, then the grids over it, the curves over
  // the grids, and the border last so it covers curve ends at the edges.
  canvas.fill_rect(f.left, f.top, f.width, f.height, kWhite);
  draw_x_grid(canvas, f);
  draw_y_grid(canvas, f);
  for (const auto& curve : panel.curves) {
    const auto pixels = curve_pixels(f, curve);
    // A wrapped phase jumps from one edge to the other: no line across the panel.
    std::vector<std::pair<double, double>> run;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      // A vertical step of more than half the plot height closes the current run. run already
      // holds the previous point here, so no empty run is drawn at a split.
      if (i > 0 && panel.wrapped &&
          std::abs(pixels[i].second - pixels[i - 1].second) > f.height / 2) {
        canvas.polyline(run, curve.color, 1.8);
        run.clear();
      }
      run.push_back(pixels[i]);
    }
    // Draws the last run; both canvases return early on an empty list, which happens for a curve
    // with no points.
    canvas.polyline(run, curve.color, 1.8);
  }
  canvas.stroke_rect(f.left, f.top, f.width, f.height, kGrey, 1);
}

// --- SVG ---

// Text both canvases take: lossy UTF-8 with control characters as spaces and
// noncharacters (which XML and cairo refuse) as U+FFFD.
std::string display_text(std::string_view text) {
  // Reads code points from the lossy_utf8 result, taking each one's length from its lead byte.
  // This relies on that result holding only complete sequences.
  const auto utf8 = lossy_utf8(text);
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Keeps the lead byte's payload bits (mask 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes) and appends
    // six bits per continuation byte: bytes C3 A9 give 0x03 << 6 | 0x29 = 0xE9.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (utf8[i + k] & 0x3F);
    if (c < 0x20 || c == 0x7F) {
      out += ' ';
    } else if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) {
      append_utf8(out, 0xFFFD);
    } else {
      // Any other code point is copied as its original bytes.
      out.append(utf8, i, length);
    }
    i += length;
  }
  return out;
}

// XML character data and attribute values.
std::string xml_text(std::string_view text) { return xml_escaped(display_text(text)); }

// Each channel is scaled from 0..1 to 0..255 and rounded: grey 0.35 gives 89, so the colour is
// "#595959".
std::string svg_color(Color c) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "#%02x%02x%02x", static_cast<int>(std::lround(c.r * 255)),
                static_cast<int>(std::lround(c.g * 255)), static_cast<int>(std::lround(c.b * 255)));
  return buffer;
}

// SVG coordinates are written with one decimal.
std::string px(double v) {
  return format("%.1f", v);
}

// Writes each drawing call as one SVG element appended to out_. The constructor opens the root
// element, and finish closes it.
class SvgCanvas final : public Canvas {
 public:
  SvgCanvas(const Figure& figure, double height) {
    // The viewBox equals the pixel size, so layout pixels are SVG user units.
    const auto w = px(figure.width), h = px(height);
    out_ =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
        "width=\"" +
        w + "\" height=\"" + h + "\" viewBox=\"0 0 " + w + " " + h +
        "\" font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\">\n<title>" +
        xml_text(figure.title) + "</title>\n";
  }
  void fill_rect(double x, double y, double w, double h, Color color) override {
    out_ += "<rect x=\"" + px(x) + "\" y=\"" + px(y) + "\" width=\"" + px(w) + "\" height=\"" +
            px(h) + "\" fill=\"" + svg_color(color) + "\"/>\n";
  }
  void stroke_rect(double x, double y, double w, double h, Color color, double width) override {
    out_ += "<rect x=\"" + px(x) + "\" y=\"" + px(y) + "\" width=\"" + px(w) + "\" height=\"" +
            px(h) + "\" fill=\"none\" stroke=\"" + svg_color(color) + "\" stroke-width=\"" +
            px(width) + "\"/>\n";
  }
  void line(double x0, double y0, double x1, double y1, Color color, double width) override {
    out_ += "<line x1=\"" + px(x0) + "\" y1=\"" + px(y0) + "\" x2=\"" + px(x1) + "\" y2=\"" +
            px(y1) + "\" stroke=\"" + svg_color(color) + "\" stroke-width=\"" + px(width) +
            "\"/>\n";
  }
  void polyline(const std::vector<std::pair<double, double>>& points, Color color,
                double width) override {
    if (points.empty()) return;
    out_ += "<polyline fill=\"none\" stroke-linejoin=\"round\" stroke=\"" + svg_color(color) +
            "\" stroke-width=\"" + px(width) + "\" points=\"";
    for (const auto& [x, y] : points) out_ += px(x) + "," + px(y) + " ";
    // Each point leaves a trailing space, and the last one is overwritten by the closing quote;
    // this is why an empty list must return early above.
    out_.back() = '"';
    out_ += "/>\n";
  }
  void text(double x, double y, std::string_view text, double size, Align align, Color color,
            bool bold) override {
    // Align maps to text-anchor, so the SVG viewer measures the text, whereas CairoCanvas measures
    // it itself.
    const char* anchor = align == Align::Left ? "start" : align == Align::Center ? "middle" : "end";
    out_ += "<text x=\"" + px(x) + "\" y=\"" + px(y) + "\" font-size=\"" + px(size) +
            "\" text-anchor=\"" + anchor + "\" fill=\"" + svg_color(color) + "\"" +
            (bold ? " font-weight=\"bold\"" : "") + ">" + xml_text(text) + "</text>\n";
  }
  // Moves the buffer out, so call finish once, after all drawing.
  std::string finish() { return std::move(out_) + "</svg>\n"; }

 private:
  std::string out_;
};

// --- PNG ---

class CairoCanvas final : public Canvas {
 public:
  // Borrows cr; figure_png creates it and destroys it after drawing.
  explicit CairoCanvas(cairo_t* cr) : cr_(cr) {}
  void fill_rect(double x, double y, double w, double h, Color c) override {
    cairo_set_source_rgb(cr_, c.r, c.g, c.b);
    cairo_rectangle(cr_, x, y, w, h);
    cairo_fill(cr_);
  }
  void stroke_rect(double x, double y, double w, double h, Color c, double width) override {
    cairo_set_source_rgb(cr_, c.r, c.g, c.b);
    cairo_set_line_width(cr_, width);
    // The half-pixel offset puts the border on pixel centres, as line does.
    cairo_rectangle(cr_, x + 0.5, y + 0.5, w, h);
    cairo_stroke(cr_);
  }
  void line(double x0, double y0, double x1, double y1, Color c, double width) override {
    cairo_set_source_rgb(cr_, c.r, c.g, c.b);
    cairo_set_line_width(cr_, width);
    // Thin lines on pixel centres stay sharp.
    cairo_move_to(cr_, std::round(x0) + 0.5, std::round(y0) + 0.5);
    cairo_line_to(cr_, std::round(x1) + 0.5, std::round(y1) + 0.5);
    cairo_stroke(cr_);
  }
  void polyline(const std::vector<std::pair<double, double>>& points, Color c,
                double width) override {
    if (points.empty()) return;
    cairo_set_source_rgb(cr_, c.r, c.g, c.b);
    cairo_set_line_width(cr_, width);
    cairo_set_line_join(cr_, CAIRO_LINE_JOIN_ROUND);
    // The path starts at the first point, and the loop then repeats that point as its first
    // line_to.
    cairo_move_to(cr_, points[0].first, points[0].second);
    for (const auto& [x, y] : points) cairo_line_to(cr_, x, y);
    cairo_stroke(cr_);
  }
  void text(double x, double y, std::string_view text, double size, Align align, Color c,
            bool bold) override {
    const auto utf8 = display_text(text);
    // The font face is set on every call because the weight changes between calls and cairo keeps
    // the face as context state.
    cairo_select_font_face(cr_, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr_, size);
    cairo_text_extents_t extents;
    cairo_text_extents(cr_, utf8.c_str(), &extents);
    // Alignment uses the measured advance of the same font, size and text that is shown next.
    if (align == Align::Center) x -= extents.x_advance / 2;
    if (align == Align::Right) x -= extents.x_advance;
    cairo_set_source_rgb(cr_, c.r, c.g, c.b);
    cairo_move_to(cr_, x, y);
    cairo_show_text(cr_, utf8.c_str());
  }

 private:
  cairo_t* cr_;
};

// The cairo write callback appends each encoded chunk to the std::string passed as closure and
// always reports success.
cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

// Must stay the same sum that draw_figure uses for stacking, because both canvases are sized from
// it.
double figure_height(const Figure& figure) {
  double height = header_height(figure);
  for (const auto& panel : figure.panels) height += panel_total(panel);
  return height;
}

void draw_figure(Canvas& canvas, const Figure& figure) {
  const double height = figure_height(figure);
  // A light grey page behind everything; draw_panel later fills each plot area white.
  canvas.fill_rect(0, 0, figure.width, height, Color{0.97, 0.97, 0.97});
  canvas.text(kMarginLeft, kHeaderTop - 8, figure.title, kTitleSize, Align::Left, kBlack, true);
  // The first note's baseline is at 52, and each next one is 20 pixels lower. With two notes the
  // last is at 72, inside the 90-pixel header.
  double y = kHeaderTop + kNoteLine - 4;
  for (const auto& note : figure.notes) {
    canvas.text(kMarginLeft, y, note, kNoteSize, Align::Left, kGrey, false);
    y += kNoteLine;
  }
  double top = header_height(figure);
  for (const auto& panel : figure.panels) {
    draw_panel(canvas, panel, top, figure.width);
    top += panel_total(panel);
  }
}

std::string figure_svg(const Figure& figure) {
  // The height is computed first because the SVG root element needs it before any drawing.
  SvgCanvas canvas(figure, figure_height(figure));
  draw_figure(canvas, figure);
  return canvas.finish();
}

std::string figure_png(const Figure& figure) {
  // Both sizes are rounded up to whole pixels. RGB24 has no alpha, and the page fill covers the
  // whole surface.
  const int width = static_cast<int>(std::ceil(figure.width));
  const int height = static_cast<int>(std::ceil(figure_height(figure)));
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  CairoCanvas canvas(cr);
  draw_figure(canvas, figure);
  // The drawing status is read before the context is destroyed. A failed drawing skips encoding,
  // and its status is the one reported.
  const cairo_status_t drawn = cairo_status(cr);
  cairo_destroy(cr);
  std::string png;
  const cairo_status_t encoded = drawn == CAIRO_STATUS_SUCCESS
                                     ? cairo_surface_write_to_png_stream(surface, append_png, &png)
                                     : drawn;
  // All cleanup runs before the status check below, so the throw path frees the same objects as
  // success does.
  cairo_surface_destroy(surface);
  // With every cairo object gone, the font caches cairo and fontconfig keep for the
  // whole process are released, so the tool ends without leaks (a leak checker
  // stops on them); the next picture loads its fonts again.
  cairo_debug_reset_static_data();
  FcFini();
  if (encoded != CAIRO_STATUS_SUCCESS) {
    throw Failure{std::string("drawing the picture: ") + cairo_status_to_string(encoded)};
  }
  return png;
}

std::vector<std::string> wrap_items(const std::vector<std::string>& items,
                                    std::string_view separator, double width, double size,
                                    std::size_t max_lines) {
  // An average sans-serif character is a little over half as wide as the font size.
  const auto fits = static_cast<std::size_t>(std::max(1.0, width / (0.56 * size)));
  // fits counts characters: 1080 pixels at size 14 gives 1080 / 7.84, truncated to 137.
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string& item = items[i];
    // Greedy packing: an item starts a new line only when the line already holds something, so an
    // item longer than fits still gets a line of its own.
    if (!line.empty() && line.size() + separator.size() + item.size() > fits) {
      // When the line being closed would be the last one allowed, the remaining items are counted
      // on it instead: with three of ten items placed, it gains "and 7 more", which may run past
      // fits. With max_lines 0 this test never holds, and the lines are unlimited.
      if (lines.size() + 1 == max_lines) {
        line += std::string(separator) + "and " + std::to_string(items.size() - i) + " more";
        lines.push_back(std::move(line));
        return lines;
      }
      lines.push_back(std::move(line));
      line.clear();
    }
    if (!line.empty()) line += separator;
    line += item;
  }
  // Keeps the last, partly filled line; an empty item list gives no lines.
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

}  // namespace orvane::tool
