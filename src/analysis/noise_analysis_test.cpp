#include "analysis/noise_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace kvtool {
namespace {

constexpr double MID_SCALE = 8388608.0;  // 0 V bipolar, 24 bits

struct Signal {
    double sigmaCounts = 0.0;
    double rateHz = 100.0;
    double sineHz = 0.0;
    double sineVolts = 0.0;
};

// Readings evenly spaced at rateHz: Gaussian noise in counts and a sine in
// volts on mid-scale, rounded to whole counts as the converter gives them.
NoiseSeries syntheticSeries(const Signal& signal, std::size_t n, unsigned seed = 7) {
    std::mt19937_64 generator(seed);
    std::normal_distribution<double> gaussian(0.0, 1.0);
    const double scale = voltsPerCount(24, false);
    NoiseSeries series;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / signal.rateHz;
        const double sine =
            signal.sineVolts * std::sin(2.0 * std::numbers::pi * signal.sineHz * t) / scale;
        series.seconds.push_back(1000.0 + t);
        series.counts.push_back(
            std::round(MID_SCALE + sine + signal.sigmaCounts * gaussian(generator)));
    }
    series.setRateHz = signal.rateHz;
    return series;
}

TEST(NoiseAnalysis, StatisticsOfAFixedRunInCountsAndVolts) {
    NoiseSeries series;
    series.counts = {MID_SCALE, MID_SCALE + 2, MID_SCALE - 2, MID_SCALE};
    series.seconds = {0.0, 0.1, 0.2, 0.3};
    const NoiseAnalysis result = analyseNoise(series);
    ASSERT_TRUE(result.stats);
    const NoiseStats& stats = *result.stats;
    const double lsb = 2 * 2.980232e-07;
    EXPECT_DOUBLE_EQ(stats.meanCount, MID_SCALE);
    EXPECT_NEAR(stats.meanVolts, MID_SCALE * lsb - 5.0, 1e-12);
    EXPECT_NEAR(stats.sigmaCounts, std::sqrt(8.0 / 3.0), 1e-12);
    EXPECT_NEAR(stats.sigmaVolts, std::sqrt(8.0 / 3.0) * lsb, 1e-15);
    EXPECT_EQ(stats.peakToPeakCounts, 4.0);
    EXPECT_NEAR(stats.peakToPeakVolts, 4.0 * lsb, 1e-15);
    EXPECT_NEAR(stats.effectiveBits, 24.0 - std::log2(std::sqrt(8.0 / 3.0)), 1e-12);
    EXPECT_DOUBLE_EQ(stats.noiseFreeBits, 22.0);
    EXPECT_DOUBLE_EQ(result.deliveredRateHz, 10.0);
    // One bin a count from 2 below to 2 above, edges half a count off.
    ASSERT_TRUE(result.histogram);
    EXPECT_EQ(result.histogram->counts, (std::vector<std::size_t>{1, 0, 2, 0, 1}));
    ASSERT_EQ(result.histogram->edgesVolts.size(), 6u);
    EXPECT_NEAR(result.histogram->edgesVolts.front(), (MID_SCALE - 2.5) * lsb - 5.0, 1e-12);
}

TEST(NoiseAnalysis, ResolutionIsHeldToTheWordBelowOneCount) {
    struct Case {
        std::vector<double> counts;
        int wordBits;
        double effective, noiseFree;
    };
    const Case cases[] = {
        {{100, 100, 100}, 24, 24, 24},       // no noise at all
        {{100, 101, 100, 101}, 16, 16, 16},  // 0.58 counts, 1 count peak to peak
        {{100, 108, 100, 108}, 16, 16 - std::log2(std::sqrt(64.0 / 3.0)), 13},
    };
    for (const Case& c : cases) {
        NoiseSeries series;
        series.counts = c.counts;
        series.wordBits = c.wordBits;
        const NoiseAnalysis result = analyseNoise(series);
        ASSERT_TRUE(result.stats);
        EXPECT_NEAR(result.stats->effectiveBits, c.effective, 1e-12);
        EXPECT_NEAR(result.stats->noiseFreeBits, c.noiseFree, 1e-12);
    }
}

