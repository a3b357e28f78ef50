// Audio Unit parameter ranges, value texts and number parsing.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "formats/au/params.h"

namespace orvane::au {
namespace {

// NaN and infinity serve both as range bounds and as inputs, to check that every result still
// comes out as a finite number.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Builds a range through make_range with a fixed first argument, so each case states only the
// bounds, the display flags and the unit.
Range range(float min, float max, std::uint32_t flags = 0, std::uint32_t param_unit = 0) {
  return make_range(7, min, max, flags, param_unit);
}

TEST(AuParams, EveryDisplayCurveAndItsInverse) {
  struct Case {
    std::uint32_t curve;
    float min, max;
    float plain;
    double normal;
  };
  // Traced cases: linear -10..10 at 5 gives (5+10)/20 = 0.75, and the square root of 0.25 gives
  // 0.5. Cubed on 0..2 at 1 gives (1/2)^3 = 0.125. Logarithmic 20..20000 at 632.456 gives
  // log(31.62)/log(1000) = 1.5/3 = 0.5. With the clump flag, 1..100 at 10 also gives 0.5.
  for (const Case& c : {
           Case{0, -10, 10, 5, 0.75},
           Case{kAudioUnitParameterFlag_DisplaySquareRoot, 0, 1, 0.25f, 0.5},
           Case{kAudioUnitParameterFlag_DisplaySquared, 0, 1, 0.5f, 0.25},
           Case{kAudioUnitParameterFlag_DisplayCubed, 0, 2, 1, 0.125},
           Case{kAudioUnitParameterFlag_DisplayCubeRoot, 0, 1, 0.125f, 0.5},
           Case{kAudioUnitParameterFlag_DisplayExponential, 0, 1, 0.5f,
                (std::exp(0.5) - 1) / (std::exp(1.0) - 1)},
           Case{kAudioUnitParameterFlag_DisplayLogarithmic, 20, 20000, 632.456f, 0.5},
           Case{kAudioUnitParameterFlag_DisplayLogarithmic, 0, 100, 25,
                0.25},  // no logarithm from 0: linear
           Case{kAudioUnitParameterFlag_DisplayLogarithmic | kAudioUnitParameterFlag_HasClump, 1,
                100, 10, 0.5},
           Case{6u << 16, 0, 4, 1, 0.25},  // an unknown curve is linear
       }) {
    const Range r = range(c.min, c.max, c.curve);
    EXPECT_NEAR(to_normal(r, c.plain), c.normal, 1e-5) << std::hex << c.curve;
    // The tolerance scales with the span, so a wide range such as 20..20000 gets a proportionate
    // allowance.
    EXPECT_NEAR(from_normal(r, c.normal), c.plain, 1e-3 * (c.max - c.min)) << std::hex << c.curve;
    // Going from normal to plain and back must land on the same normal at both ends and in
    // between, for every curve.
    for (const double n : {0.0, 0.1, 0.5, 0.9, 1.0}) {
      EXPECT_NEAR(to_normal(r, from_normal(r, n)), n, 1e-5) << std::hex << c.curve << " at " << n;
    }
    // Values outside the range are clamped before the curve. Twice the maximum plus one gives
    // exactly 1, and a negative normal gives exactly the minimum.
    EXPECT_EQ(to_normal(r, c.max * 2 + 1), 1.0) << "clamped";
    EXPECT_EQ(from_normal(r, -0.5), c.min) << "clamped";
  }
}

TEST(AuParams, SteppedRangesRoundToWholeSteps) {
  const Range indexed =
      range(0, 3, kAudioUnitParameterFlag_DisplaySquared, kAudioUnitParameterUnit_Indexed);
  // The Indexed unit makes the range stepped even with a curve flag set, so normals map linearly
  // onto whole steps.
  EXPECT_TRUE(indexed.stepped);
  EXPECT_EQ(from_normal(indexed, 0.5), 2.0f);  // 1.5 rounds away from zero; no curve
  // 0.49 of 0..3 is 1.47, which rounds down to 1.
  EXPECT_EQ(from_normal(indexed, 0.49), 1.0f);
  EXPECT_DOUBLE_EQ(to_normal(indexed, 2), 2.0 / 3.0);
  // A stepped range has max minus min steps, so 3 here and 1 for a 0..1 boolean. An empty 0..0
  // range still counts 1 step, and a continuous range has no count.
  EXPECT_EQ(steps(indexed), 3u);
  EXPECT_EQ(steps(range(0, 1, 0, kAudioUnitParameterUnit_Boolean)), 1u);
  EXPECT_EQ(steps(range(0, 0, 0, kAudioUnitParameterUnit_Indexed)), 1u);
  EXPECT_EQ(steps(range(0, 3)), std::nullopt);
}

TEST(AuParams, BoundsThatAreNotNumbersGiveNumbers) {
  struct Case {
    float min, max;
    float safe_min, safe_max;
  };
  constexpr float kBig = std::numeric_limits<float>::max();
  for (const Case& c : {
           // make_range repairs bounds. A maximum below the minimum, or a NaN bound, takes the
           // other bound. Two NaNs become 0..0, and infinities shrink to the largest finite float.
           Case{5, 1, 5, 5},  // maximum below minimum
           Case{kNaN, 4, 4, 4},
           Case{2, kNaN, 2, 2},
           Case{kNaN, kNaN, 0, 0},
           Case{-kInf, kInf, -kBig, kBig},
           Case{1, kInf, 1, kBig},
           Case{kInf, 1, kBig, kBig},
       }) {
    // The repair must hold for every curve flag and for both a generic and an indexed unit.
    for (const std::uint32_t flags : {0u, std::uint32_t{kAudioUnitParameterFlag_DisplayLogarithmic},
                                      std::uint32_t{kAudioUnitParameterFlag_DisplayExponential}}) {
      for (const std::uint32_t param_unit : {0u, 1u}) {  // generic, indexed
        const Range r = make_range(1, c.min, c.max, flags, param_unit);
        EXPECT_EQ(r.min, c.safe_min);
        EXPECT_EQ(r.max, c.safe_max);
        // For any input, even NaN or an infinity, to_normal must stay within 0..1 and from_normal
        // must return a finite value.
        for (const float plain : {kNaN, -kInf, kInf, 0.0f, 3.0f}) {
          const double n = to_normal(r, plain);
          EXPECT_TRUE(n >= 0.0 && n <= 1.0) << c.min << ".." << c.max << " " << plain;
        }
        for (const double n : {0.0, 0.5, 1.0, static_cast<double>(kNaN)}) {
          EXPECT_TRUE(std::isfinite(from_normal(r, n))) << c.min << ".." << c.max << " " << n;
        }
      }
    }
  }
  // A flat range has nothing to map: every plain value is normal 0, and every normal is the
  // minimum.
  const Range flat = range(5, 1);
  EXPECT_EQ(to_normal(flat, 9), 0.0);
  EXPECT_EQ(from_normal(flat, 0.7), 5.0f);
  // The span from -max to max float far exceeds 32 bits, so the step count saturates at the
  // largest 32-bit value rather than wrapping.
  EXPECT_EQ(steps(make_range(1, -kInf, kInf, 0, kAudioUnitParameterUnit_Indexed)), 4294967295u);
}

// The range uses the same unit as the parameter and defaults to 0..100000, so every test value is
// in range. The optional label becomes the custom unit name.
Param param(std::uint32_t param_unit, float min = 0, float max = 100000, std::string label = {}) {
  Param p;
  p.param_unit = param_unit;
  p.range = make_range(1, min, max, 0, param_unit);
  p.unit_name = std::move(label);
  return p;
}

// Suffixes differ in spacing. Most take a space (s, Hz, dB, ct), while %, the degree sign, x and
// :1 attach directly. A custom name is spaced ("dots") except "x", which attaches. An empty custom
// name and units 18 and 27 add nothing.
TEST(AuParams, ValueTextsWithTheirUnits) {
  struct Case {
    Param param;
    float plain;
    const char* text;
  };
  // The digit count follows the magnitude: under 10 keeps two decimals (3.14, 1.50 s), under 100
  // keeps one (42.0, 12.3%), and from 100 up keeps none (440, 999 Hz). The magnitude is judged
  // before rounding, so -99.96 keeps one decimal and prints -100.0. Hertz switch to kHz from a
  // magnitude of 1000 with the same rule: 1000 gives 1.00 kHz, 12000 gives 12.0 kHz.
  for (const Case& c : {
           Case{param(kAudioUnitParameterUnit_Generic, -1000), 3.14159f, "3.14"},
           Case{param(kAudioUnitParameterUnit_Generic, -1000), 42.0f, "42.0"},
           Case{param(kAudioUnitParameterUnit_Generic, -1000), 440.0f, "440"},
           Case{param(kAudioUnitParameterUnit_Generic, -1000), -99.96f, "-100.0"},
           Case{param(kAudioUnitParameterUnit_Percent), 12.345f, "12.3%"},
           Case{param(kAudioUnitParameterUnit_Seconds), 1.5f, "1.50 s"},
           Case{param(kAudioUnitParameterUnit_SampleFrames), 256, "256 smp"},
           Case{param(kAudioUnitParameterUnit_Phase), 90, "90.0\u00B0"},
           Case{param(kAudioUnitParameterUnit_Rate), 2, "2.00x"},
           Case{param(kAudioUnitParameterUnit_Hertz), 999, "999 Hz"},
           Case{param(kAudioUnitParameterUnit_Hertz), 1000, "1.00 kHz"},
           Case{param(kAudioUnitParameterUnit_Hertz), 1500, "1.50 kHz"},
           Case{param(kAudioUnitParameterUnit_Hertz), 12000, "12.0 kHz"},
           Case{param(kAudioUnitParameterUnit_Hertz, -20000), -1500, "-1.50 kHz"},
           Case{param(kAudioUnitParameterUnit_Cents), 5, "5.00 ct"},
           Case{param(kAudioUnitParameterUnit_RelativeSemiTones), 12, "12.0 st"},
           Case{param(kAudioUnitParameterUnit_Decibels, -100), -6, "-6.00 dB"},
           Case{param(kAudioUnitParameterUnit_Degrees), 180, "180\u00B0"},
           Case{param(kAudioUnitParameterUnit_EqualPowerCrossfade), 50, "50.0%"},
           Case{param(kAudioUnitParameterUnit_AbsoluteCents), 1200, "1200 ct"},
           Case{param(kAudioUnitParameterUnit_Octaves), 1, "1.00 oct"},
           Case{param(kAudioUnitParameterUnit_BPM), 120, "120 BPM"},
           Case{param(kAudioUnitParameterUnit_Beats), 4, "4.00 beats"},
           Case{param(kAudioUnitParameterUnit_Milliseconds), 20, "20.0 ms"},
           Case{param(kAudioUnitParameterUnit_Ratio), 4, "4.00:1"},
           Case{param(kAudioUnitParameterUnit_CustomUnit, 0, 10, "dots"), 1, "1.00 dots"},
           Case{param(kAudioUnitParameterUnit_CustomUnit, 0, 10, "x"), 1, "1.00x"},
           Case{param(kAudioUnitParameterUnit_CustomUnit), 1, "1.00"},
           Case{param(18), 1, "1.00"},  // pan: no suffix
           Case{param(27), 1, "1.00"},
           Case{param(kAudioUnitParameterUnit_Boolean, 0, 1), 0.3f, "Off"},
           Case{param(kAudioUnitParameterUnit_Boolean, 0, 1), 0.5f, "On"},
       }) {
    // Boolean units print Off below 0.5 and On from 0.5 up.
    EXPECT_EQ(value_text(c.param, c.plain), c.text) << c.param.param_unit << " " << c.plain;
  }
}

TEST(AuParams, IndexedValuesByName) {
  // On 0..2, from_normal(0.5) is index 1, so the text is "B". Past the last name, the numeric text
  // is used instead.
  Param indexed = param(kAudioUnitParameterUnit_Indexed, 0, 2);
  indexed.value_strings = {"A", "B", "C"};
  EXPECT_EQ(value_text(indexed, from_normal(indexed.range, 0.5)), "B");
  EXPECT_EQ(value_text(indexed, from_normal(indexed.range, 1.0)), "C");
  EXPECT_EQ(value_text(indexed, -3), "A");  // below the first: the first
  EXPECT_EQ(value_text(indexed, 3), "3.00");
  // Names match regardless of case and return the index in normal form: "b" is index 1 of 0..2, so
  // 0.5.
  EXPECT_EQ(text_value(indexed, "b"), 0.5);
  EXPECT_EQ(text_value(indexed, "2"), 1.0);  // not a name: a number
  EXPECT_EQ(text_value(indexed, "D"), std::nullopt);
}

TEST(AuParams, TextsBackToNormalizedValues) {
  // Yes, on and true read as 1, and no, off and false read as 0, in any case. Numbers are read and
  // then rounded at 0.5, like the displayed text.
  const Param boolean = param(kAudioUnitParameterUnit_Boolean, 0, 1);
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  for (const Case& c :
       {Case{"YES", 1.0}, Case{"on", 1.0}, Case{"True", 1.0}, Case{"off", 0.0}, Case{"No", 0.0},
        Case{"false", 0.0}, Case{"0.3", 0.0}, Case{"0.5", 1.0}, Case{"maybe", std::nullopt}}) {
    EXPECT_EQ(text_value(boolean, c.text), c.value) << c.text;
  }
  // "2.5 k" reads as 2500 Hz and comes back through the range's own to_normal.
  Param hertz = param(kAudioUnitParameterUnit_Hertz, 20, 20000);
  EXPECT_EQ(text_value(hertz, "2.5 k"), to_normal(hertz.range, 2500));
  EXPECT_EQ(text_value(hertz, "loud"), std::nullopt);
}

TEST(AuParams, NumbersInTexts) {
  struct Case {
    const char* text;
    std::optional<double> number;
  };
  // parse_number skips spaces and reads one optional sign, then digits with at most one point,
  // then an optional k (after optional spaces) that multiplies by 1000. Reading stops at the first
  // character that does not fit, so "1-2" gives 1, "12x k" gives 12 and "1e3" gives 1. A second
  // point, a second sign or a leading letter rejects the text, as does a lone sign or point.
  for (const Case& c : {
           Case{"440 Hz", 440},
           Case{"2.5 kHz", 2500},
           Case{"2.5k", 2500},
           Case{" -6 dB ", -6},
           Case{"+3", 3},
           Case{".5", 0.5},
           Case{"5.", 5},
           Case{"-.5K", -500},
           Case{"1-2", 1},  // a sign ends the number
           Case{"12x k", 12},
           Case{"", std::nullopt},
           Case{"-", std::nullopt},
           Case{".", std::nullopt},
           Case{"1.2.3", std::nullopt},
           Case{"--1", std::nullopt},
           Case{"k5", std::nullopt},
           Case{"inf", std::nullopt},
           Case{"1e3", 1},
       }) {
    EXPECT_EQ(parse_number(c.text), c.number) << c.text;
  }
  // There is no length limit: 400 nines overflow to infinity, and a 1 after 400 zeros underflows
  // to 0, instead of failing.
  EXPECT_EQ(parse_number(std::string(400, '9')), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_number("0." + std::string(400, '0') + "1"), 0.0);
}

}  // namespace
}  // namespace orvane::au
