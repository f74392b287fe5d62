/*
 * Checks how volts become counts and bytes, where the test sine appears and how large the noise
 * is. The sine test gets its expected counts from countForVolts, so it relies on the conversion
 * that the first test compares with fixed numbers.
 */
#include "sim/signal_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace kvtool {
namespace {

// Bipolar mode spreads -5..5 V over the codes, so 0 V gives half of 2^24, 8388608. Unipolar mode
// spreads 0..5 V, so 2.5 V gives that same count. Full scale stops at the largest code, 65535 and
// not 65536.
TEST(SignalModel, CountsForVoltsByWordLengthAndPolarity) {
    struct Case {
        double volts;
        bool word24;
        bool unipolar;
        std::uint32_t count;
    };
    const std::vector<Case> cases = {
        {0.0, true, false, 8388608},  {-5.0, true, false, 0},  {5.0, true, false, 16777215},
        {7.0, true, false, 16777215},  // clipped
        {2.5, true, true, 8388608},   {-1.0, true, true, 0},   {2.5, false, true, 32768},
        {5.0, false, true, 65535},    {-5.0, false, false, 0}, {2.358597, true, false, 12345678},
    };
    for (const Case& c : cases) {
        ConverterSetup setup;
        setup.wordLength24 = c.word24;
        setup.unipolar = c.unipolar;
        EXPECT_NEAR(countForVolts(c.volts, setup), c.count, 1.0) << c.volts;
    }
    ConverterSetup setup;
    // The least significant byte comes first, and the word length decides between three bytes and
    // two.
    EXPECT_EQ(countBytes(0x123456, setup), (std::vector<std::uint8_t>{0x56, 0x34, 0x12}));
    setup.wordLength24 = false;
    EXPECT_EQ(countBytes(0x1234, setup), (std::vector<std::uint8_t>{0x34, 0x12}));
}

TEST(SignalModel, TestSineRidesOnTheInputChannelsOnly) {
    SignalModel model;
    model.noiseCounts = 0.0;
    model.sineHz = 50.0;
    model.sineVolts = 0.25;
    ConverterSetup setup;
    NoiseSource noise;
    // A 50 Hz period lasts 0.02 s, so channel 0 peaks at 0.5 + 0.25 V after 0.005 s and dips to
    // 0.5 - 0.25 V after 0.015 s.
    const double quarterPeriod = 1.0 / 200.0;
    struct Case {
        int channel;
        double time;
        double volts;
    };
    for (const Case& c : std::vector<Case>{{0, 0.0, 0.5},
                                           {0, quarterPeriod, 0.75},
                                           {0, 3 * quarterPeriod, 0.25},
                                           {5, quarterPeriod, 3.25},
                                           {7, quarterPeriod, 0.0},
                                           {6, quarterPeriod, 4.99}}) {
        EXPECT_NEAR(sampleCount(model, setup, c.channel, 0, noise, c.time),
                    countForVolts(c.volts, setup), 1.0)
            << c.channel << " at " << c.time;
    }
}

// Standard deviation of many readings of a steady input.
double spread(const SignalModel& model, const ConverterSetup& setup) {
    // The fixed seed makes each run draw the same noise, so the tolerances below cannot fail by
    // chance.
    NoiseSource noise(11);
    const int n = 4000;
    double sum = 0.0;
    double squares = 0.0;
    for (int i = 0; i < n; ++i) {
        const double c = sampleCount(model, setup, 7, 0, noise);
        sum += c;
        squares += c * c;
    }
    const double mean = sum / n;
    return std::sqrt(squares / n - mean * mean);
}

TEST(SignalModel, NoiseGrowsWithGainAndRateAndShrinksWithFilterAndAveraging) {
    SignalModel model;
    model.noiseCounts = 10.0;
    ConverterSetup base;
    base.filterIndex = 0;
    EXPECT_NEAR(spread(model, base), 10.0, 0.5);

    ConverterSetup gain16 = base;
    // Noise follows the square root of the gain: 10 * sqrt(16) = 40.
    gain16.gain = 16;
    EXPECT_NEAR(spread(model, gain16), 40.0, 2.0);

    ConverterSetup fast = base;
    fast.rateCode = 195;  // about 100 Hz
    EXPECT_NEAR(spread(model, fast), 10.0 * std::sqrt(100.16 / 10.0), 1.5);

    ConverterSetup wide = base;
    wide.filterIndex = 2;
    EXPECT_NEAR(spread(model, wide), 40.0, 2.0);

    ConverterSetup averaged = wide;
    // Exponent 4 averages 2^4 = 16 readings, which divides the noise by sqrt(16): 40 / 4 = 10.
    averaged.averagingExponent = 4;
    EXPECT_NEAR(spread(model, averaged), 10.0, 0.5);

    model.noiseCounts = 0.0;
    EXPECT_EQ(spread(model, wide), 0.0);
}

}  // namespace
}  // namespace kvtool
