/*
 * Checks the rate code, the time-out and the mode bytes against worked numbers. The tests fill a
 * fresh record, run the arithmetic on it and read the results from the same record. Because
 * computeRateCode overwrites sampleRate, a later step in a test works from the actual rate, not
 * the entered one.
 */
#include "core/rate_arithmetic.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "core/mode_bytes.h"
#include "core/session_state.h"

namespace kvtool {
namespace {

std::string menuRate(float rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(rate));
    return text;
}

// One entered rate with what the record must hold afterwards; high is the whole of modeByte2,
// which computeRateCode leaves without flag bits.
struct RateCase {
    float entered;
    int code;
    int low;
    int high;
    const char* shown;
};

TEST(RateCode, EnteredRatesGiveTheirCodeAndActualRate) {
    // For 60 Hz, 19531.25 / 60 = 325.52 rounds to 326 = 1 * 256 + 70, and 19531.25 / 326 = 59.91
    // is shown as 59.9.
    const RateCase cases[] = {
        {10.0f, 1953, 161, 7, "10.0"}, {50.0f, 391, 135, 1, "50.0"},
        {60.0f, 326, 70, 1, "59.9"},   {100.0f, 195, 195, 0, "100.2"},
        {1000.0f, 20, 20, 0, "976.6"}, {1027.0f, 19, 19, 0, "1028.0"},
        {312.5f, 62, 62, 0, "315.0"},  // quotient 62.5 goes to the even neighbour
    };
    for (const auto& c : cases) {
        SessionState state;
        state.sampleRate = c.entered;
        state.averagingFactor = 1;
        computeRateCode(state);
        EXPECT_EQ(state.rateCode, c.code) << c.entered;
        EXPECT_EQ(state.rateCodeLow, c.low) << c.entered;
        EXPECT_EQ(state.modeByte2, c.high) << c.entered;
        EXPECT_EQ(menuRate(state.sampleRate), c.shown) << c.entered;
        // Running it again on its own result changes nothing.
        const float actual = state.sampleRate;
        computeRateCode(state);
        EXPECT_EQ(state.rateCode, c.code);
        // Exact equality holds because the same code divides the same clock again and gives the
        // same float.
        EXPECT_EQ(state.sampleRate, actual);
    }
}

TEST(RateCode, TenHertzIsStoredAsTheRateTheCodeGives) {
    SessionState state;
    state.sampleRate = 10.0f;
    state.averagingFactor = 1;
    computeRateCode(state);
    EXPECT_FLOAT_EQ(state.sampleRate, 19531.25f / 1953.0f);
    EXPECT_NEAR(state.sampleRate, 10.00064f, 0.000005f);
}

TEST(Timeout, FollowsAveragingRateAndBaud) {
    SessionState state;
    state.sampleRate = 10.0f;
    state.averagingFactor = 1;
    state.baudIndex = 0;
    computeRateCode(state);
    // 1 / 10.00064 + 0 / 10 + 2 is just under 2.1.
    EXPECT_NEAR(state.timeoutSeconds, 2.1f, 0.001f);

    state.averagingFactor = 32768;
    state.baudIndex = 5;
    // Only the time-out is worked out again; sampleRate is still the 10.00064 left by
    // computeRateCode.
    computeTimeout(state);
    // 32768 / 10.00064 + 0.5 + 2: about 3279 s, the 0.5 s of 300 baud in it.
    EXPECT_NEAR(state.timeoutSeconds, 3279.09f, 0.01f);
}

TEST(RateCode, StorableRatesAreThoseWithAnElevenBitCode) {
    EXPECT_TRUE(sampleRateStorable(10.0f));
    EXPECT_TRUE(sampleRateStorable(1027.0f));
    EXPECT_TRUE(sampleRateStorable(9.6f));   // code 2035
    EXPECT_FALSE(sampleRateStorable(9.5f));  // code 2056 needs 12 bits
    EXPECT_FALSE(sampleRateStorable(0.0f));
    EXPECT_FALSE(sampleRateStorable(-10.0f));
    EXPECT_FALSE(sampleRateStorable(40000.0f));  // code 0
}

TEST(ModeBytes, WorkedExamples) {
    SessionState state;
    state.gain = 1;
    state.wordLengthFlag = WORD_LENGTH_24_FLAG;
    state.polarityCode = POLARITY_BIPOLAR;
    state.sampleRate = 10.0f;
    state.averagingFactor = 1;
    buildModeBytes(state);
    EXPECT_EQ(state.rateCode, 1953);
    EXPECT_EQ(state.modeByte1, 0);
    // 135 is 128 for the 24-bit flag plus 7, the high bits of code 1953.
    EXPECT_EQ(state.modeByte2, 135);
    EXPECT_EQ(state.rateCodeLow, 161);

    state.gain = 128;
    state.standby = 1;
    state.polarityCode = POLARITY_UNIPOLAR;
    state.sampleRate = 1027.0f;
    buildModeBytes(state);
    EXPECT_EQ(state.rateCode, 19);
    EXPECT_EQ(state.modeByte1, 29);
    // 144 is 128 for 24 bits plus 16 for unipolar. Code 19 has no high bits, and the 7 from the
    // first build must not linger.
    EXPECT_EQ(state.modeByte2, 144);
    EXPECT_EQ(state.rateCodeLow, 19);
    EXPECT_FLOAT_EQ(state.sampleRate, 19531.25f / 19.0f);
}

TEST(ModeBytes, GainCodesAreTheBaseTwoLogarithm) {
    int expected = 0;
    // Gains double from 1 to 128, so the expected codes run from 0 to 7.
    for (int gain = 1; gain <= 128; gain *= 2) EXPECT_EQ(gainCodeOf(gain), expected++) << gain;
}

}  // namespace
}  // namespace kvtool