TEST(NoiseAnalysis, WhiteNoiseGivesItsSigmaAndTheDensityOfItsRate) {
    struct Case {
        double sigmaCounts, rateHz;
        std::size_t n;
    };
    // One-sided white noise: PSD 2 sigma^2 / fs, so ASD sigma sqrt(2 / fs).
    const Case cases[] = {{10.0, 100.0, 65536}, {3.0, 976.5625, 32768}, {50.0, 9.3, 8192}};
    for (const Case& c : cases) {
        SCOPED_TRACE("sigma " + std::to_string(c.sigmaCounts) + " at " + std::to_string(c.rateHz));
        const NoiseAnalysis result = analyseNoise(syntheticSeries({c.sigmaCounts, c.rateHz}, c.n));
        ASSERT_TRUE(result.stats && result.density && result.band);
        const double sigma =
            std::hypot(c.sigmaCounts, std::sqrt(1.0 / 12.0)) * voltsPerCount(24, false);
        EXPECT_NEAR(result.stats->sigmaVolts / sigma, 1.0, 0.02);
        EXPECT_NEAR(result.deliveredRateHz, c.rateHz, 1e-6 * c.rateHz);
        EXPECT_NEAR(result.floorVPerRootHz() / (sigma * std::sqrt(2.0 / c.rateHz)), 1.0, 0.03);
        // The whole band's RMS is the noise's.
        EXPECT_NEAR(result.band->rmsVolts / sigma, 1.0, 0.03);
        EXPECT_TRUE(result.peaks.empty()) << result.peaks.front().hz;
        EXPECT_EQ(result.density->segmentLength, welchSegmentLength(c.n));
        EXPECT_EQ(result.density->segments, 2 * c.n / result.density->segmentLength - 1);
    }
}

TEST(NoiseAnalysis, BandRmsCoversOnlyItsBand) {
    NoiseOptions half;
    half.bandLoHz = 25.0;
    half.bandHiHz = 50.0;
    const NoiseSeries series = syntheticSeries({10.0, 100.0}, 65536);
    const NoiseAnalysis whole = analyseNoise(series);
    const NoiseAnalysis upper = analyseNoise(series, half);
    ASSERT_TRUE(whole.band && upper.band);
    EXPECT_DOUBLE_EQ(upper.band->loHz, 25.0);
    EXPECT_DOUBLE_EQ(upper.band->hiHz, 50.0);
    // White noise: half the band holds half the power.
    EXPECT_NEAR(upper.band->rmsVolts / whole.band->rmsVolts, std::sqrt(0.5), 0.02);
}

TEST(NoiseAnalysis, LinesAreFoundWithTheirAmplitudeAndMainsIsNamed) {
    struct Case {
        const char* what;
        double sineHz, rateHz, setRateHz;
        double showsAtHz;
        std::string label;
        std::optional<double> foldedFrom;
    };
    const Case cases[] = {
        {"a test sine", 20.0, 88.0, 88.0, 20.0, "", std::nullopt},
        {"mains", 50.0, 200.0, 200.0, 50.0, "mains 50 Hz", std::nullopt},
        {"a mains harmonic", 180.0, 976.5625, 976.5625, 180.0, "mains 60 Hz, harmonic 3",
         std::nullopt},
        // 199 Hz set, 88 readings a second delivered: 50 Hz shows at 38 Hz.
        {"folded mains", 50.0, 88.0, 199.0, 38.0, "mains 50 Hz", 50.0},
        {"a folded harmonic", 150.0, 88.0, 398.0, 26.0, "mains 50 Hz, harmonic 3", 150.0},
    };
    const double amplitude = 200e-6;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NoiseSeries series = syntheticSeries({4.0, c.rateHz, c.sineHz, amplitude}, 16384);
        series.setRateHz = c.setRateHz;
        const NoiseAnalysis result = analyseNoise(series);
        ASSERT_TRUE(result.density);
        ASSERT_EQ(result.peaks.size(), 1u);
        const SpectralPeak& peak = result.peaks.front();
        EXPECT_NEAR(peak.hz, c.showsAtHz, result.density->binHz / 4);
        EXPECT_NEAR(peak.amplitudeVolts / amplitude, 1.0, 0.03);
        EXPECT_EQ(peak.label, c.label);
        EXPECT_EQ(peak.foldedFromHz, c.foldedFrom);
        EXPECT_GT(peak.vPerRootHz, 10 * result.floorVPerRootHz());
    }
}

