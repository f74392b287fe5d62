#include "analysis/noise_analysis.h"

#include <algorithm>
#include <cmath>

#include "core/count_scale.h"

namespace kvtool {

namespace {

// One histogram bin a count while the spread is narrow; wider bins of whole
// counts beyond, about this many.
constexpr double HISTOGRAM_BINS = 64.0;

// An interval this many times the median one is a gap (a sleep, a module
// lost and found), not the line's pace.
constexpr double GAP_INTERVALS = 5.0;

// The readings' pace over the intervals between them, leaving out the gaps,
// so that one pause in a window does not pass for a slow line. The intervals
// are summed rather than their median taken: logged times are whole
// milliseconds, and a sum averages that rounding away.
double deliveredRate(const std::vector<double>& seconds) {
    if (seconds.size() < 2) return 0.0;
    std::vector<double> intervals;
    intervals.reserve(seconds.size() - 1);
    for (std::size_t i = 1; i < seconds.size(); ++i)
        intervals.push_back(seconds[i] - seconds[i - 1]);
    std::vector<double> sorted = intervals;
    const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
    std::nth_element(sorted.begin(), middle, sorted.end());
    const double gap = *middle * GAP_INTERVALS;
    long double span = 0.0L;
    std::size_t paced = 0;
    for (const double interval : intervals) {
        if (!(interval <= gap)) continue;
        span += interval;
        ++paced;
    }
    if (paced == 0 || !(span > 0.0L) || !std::isfinite(static_cast<double>(span))) return 0.0;
    return static_cast<double>(static_cast<long double>(paced) / span);
}

NoiseStats statistics(const std::vector<double>& counts, int wordBits, bool unipolar) {
    NoiseStats stats;
    const double n = static_cast<double>(counts.size());
    long double sum = 0.0L;
    for (const double count : counts) sum += count;
    const double mean = static_cast<double>(sum / counts.size());
    long double squares = 0.0L;
    for (const double count : counts) squares += (count - mean) * (count - mean);
    const auto [low, high] = std::minmax_element(counts.begin(), counts.end());
    const double scale = voltsPerCount(wordBits, unipolar);
    stats.meanCount = mean;
    stats.sigmaCounts = static_cast<double>(std::sqrt(squares / (n - 1.0)));
    stats.peakToPeakCounts = *high - *low;
    stats.meanVolts = countVolts(mean, wordBits, unipolar);
    stats.sigmaVolts = stats.sigmaCounts * scale;
    stats.peakToPeakVolts = stats.peakToPeakCounts * scale;
    const auto bits = [wordBits](double noiseCounts) {
        return noiseCounts < 1.0 ? static_cast<double>(wordBits)
                                 : static_cast<double>(wordBits) - std::log2(noiseCounts);
    };
    stats.effectiveBits = bits(stats.sigmaCounts);
    stats.noiseFreeBits = bits(stats.peakToPeakCounts);
    return stats;
}

NoiseHistogram histogram(const std::vector<double>& counts, int wordBits, bool unipolar) {
    NoiseHistogram result;
    const auto [lowest, highest] = std::minmax_element(counts.begin(), counts.end());
    const double low = std::round(*lowest);
    const double high = std::round(*highest);
    const double width = std::max(1.0, std::ceil((high - low + 1.0) / HISTOGRAM_BINS));
    const auto bins = static_cast<std::size_t>(std::floor((high - low) / width)) + 1;
    result.counts.assign(bins, 0);
    for (std::size_t i = 0; i <= bins; ++i) {
        const double edge = low - 0.5 + width * static_cast<double>(i);
        result.edgesVolts.push_back(countVolts(edge, wordBits, unipolar));
    }
    for (const double count : counts) {
        const auto bin = static_cast<std::size_t>(std::floor((std::round(count) - low) / width));
        ++result.counts[std::min(bin, bins - 1)];
    }
    return result;
}

}  // namespace

double voltsPerCount(int wordBits, bool unipolar) {
    return VOLTS_PER_COUNT_24 * (wordBits == 16 ? 256.0 : 1.0) * (unipolar ? 1.0 : 2.0);
}

double countVolts(double count, int wordBits, bool unipolar) {
    return count * voltsPerCount(wordBits, unipolar) - (unipolar ? 0.0 : 5.0);
}

double NoiseAnalysis::floorVPerRootHz() const {
    return std::sqrt(floorPowerPerHz);
}

NoiseAnalysis analyseNoise(const NoiseSeries& series, const NoiseOptions& options) {
    NoiseAnalysis result;
    const std::vector<double>& counts = series.counts;
    result.readings = counts.size();
    result.setRateHz = series.setRateHz;
    result.deliveredRateHz =
        series.seconds.size() == counts.size() ? deliveredRate(series.seconds) : 0.0;
    const double rate = result.deliveredRateHz;
    result.nyquistHz = rate / 2.0;
    // (Times that round off the rate's last digits fold nothing.)
    if (rate > 0.0 && series.setRateHz > rate * (1.0 + 1e-6)) {
        // What lies between the delivered Nyquist frequency and half the set
        // rate lands mirrored from the top of the shown band downwards.
        result.foldedFromHz = std::max(0.0, rate - series.setRateHz / 2.0);
        result.aliased = rate < ALIASING_SHARE * series.setRateHz;
    }
    if (counts.size() < NOISE_STATS_READINGS) return result;

    result.stats = statistics(counts, series.wordBits, series.unipolar);
    result.histogram = histogram(counts, series.wordBits, series.unipolar);
    if (!(rate > 0.0)) return result;

    // The spectrum and the Allan deviation in volts about the mean.
    const double scale = voltsPerCount(series.wordBits, series.unipolar);
    std::vector<double> volts(counts.size());
    const double mean = result.stats->meanCount;
    for (std::size_t i = 0; i < counts.size(); ++i) volts[i] = (counts[i] - mean) * scale;

    if (AllanDeviation allan = overlappingAllanDeviation(volts, rate); !allan.tauSeconds.empty())
        result.allan = std::move(allan);

    SpectralDensity density = welchDensity(volts, rate, options.segmentLength);
    if (density.hz.empty()) return result;
    result.floorPowerPerHz = densityFloor(density);
    const double lo = std::max(0.0, options.bandLoHz.value_or(0.0));
    const double hi = std::min(result.nyquistHz, options.bandHiHz.value_or(result.nyquistHz));
    result.band = BandNoise{lo, hi, bandRms(density, lo, hi)};
    const double bandTop = series.setRateHz > 0.0 ? series.setRateHz / 2.0 : result.nyquistHz;
    result.peaks = findPeaks(density, result.floorPowerPerHz, rate, bandTop);
    result.density = std::move(density);
    return result;
}

}  // namespace kvtool
