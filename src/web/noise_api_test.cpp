#include "web/noise_api.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace kvtool {
namespace {

using Json = nlohmann::json;
using Parameters = std::multimap<std::string, std::string>;

constexpr double READINGS_PER_SECOND = 88.0;

// n readings of channel 3 at 88 a second: a 20 Hz sine of 1 mV on 0 V with
// a little noise, the converter set to 199 Hz.
void pushSine(ReadingRing& ring, int n, int channel = 3, std::int16_t wordBits = 24) {
    std::uint64_t state = 1;
    for (int i = 0; i < n; ++i) {
        // A small deterministic jitter of the count in place of noise.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const double jitter = static_cast<double>(state >> 61) - 3.5;
        const double t = i / READINGS_PER_SECOND;
        WebReading reading;
        reading.unixSeconds = 1798000000.0 + t;
        reading.count = std::round(
            8388608.0 +
            1e-3 * std::sin(2 * std::numbers::pi * 20.0 * t) / voltsPerCount(24, false) + jitter);
        reading.channel = static_cast<std::int16_t>(channel);
        reading.wordBits = wordBits;
        reading.sampleRateHz = 199.0f;
        reading.averaging = 1.0f;
        ring.push(reading);
    }
}

Json answerOf(const ReadingRing& ring, const Parameters& parameters, int status = 200) {
    const NoiseAnswer answer = noiseAnswer(ring, parameters);
    EXPECT_EQ(answer.status, status) << answer.body;
    return Json::parse(answer.body);
}

TEST(NoiseApi, AnalysesTheLatestReadingsOfTheNewestChannel) {
    ReadingRing ring(65536);
    pushSine(ring, 1000, 5);  // an older channel, left out
    pushSine(ring, 5000);
    const Json json = answerOf(ring, {});
    EXPECT_EQ(json["n"], 4096);
    EXPECT_EQ(json["from"], 6000 - 4096 + 1);
    EXPECT_EQ(json["to"], 6000);
    EXPECT_EQ(json["channel"], 3);
    EXPECT_NEAR(json["setRateHz"].get<double>(), 199.0, 1e-9);
    EXPECT_NEAR(json["deliveredRateHz"].get<double>(), READINGS_PER_SECOND, 1e-3);
    EXPECT_NEAR(json["nyquistHz"].get<double>(), READINGS_PER_SECOND / 2, 1e-3);
    EXPECT_TRUE(json["aliased"].get<bool>());
    EXPECT_EQ(json["foldedFromHz"], 0.0);
    for (const char* field : {"meanVolts", "sigmaVolts", "peakToPeakVolts", "meanCount",
                              "sigmaCounts", "peakToPeakCounts", "effectiveBits", "noiseFreeBits",
                              "rmsMicrovolts", "peakToPeakMicrovolts"}) {
        EXPECT_TRUE(json["stats"][field].is_number()) << field;
    }
    // A 1 mV sine has an RMS of 707 uV.
    EXPECT_NEAR(json["stats"]["rmsMicrovolts"].get<double>(), 707.1, 2.0);
    EXPECT_EQ(json["histogram"]["edgesVolts"].size(), json["histogram"]["counts"].size() + 1);
    const Json& asd = json["asd"];
    EXPECT_EQ(asd["window"], "hann");
    EXPECT_EQ(asd["hz"].size(), asd["vPerRootHz"].size());
    EXPECT_EQ(asd["hz"].size(), asd["segmentLength"].get<std::size_t>() / 2 + 1);
    EXPECT_NEAR(asd["floorNvPerRootHz"].get<double>(), asd["floorVPerRootHz"].get<double>() * 1e9,
                1e-6);
    ASSERT_GE(json["peaks"].size(), 1u);
    EXPECT_NEAR(json["peaks"][0]["hz"].get<double>(), 20.0, 0.05);
    EXPECT_NEAR(json["peaks"][0]["amplitudeVolts"].get<double>(), 1e-3, 3e-5);
    EXPECT_EQ(json["peaks"][0]["label"], "");
    EXPECT_EQ(json["band"]["loHz"], 0.0);
    EXPECT_EQ(json["allan"]["tauSeconds"].size(), json["allan"]["adevVolts"].size());
}

TEST(NoiseApi, TakesTheSpanTheBandAndTheChannelAsked) {
    ReadingRing ring(65536);
    pushSine(ring, 2000, 5);
    pushSine(ring, 2000);
    const Json span = answerOf(ring, {{"from", "101"}, {"to", "1100"}, {"channel", "5"}});
    EXPECT_EQ(span["n"], 1000);
    EXPECT_EQ(span["from"], 101);
    EXPECT_EQ(span["to"], 1100);
    EXPECT_EQ(span["channel"], 5);
    // The band above the sine holds only the small noise.
    const Json above = answerOf(ring, {{"band", "25:44"}});
    const Json around = answerOf(ring, {{"band", "15:25"}});
    EXPECT_EQ(above["band"]["loHz"], 25.0);
    EXPECT_EQ(above["band"]["hiHz"], 44.0);
    EXPECT_LT(above["band"]["rmsVolts"].get<double>(), 20e-6);
    EXPECT_NEAR(around["band"]["rmsVolts"].get<double>(), 707.1e-6, 10e-6);
    // A channel without readings: nothing to analyse.
    const Json none = answerOf(ring, {{"channel", "0"}});
    EXPECT_EQ(none["n"], 0);
    EXPECT_TRUE(none["stats"].is_null());
}

TEST(NoiseApi, TooFewReadingsLeaveOutWhatTheyCannotGive) {
    ReadingRing ring(65536);
    const Json empty = answerOf(ring, {});
    EXPECT_EQ(empty["n"], 0);
    EXPECT_TRUE(empty["channel"].is_null());
    pushSine(ring, 10);
    const Json few = answerOf(ring, {});
    EXPECT_EQ(few["n"], 10);
    EXPECT_TRUE(few["stats"].is_object());
    EXPECT_TRUE(few["asd"].is_null());
    EXPECT_TRUE(few["band"].is_null());
    EXPECT_TRUE(few["peaks"].empty());
    EXPECT_TRUE(few["allan"].is_object());
}

TEST(NoiseApi, RefusesParametersThatDoNotRead) {
    ReadingRing ring(16);
    pushSine(ring, 16);
    const struct {
        Parameters parameters;
        const char* field;
    } cases[] = {
        {{{"from", "x"}}, "from"},
        {{{"to", "-3"}}, "to"},
        {{{"from", "9"}, {"to", "3"}}, "to"},
        {{{"channel", "8"}}, "channel"},
        {{{"band", "10"}}, "band"},
        {{{"band", "20:10"}}, "band"},
        {{{"band", "a:10"}}, "band"},
        {{{"band", "-1:10"}}, "band"},
    };
    for (const auto& c : cases) {
        const Json json = answerOf(ring, c.parameters, 400);
        EXPECT_EQ(json["field"], c.field);
        EXPECT_TRUE(json["error"].is_string());
    }
}

}  // namespace
}  // namespace kvtool
