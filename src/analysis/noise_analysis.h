// The noise of a run of readings the way a converter's data sheet gives it:
// the statistics in volts and counts with the effective and noise-free
// resolution, the histogram, the amplitude spectral density with its floor,
// the RMS over a band, the lines in it (mains named), and the Allan
// deviation. The dashboard, the noise sweep and the plot of a log all come
// here, so that every view of the same readings gives the same figures.
//
// The spectrum and the Allan deviation are taken at the rate the readings
// arrived (from their times), which is below the converter's set rate when
// the line cannot carry every conversion: the set band then folds, and the
// result says so.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "analysis/allan_deviation.h"
#include "analysis/noise_density.h"
#include "analysis/noise_lines.h"

namespace kvtool {

struct NoiseSeries {
    std::vector<double> seconds;  // when each reading arrived, any origin
    std::vector<double> counts;   // its raw count
    int wordBits = 24;            // 24 or 16
    bool unipolar = false;
    // Conversions a second the converter is set to: its sample rate over the
    // averaging factor; 0 when unknown.
    double setRateHz = 0.0;
};

struct NoiseOptions {
    // The band of bandRms; the whole band when left out.
    std::optional<double> bandLoHz;
    std::optional<double> bandHiHz;
    std::size_t segmentLength = 0;  // 0: chosen by the number of readings
};

struct NoiseStats {
    double meanVolts = 0.0;
    double sigmaVolts = 0.0;  // sample standard deviation (n - 1): the RMS noise
    double peakToPeakVolts = 0.0;
    double meanCount = 0.0;
    double sigmaCounts = 0.0;
    double peakToPeakCounts = 0.0;
    // log2(full scale / RMS noise) and log2(full scale / peak-to-peak noise),
    // in counts of the word: the word length less log2 of the noise, held to
    // the word length for noise below one count.
    double effectiveBits = 0.0;
    double noiseFreeBits = 0.0;
};

struct NoiseHistogram {
    std::vector<double> edgesVolts;  // bins + 1 edges, half a count off whole counts
    std::vector<std::size_t> counts;
};

struct BandNoise {
    double loHz = 0.0;
    double hiHz = 0.0;
    double rmsVolts = 0.0;
};

struct NoiseAnalysis {
    std::size_t readings = 0;
    double setRateHz = 0.0;
    double deliveredRateHz = 0.0;  // 0 when the times do not tell
    double nyquistHz = 0.0;        // of the delivered rate
    // The line delivers well below the set rate: what the converter passes
    // between nyquistHz and half the set rate shows folded in the spectrum,
    // from foldedFromHz up to nyquistHz.
    bool aliased = false;
    std::optional<double> foldedFromHz;

    std::optional<NoiseStats> stats;  // from 2 readings
    std::optional<NoiseHistogram> histogram;
    // From 64 readings with times that give a rate.
    std::optional<SpectralDensity> density;
    double floorPowerPerHz = 0.0;
    std::optional<BandNoise> band;
    std::vector<SpectralPeak> peaks;
    std::optional<AllanDeviation> allan;  // from 3 readings with a rate

    double floorVPerRootHz() const;
};

inline constexpr std::size_t NOISE_STATS_READINGS = 2;

// A delivered rate below this share of the set rate is aliased: above it,
// the few per cent of the band that fold lie where the converter's filter
// has already cut.
inline constexpr double ALIASING_SHARE = 0.9;

// Volts of a count as the screens read it, in double precision (their
// single-precision conversion keeps only about half a microvolt at 5 V).
double countVolts(double count, int wordBits, bool unipolar);
// Volts per count of the word.
double voltsPerCount(int wordBits, bool unipolar);

NoiseAnalysis analyseNoise(const NoiseSeries& series, const NoiseOptions& options = {});

}  // namespace kvtool
