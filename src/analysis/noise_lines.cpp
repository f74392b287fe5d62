#include "analysis/noise_lines.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace kvtool {

namespace {

// A line stands this far above the noise around it, in power.
constexpr double LINE_FACTOR = 10.0;
// A Hann-windowed line spreads over its bin and two on each side; three on
// each side hold all but a trace of it.
constexpr std::size_t LINE_HALF_WIDTH = 3;
// The noise around a line: this many bins on each side beyond the line.
constexpr std::size_t SURROUNDING_BINS = 16;
constexpr double MAINS_HZ[] = {50.0, 60.0};
constexpr int HIGHEST_HARMONIC = 40;

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

struct FloorBand {
    std::size_t first = 0;
    std::size_t last = 0;  // included
};

std::optional<FloorBand> floorBand(const SpectralDensity& density) {
    const std::size_t bins = density.powerPerHz.size();
    if (bins < 8) return std::nullopt;
    const std::size_t nyquistBin = bins - 1;
    const std::size_t first = std::max<std::size_t>(2, nyquistBin / 10);
    const std::size_t last = nyquistBin - 1;
    if (first >= last) return std::nullopt;
    return FloorBand{first, last};
}

// Where frequency f shows when sampled at fs.
double foldedFrequency(double f, double fs) {
    return std::fabs(f - fs * std::round(f / fs));
}

}  // namespace

double densityFloor(const SpectralDensity& density) {
    const auto band = floorBand(density);
    if (!band) return 0.0;
    const std::vector<double>& power = density.powerPerHz;
    const double bandMedian = median({power.begin() + static_cast<std::ptrdiff_t>(band->first),
                                      power.begin() + static_cast<std::ptrdiff_t>(band->last + 1)});
    std::vector<bool> line(power.size(), false);
    for (std::size_t k = band->first; k <= band->last; ++k) {
        if (power[k] <= LINE_FACTOR * bandMedian) continue;
        const std::size_t from = k > LINE_HALF_WIDTH ? k - LINE_HALF_WIDTH : 0;
        for (std::size_t j = from; j <= std::min(k + LINE_HALF_WIDTH, power.size() - 1); ++j)
            line[j] = true;
    }
    double sum = 0.0;
    std::size_t used = 0;
    for (std::size_t k = band->first; k <= band->last; ++k) {
        if (line[k]) continue;
        sum += power[k];
        ++used;
    }
    return used == 0 ? bandMedian : sum / static_cast<double>(used);
}

std::vector<SpectralPeak> findPeaks(const SpectralDensity& density, double floorPowerPerHz,
                                    double sampleRateHz, double bandTopHz, std::size_t most) {
    std::vector<SpectralPeak> peaks;
    const std::vector<double>& power = density.powerPerHz;
    const std::size_t bins = power.size();
    if (bins < 8 || !(floorPowerPerHz > 0.0)) return peaks;
    const double nyquist = density.hz.back();
    // The lowest bins carry the mean's and the drift's leakage, not lines.
    for (std::size_t k = 2; k + 1 < bins; ++k) {
        if (power[k] <= LINE_FACTOR * floorPowerPerHz) continue;
        if (power[k] < power[k - 1] || power[k] < power[k + 1]) continue;
        const std::size_t lineFrom = k - std::min(k - 1, LINE_HALF_WIDTH);
        const std::size_t lineTo = std::min(bins - 1, k + LINE_HALF_WIDTH);
        std::vector<double> around;
        for (std::size_t j = k > SURROUNDING_BINS + LINE_HALF_WIDTH
                                 ? k - SURROUNDING_BINS - LINE_HALF_WIDTH
                                 : 1;
             j < lineFrom; ++j)
            around.push_back(power[j]);
        for (std::size_t j = lineTo + 1; j < std::min(bins, lineTo + 1 + SURROUNDING_BINS); ++j)
            around.push_back(power[j]);
        const double background = around.empty() ? floorPowerPerHz : median(around);
        if (power[k] <= LINE_FACTOR * background) continue;

        double linePower = 0.0;
        double weighted = 0.0;
        for (std::size_t j = lineFrom; j <= lineTo; ++j) {
            const double above = std::max(0.0, power[j] - background);
            linePower += above;
            weighted += above * density.hz[j];
        }
        SpectralPeak peak;
        peak.hz = linePower > 0.0 ? weighted / linePower : density.hz[k];
        peak.vPerRootHz = density.vPerRootHz[k];
        // The density integrates to the line's mean square, A^2 / 2.
        peak.amplitudeVolts = std::sqrt(2.0 * linePower * density.binHz);

        // Mains and its harmonics up to the converter's band, where they
        // show at this rate; the lowest harmonic that fits names it.
        const double tolerance = std::max(1.5 * density.binHz, 0.002 * peak.hz);
        const double top = std::max(bandTopHz, nyquist);
        double bestError = tolerance;
        int bestHarmonic = HIGHEST_HARMONIC + 1;
        for (const double mains : MAINS_HZ) {
            for (int harmonic = 1; harmonic <= HIGHEST_HARMONIC && harmonic * mains <= top * 1.001;
                 ++harmonic) {
                const double at = foldedFrequency(harmonic * mains, sampleRateHz);
                const double error = std::fabs(at - peak.hz);
                if (error > tolerance) continue;
                if (harmonic < bestHarmonic || (harmonic == bestHarmonic && error < bestError)) {
                    bestHarmonic = harmonic;
                    bestError = error;
                    peak.label = "mains " + std::to_string(static_cast<int>(mains)) + " Hz";
                    if (harmonic > 1) peak.label += ", harmonic " + std::to_string(harmonic);
                    const double source = harmonic * mains;
                    peak.foldedFromHz.reset();
                    if (source > nyquist * 1.001) peak.foldedFromHz = source;
                }
            }
        }
        peaks.push_back(std::move(peak));
        k = lineTo;
    }
    std::sort(peaks.begin(), peaks.end(), [](const SpectralPeak& a, const SpectralPeak& b) {
        return a.amplitudeVolts > b.amplitudeVolts;
    });
    if (peaks.size() > most) peaks.resize(most);
    return peaks;
}

}  // namespace kvtool
