/*
 * Measures a plug-in's frequency response from the signal sent in and the signal that came out,
 * and builds the two test signals. frequency_response transforms both with spectrum at one
 * zero-padded power-of-two size. It then takes the ratio output/input at bins spaced
 * logarithmically from the low limit to Nyquist, skipping bins where the input is too weak to
 * divide by. impulse and sine_sweep build the excitations that serve as that input.
 */
#include "tool/response.h"

#include <fftw3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <memory>
#include <numbers>

#include "wire/text.h"

namespace orvane::tool {
namespace {

using Complex = std::complex<double>;

// The spectrum (bins 0..n/2) of `signal`, zero-padded to `n` frames.
std::vector<Complex> spectrum(std::span<const float> signal, std::size_t n) {
  // Buffers from fftw_alloc_* must go back through fftw_free, so both are held with this deleter
  // and freed on every exit.
  struct Free {
    void operator()(void* p) const { fftw_free(p); }
  };
  std::unique_ptr<double, Free> in(fftw_alloc_real(n));
  std::unique_ptr<fftw_complex, Free> out(fftw_alloc_complex(n / 2 + 1));
  if (!in || !out) throw std::bad_alloc();
  std::fill_n(in.get(), n, 0.0);
  // A signal longer than n is cut and a shorter one zero-padded. The real-to-complex transform of
  // n values gives n/2 + 1 bins.
  std::copy_n(signal.begin(), std::min(signal.size(), n), in.get());
  // FFTW_ESTIMATE plans without trial runs that would overwrite the arrays, so the signal copied
  // in before planning survives.
  const fftw_plan plan =
      fftw_plan_dft_r2c_1d(static_cast<int>(n), in.get(), out.get(), FFTW_ESTIMATE);
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  std::vector<Complex> bins(n / 2 + 1);
  for (std::size_t k = 0; k < bins.size(); ++k) bins[k] = {out.get()[k][0], out.get()[k][1]};
  return bins;
}

}  // namespace

// Points are spaced geometrically: low 20, high 20000 and count 4 give 20, 200, 2000 and 20000. A
// count of 1 gives just low; a count of 0 gives an empty list.
std::vector<double> log_frequencies(double low, double high, std::size_t count) {
  std::vector<double> frequencies(count);
  if (count == 1) frequencies[0] = low;
  for (std::size_t i = 0; i < count && count > 1; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(count - 1);
    frequencies[i] = low * std::pow(high / low, t);
  }
  return frequencies;
}

std::vector<ResponsePoint> frequency_response(std::span<const float> input,
                                              std::span<const float> output,
                                              const ResponseOptions& options) {
  // Room for the whole output, and for the input's tail to ring out without wrapping
  // around onto its start.
  const std::size_t length = std::max<std::size_t>({input.size(), output.size(), 2});
  // Example: a 48000-frame input and output give length 48000, doubled to 96000 and rounded up to
  // n = 131072.
  const std::size_t n = std::bit_ceil(input.size() > 1 ? 2 * length : length);
  const auto in = spectrum(input, n);
  const auto out = spectrum(output, n);
  double strongest = 0.0;
  for (const auto& bin : in) strongest = std::max(strongest, std::abs(bin));
  // Bins weaker than input_floor_db below the strongest input bin are skipped. At -60 dB the floor
  // is a thousandth of the peak magnitude.
  const double floor = strongest * std::pow(10.0, options.input_floor_db / 20.0);

  const double bin_hz = options.rate / static_cast<double>(n);
  const double nyquist = options.rate / 2;
  // The lowest frequency is at least one bin and at most Nyquist, so log_frequencies never starts
  // at 0.
  const double low = std::clamp(options.low, bin_hz, nyquist);
  std::vector<ResponsePoint> points;
  std::int64_t previous = -1;
  for (const double frequency :
       log_frequencies(low, nyquist, std::max<std::size_t>(options.points, 2))) {
    // Nearby low frequencies round to the same bin. Each bin is reported once, at its own
    // frequency k * bin_hz rather than the requested one.
    const auto k = std::clamp<std::int64_t>(round_nearest(frequency / bin_hz), 1,
                                            static_cast<std::int64_t>(n / 2));
    if (k == previous) continue;
    previous = k;
    const auto& x = in[static_cast<std::size_t>(k)];
    if (std::abs(x) <= floor || std::abs(x) == 0.0) continue;
    // H = Y/X. The magnitude is in dB, floored at kSilenceDb, and a zero output also gives
    // kSilenceDb. The phase is in degrees within -180..180.
    const Complex h = out[static_cast<std::size_t>(k)] / x;
    const double magnitude = std::abs(h);
    points.push_back(
        {static_cast<double>(k) * bin_hz,
         magnitude > 0.0 ? std::max(kSilenceDb, 20.0 * std::log10(magnitude)) : kSilenceDb,
         std::arg(h) * 180.0 / std::numbers::pi});
  }
  return points;
}

std::vector<float> impulse(std::size_t frames) {
  std::vector<float> signal(frames, 0.0f);
  // A single unit sample has a flat spectrum, so the output's spectrum is the response itself.
  if (!signal.empty()) signal[0] = 1.0f;
  return signal;
}

std::vector<float> sine_sweep(double rate, std::size_t frames, double low, double high) {
  std::vector<float> signal(frames, 0.0f);
  if (frames < 2) return signal;
  const double seconds = static_cast<double>(frames) / rate;
  const double ratio = std::log(high / low);
  // The fade is 5 ms of samples, at most a quarter of the signal and at least one sample: 240
  // samples at 48000 Hz.
  const auto fade =
      std::max<std::size_t>(1, std::min(frames / 4, static_cast<std::size_t>(rate * 0.005)));
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    // Exponential sweep: the phase is the integral of a frequency rising from low at t = 0 to high
    // at the end, so each octave takes the same time.
    const double phase =
        2 * std::numbers::pi * low * seconds / ratio * (std::exp(t / seconds * ratio) - 1.0);
    // Peak amplitude is 0.5, ramped linearly up from 0 at the first sample and down to 0 at the
    // last.
    double gain = 0.5;
    if (i < fade) gain *= static_cast<double>(i) / static_cast<double>(fade);
    if (frames - 1 - i < fade)
      gain *= static_cast<double>(frames - 1 - i) / static_cast<double>(fade);
    signal[i] = static_cast<float>(gain * std::sin(phase));
  }
  return signal;
}

}  // namespace orvane::tool