TEST(NoiseAnalysis, WhiteNoiseAllanDeviationFallsAsTheRootOfTau) {
    const NoiseAnalysis result = analyseNoise(syntheticSeries({20.0, 50.0}, 1 << 16));
    ASSERT_TRUE(result.allan && result.stats);
    const AllanDeviation& allan = *result.allan;
    ASSERT_GE(allan.tauSeconds.size(), 10u);
    EXPECT_DOUBLE_EQ(allan.tauSeconds.front(), 1.0 / 50.0);
    // At tau0 the Allan deviation of white noise is its sigma.
    EXPECT_NEAR(allan.adevVolts.front() / result.stats->sigmaVolts, 1.0, 0.02);
    // The log-log slope over the taus with enough terms to be steady.
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    const std::size_t used = allan.tauSeconds.size() - 3;
    for (std::size_t i = 0; i < used; ++i) {
        const double x = std::log(allan.tauSeconds[i]), y = std::log(allan.adevVolts[i]);
        sx += x, sy += y, sxx += x * x, sxy += x * y;
    }
    const double slope = (used * sxy - sx * sy) / (used * sxx - sx * sx);
    EXPECT_NEAR(slope, -0.5, 0.1);
}

TEST(NoiseAnalysis, ARandomWalkAllanDeviationRises) {
    NoiseSeries series = syntheticSeries({0.0, 10.0}, 1 << 14);
    std::mt19937_64 generator(3);
    std::normal_distribution<double> step(0.0, 2.0);
    double walk = 0.0;
    for (double& count : series.counts) count = std::round(count + (walk += step(generator)));
    const NoiseAnalysis result = analyseNoise(series);
    ASSERT_TRUE(result.allan);
    EXPECT_GT(result.allan->adevVolts[8], 8 * result.allan->adevVolts[0]);
}

TEST(NoiseAnalysis, SaysWhenTheLineCannotDeliverTheSetRate) {
    struct Case {
        double setRateHz, deliveredHz;
        bool aliased;
        std::optional<double> foldedFrom;
    };
    const Case cases[] = {
        {199.0, 88.0, true, 0.0},   // the whole shown band holds folded noise
        {100.0, 80.0, true, 30.0},  // 50..40 Hz lands on 30..40 Hz
        {10.0, 9.3, false, 4.3},    // the request's own time: not aliased
        {50.0, 50.0, false, std::nullopt},
        {0.0, 50.0, false, std::nullopt},  // the set rate unknown
    };
    for (const Case& c : cases) {
        NoiseSeries series = syntheticSeries({3.0, c.deliveredHz}, 256);
        series.setRateHz = c.setRateHz;
        const NoiseAnalysis result = analyseNoise(series);
        EXPECT_EQ(result.aliased, c.aliased) << c.setRateHz << " set, " << c.deliveredHz;
        ASSERT_EQ(result.foldedFromHz.has_value(), c.foldedFrom.has_value());
        if (c.foldedFrom) {
            EXPECT_NEAR(*result.foldedFromHz, *c.foldedFrom, 1e-9);
        }
        EXPECT_NEAR(result.nyquistHz, c.deliveredHz / 2, 1e-9);
    }
}

TEST(NoiseAnalysis, APauseInTheWindowIsNotTakenForASlowLine) {
    // 10 Hz set and 9.4 readings a second delivered, with a minute's sleep in
    // the middle and the times in whole milliseconds, as a log holds them.
    NoiseSeries series = syntheticSeries({3.0, 9.4}, 512);
    series.setRateHz = 10.0;
    for (std::size_t i = 256; i < series.seconds.size(); ++i) series.seconds[i] += 60.0;
    for (double& t : series.seconds) t = std::round(t * 1000.0) / 1000.0;
    const NoiseAnalysis result = analyseNoise(series);
    EXPECT_NEAR(result.deliveredRateHz, 9.4, 0.01);
    EXPECT_FALSE(result.aliased);
}

TEST(NoiseAnalysis, WhatTooFewReadingsCannotGive) {
    struct Case {
        std::size_t n;
        bool sameTimes;
        bool stats, density, allan;
    };
    const Case cases[] = {
        {0, false, false, false, false}, {1, false, false, false, false},
        {2, false, true, false, false},  {3, false, true, false, true},
        {63, false, true, false, true},  {64, false, true, true, true},
        {64, true, true, false, false},  // times that give no rate
    };
    for (const Case& c : cases) {
        NoiseSeries series = syntheticSeries({3.0, 10.0}, c.n);
        if (c.sameTimes) series.seconds.assign(c.n, 5.0);
        const NoiseAnalysis result = analyseNoise(series);
        EXPECT_EQ(result.readings, c.n);
        EXPECT_EQ(result.stats.has_value(), c.stats) << c.n;
        EXPECT_EQ(result.histogram.has_value(), c.stats) << c.n;
        EXPECT_EQ(result.density.has_value(), c.density) << c.n;
        EXPECT_EQ(result.band.has_value(), c.density) << c.n;
        EXPECT_EQ(result.allan.has_value(), c.allan) << c.n;
    }
}

}  // namespace
}  // namespace kvtool
