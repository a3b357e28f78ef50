#pragma once
// The pictures `plot` draws: a heading and panels of curves over a logarithmic
// frequency axis or a time axis. The layout is drawn once onto a Canvas; one canvas
// writes SVG (text stays text), the other paints a PNG with cairo.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::tool {

struct Color {
  double r = 0, g = 0, b = 0;
};

enum class Align : unsigned char { Left, Center, Right };

/// What the layout draws with; coordinates in pixels from the top left.
class Canvas {
 public:
  virtual ~Canvas() = default;
  virtual void fill_rect(double x, double y, double w, double h, Color color) = 0;
  virtual void stroke_rect(double x, double y, double w, double h, Color color, double width) = 0;
  virtual void line(double x0, double y0, double x1, double y1, Color color, double width) = 0;
  virtual void polyline(const std::vector<std::pair<double, double>>& points, Color color,
                        double width) = 0;
  /// `y` is the baseline.
  virtual void text(double x, double y, std::string_view text, double size, Align align,
                    Color color, bool bold) = 0;
};

/// One curve of a panel, in data units.
struct Curve {
  std::vector<std::pair<double, double>> points;  // sorted by x
  Color color;
  std::string label;  // in the panel's legend; empty for none
};

enum class Axis : unsigned char { LogFrequency, Seconds };

struct Panel {
  std::string title;
  Axis x_axis = Axis::LogFrequency;
  double x_min = 20, x_max = 20000;
  double y_min = -1, y_max = 1;
  double y_step = 0.5;   // grid lines, labelled
  std::string y_unit;    // after each label ("dB", "°")
  bool wrapped = false;  // a jump over half the height wraps around (phase): no line across
  std::vector<Curve> curves;
  double height = 300;
};

struct Figure {
  std::string title;
  std::vector<std::string> notes;  // lines under the title
  std::vector<Panel> panels;
  double width = 1200;
};

/// The figure's full height in pixels.
[[nodiscard]] double figure_height(const Figure& figure);

/// Draws `figure` onto `canvas`, which is `figure.width` by `figure_height` pixels.
void draw_figure(Canvas& canvas, const Figure& figure);

/// The whole SVG document of `figure`.
[[nodiscard]] std::string figure_svg(const Figure& figure);

/// The PNG bytes of `figure`; a Failure when cairo cannot paint or encode it.
[[nodiscard]] std::string figure_png(const Figure& figure);

/// `text` joined into lines of about `width` pixels at `size` (an estimate of the
/// width of a sans-serif font), items separated by `separator`; at most `max_lines`,
/// the last one saying how many items were left out.
[[nodiscard]] std::vector<std::string> wrap_items(const std::vector<std::string>& items,
                                                  std::string_view separator, double width,
                                                  double size, std::size_t max_lines);

}  // namespace orvane::tool
