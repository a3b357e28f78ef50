#pragma once
// The frequency response of a plug-in from what it made of a known signal: the
// spectrum of the output divided by that of the input (for an impulse, the output's
// spectrum itself), read at frequencies spaced evenly on a logarithmic axis.

#include <cstddef>
#include <span>
#include <vector>

namespace orvane::tool {

/// The response at one frequency.
struct ResponsePoint {
  double frequency = 0.0;      // Hz
  double magnitude_db = 0.0;   // 20 log10 |H|, at least kSilenceDb
  double phase_degrees = 0.0;  // arg H, -180..180
};

/// The magnitude given to frequencies where the output is silent.
inline constexpr double kSilenceDb = -240.0;

struct ResponseOptions {
  double rate = 48000.0;
  double low = 20.0;         // lowest frequency shown, Hz (at least one bin)
  std::size_t points = 600;  // frequencies asked for from `low` to half the rate
  /// Frequencies where the input's spectrum is weaker than this (relative to its
  /// strongest) say nothing about the plug-in and are left out.
  double input_floor_db = -60.0;
};

/// `count` frequencies from `low` to `high`, evenly spaced in log frequency, both ends
/// included.
[[nodiscard]] std::vector<double> log_frequencies(double low, double high, std::size_t count);

/// The response of a linear system that turned `input` into `output` (each zero
/// past its end). Frequencies that fall into the same analysis bin are given once.
[[nodiscard]] std::vector<ResponsePoint> frequency_response(std::span<const float> input,
                                                            std::span<const float> output,
                                                            const ResponseOptions& options);

/// A unit impulse at frame 0, `frames` long.
[[nodiscard]] std::vector<float> impulse(std::size_t frames);

/// An exponential sine sweep from `low` to `high` Hz over `frames` frames at `rate`,
/// amplitude 0.5, with short fades at both ends.
[[nodiscard]] std::vector<float> sine_sweep(double rate, std::size_t frames, double low,
                                            double high);

}  // namespace orvane::tool
