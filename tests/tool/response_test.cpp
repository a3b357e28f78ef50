// The plot's analysis and pictures, without a plug-in: known impulse responses give
// their textbook responses, and the pictures are valid whatever their texts hold.

#include "tool/response.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "tool/picture.h"

namespace orvane::tool {
namespace {

// The sample rate of every case, also used to compute the expected phase of the delay.
constexpr double kRate = 48000;

// The wrapped difference of two angles in degrees.
double angle_between(double a, double b) {
  // std::remainder folds the difference into [-180, 180], so 179 against -179 gives -2 rather than
  // 358.
  return std::remainder(a - b, 360.0);
}

// Each case gives the first samples of the output to a unit impulse, with the exact magnitude in
// dB and phase in degrees expected at any frequency. Half gain is 20 log10 0.5 = -6.0206 dB.
TEST(Response, KnownImpulseResponsesGiveTheirMagnitudeAndPhase) {
  struct Case {
    const char* name;
    std::vector<float> response;
    double (*magnitude_db)(double hz);
    double (*phase)(double hz);
  };
  const Case cases[] = {
      {"half gain", {0.5f}, [](double) { return -6.0206; }, [](double) { return 0.0; }},
      {"inverted", {-1.0f}, [](double) { return 0.0; }, [](double) { return 180.0; }},
      {"delay of 3",
       {0, 0, 0, 1},
       [](double) { return 0.0; },
       [](double hz) { return -360.0 * hz * 3 / kRate; }},
      // The average of two neighbours: |cos(pi f / rate)| and half a sample of delay.
      {"two-tap average",
       {0.5f, 0.5f},
       [](double hz) { return 20 * std::log10(std::cos(std::numbers::pi * hz / kRate)); },
       [](double hz) { return -180.0 * hz / kRate; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rest of the 4096 samples stay zero, so the output matches the impulse's length.
    std::vector<float> output(4096, 0.0f);
    std::copy(c.response.begin(), c.response.end(), output.begin());
    const auto points = frequency_response(impulse(4096), output, {.rate = kRate});
    ASSERT_GT(points.size(), 100u);
    // The first point must lie within rate/8192, about 5.9 Hz, of 20 Hz, and the last must be
    // exactly Nyquist, 24 kHz.
    EXPECT_NEAR(points.front().frequency, 20.0, kRate / 8192);
    EXPECT_EQ(points.back().frequency, kRate / 2);
    for (const auto& p : points) {
      // The two-tap average's magnitude falls toward minus infinity at Nyquist, so points above 20
      // kHz are not compared.
      if (p.frequency > 20000 && c.response.size() == 2) continue;  // near its zero at Nyquist
      ASSERT_NEAR(p.magnitude_db, c.magnitude_db(p.frequency), 1e-6) << p.frequency;
      // Phases are compared through the wrapped difference, so the inverted case passes whether
      // 180 or -180 is reported.
      ASSERT_NEAR(angle_between(p.phase_degrees, c.phase(p.frequency)), 0.0, 1e-6) << p.frequency;
    }
  }
}

TEST(Response, PointsAreLogSpacedDistinctBinsUpToNyquist) {
  // Four log-spaced points from 20 to 20000 step by a factor of ten: 20, 200, 2000, 20000.
  const auto frequencies = log_frequencies(20, 20000, 4);
  ASSERT_EQ(frequencies.size(), 4u);
  EXPECT_DOUBLE_EQ(frequencies[0], 20);
  EXPECT_NEAR(frequencies[1], 200, 1e-9);
  EXPECT_NEAR(frequencies[3], 20000, 1e-9);
  // A short recording resolves few bins: each comes once, in order.
  std::vector<float> output(64, 0.0f);
  output[0] = 1;
  // With 64 samples, the first bin above 0 Hz is rate/128 = 375 Hz. Asking for 600 points must
  // still give strictly rising frequencies and at most 64 points, so repeated bins are dropped.
  const auto points = frequency_response(impulse(64), output, {.rate = kRate, .points = 600});
  ASSERT_FALSE(points.empty());
  EXPECT_EQ(points.front().frequency, kRate / 128);  // the first bin above 0 Hz
  for (std::size_t i = 1; i < points.size(); ++i) {
    EXPECT_GT(points[i].frequency, points[i - 1].frequency);
  }
  EXPECT_LE(points.size(), 64u);
}

TEST(Response, ASweepThroughAGainGivesTheGainWhereTheSweepHasEnergy) {
  const auto sweep = sine_sweep(kRate, 24000, 10, kRate * 0.48);
  std::vector<float> output(32000, 0.0f);
  // The output is the sweep at half gain, zero-padded to 32000 samples. Every point must read
  // -6.0206 dB and zero phase within 1e-3, and the first must lie below 25 Hz.
  for (std::size_t i = 0; i < sweep.size(); ++i) output[i] = sweep[i] * 0.5f;
  const auto points = frequency_response(sweep, output, {.rate = kRate});
  ASSERT_GT(points.size(), 400u);
  EXPECT_LT(points.front().frequency, 25.0);
  for (const auto& p : points) {
    ASSERT_NEAR(p.magnitude_db, -6.0206, 1e-3) << p.frequency;
    ASSERT_NEAR(p.phase_degrees, 0.0, 1e-3) << p.frequency;
  }
  // Silence gives the floor, not infinities.
  const auto silent = frequency_response(impulse(256), std::vector<float>(256, 0.0f), {});
  ASSERT_FALSE(silent.empty());
  EXPECT_EQ(silent.front().magnitude_db, kSilenceDb);
}

TEST(Picture, SvgAndPngAreValidWhateverTheTextsHold) {
  // The title mixes markup characters, a control byte and bytes XML text does not allow, and none
  // of them may break the SVG.
  Figure figure{.title = "A <b>&\"name\" \x01\xff\xef\xbf\xbe"};
  figure.notes = {"48000 Hz", "Gain 0.50x"};
  Panel magnitude{.title = "Magnitude", .y_min = -18, .y_max = 6, .y_step = 6, .y_unit = " dB"};
  magnitude.curves.push_back({{{20, -6}, {24000, -6}}, {0, 0, 1}, "left & <right>"});
  // A waveform panel on a seconds axis with y_step 0, fed 48000 points below.
  Panel wave{.title = "Waveform", .x_axis = Axis::Seconds, .x_max = 1, .y_step = 0};
  Curve long_curve;
  for (int i = 0; i < 48000; ++i) long_curve.points.emplace_back(i / 48000.0, std::sin(i * 0.01));
  wave.curves.push_back(std::move(long_curve));
  figure.panels = {magnitude, wave};

  const auto svg = figure_svg(figure);
  // libxml must parse the whole SVG with network access off and error output silenced. On failure,
  // the first 600 characters are printed.
  xmlDocPtr doc = xmlReadMemory(svg.data(), static_cast<int>(svg.size()), "figure.svg", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  ASSERT_NE(doc, nullptr) << svg.substr(0, 600);
  EXPECT_STREQ(reinterpret_cast<const char*>(xmlDocGetRootElement(doc)->name), "svg");
  xmlFreeDoc(doc);
  // The title's markup characters must appear escaped as entities.
  EXPECT_NE(svg.find("A &lt;b&gt;&amp;&quot;name&quot;"), std::string::npos);
  // A long waveform is drawn as its envelope: a few points per pixel column.
  EXPECT_LT(svg.size(), 200'000u);

  const auto png = figure_png(figure);
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // Feeds cairo the PNG bytes from the string in the lengths it asks for, failing the read if
  // fewer bytes remain than asked.
  struct Reader {
    const std::string& bytes;
    std::size_t at = 0;
  } reader{png};
  cairo_surface_t* image = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* data, unsigned int length) {
        auto* r = static_cast<Reader*>(closure);
        if (r->bytes.size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
        std::copy_n(r->bytes.data() + r->at, length, data);
        r->at += length;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  EXPECT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
  // The image is 1200 pixels wide and as tall as figure_height rounded up.
  EXPECT_EQ(cairo_image_surface_get_width(image), 1200);
  EXPECT_EQ(cairo_image_surface_get_height(image),
            static_cast<int>(std::ceil(figure_height(figure))));
  cairo_surface_destroy(image);
}

TEST(Picture, ParameterListsWrapAndSayWhatWasLeftOut) {
  const std::vector<std::string> items(40, "Parameter 0.50");
  // Forty identical items must be cut to three lines, the last saying how many more were left out.
  // Two short items join on one line with the separator.
  const auto lines = wrap_items(items, ", ", 400, 10, 3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines.back().find(" more"), std::string::npos);
  EXPECT_EQ(wrap_items({"a", "b"}, ", ", 400, 10, 3), std::vector<std::string>{"a, b"});
}

}  // namespace
}  // namespace orvane::tool
