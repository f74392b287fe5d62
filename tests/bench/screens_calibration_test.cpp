// Offset, full-scale and system calibration against a signed-on emulator: the
// frames and warm starts in their order, the lengthened and restored time-out,
// and the settling wait.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "link/tokens.h"
#include "module/calibration.h"
#include "module/sign_on.h"
#include "screens_fixture.h"
#include "settings/command_menu.h"
#include "testing/screen_assertions.h"

namespace kvtool::testing {
namespace {

// The dispatch of `key` on a signed-on module; the frames it sent.
Frames calibrateWith(BenchWorld& world, const std::string& key) {
    signOn(world.session);
    const std::size_t start = world.mark();
    world.screenState().keyText = key;
    dispatchSettingKey(world.session);
    return framesOf(world.hostBytes(start));
}

// When the host sent its last byte of this value.
double lastSentAt(const BenchWorld& world, std::uint8_t byte) {
    // Stays negative when the byte was never sent. The log holds single bytes, so arguments and
    // sums match as well as tokens: pass a value that does not come again later in the exchange.
    double time = -1.0;
    for (const WireEntry& entry : world.port.wireLog()) {
        if (entry.direction == WireDirection::HostToModule && entry.byte == byte) time = entry.time;
    }
    return time;
}

// The argument packs both settings into one byte, the channel times 16 plus the external code:
// channel 3 with code 5 gives 53.
TEST(Calibration, OffsetAndFullScaleUseTheOperatorsChannelAndCode) {
    for (const auto& [key, token] :
         {std::pair{"O", TOKEN_OFFSET_CAL}, {"F", TOKEN_FULL_SCALE_CAL}}) {
        BenchWorld world;
        world.state().channel = 3;
        world.state().extCode = 5;
        const float timeout = world.state().timeoutSeconds;
        EXPECT_EQ(calibrateWith(world, key), (Frames{{token, 3 * 16 + 5}})) << key;
        EXPECT_EQ(world.state().timeoutSeconds, timeout) << "restored after the wait";
        EXPECT_EQ(world.port.bytesWaiting(), 0) << "the whole reply was received";
    }
    BenchWorld world;
    calibrateWith(world, "F");
    EXPECT_TRUE(textAt(world.console.screen(), 25, 27, "Full scale Calibration"));
    EXPECT_TRUE(textAt(world.console.screen(), 25, 1, std::string(26, ' ')));
}

// Standby is set before the sign-on, so the module starts out in it. The warm start and the two
// frames after it end it, and then the calibration goes to the start channel: 7 * 16 + 0 = 112.
TEST(Calibration, InStandbyTheModuleFirstLeavesIt) {
    BenchWorld world;
    world.state().standby = 1;
    const Frames frames = calibrateWith(world, "O");
    EXPECT_EQ(frames,
              (Frames{{TOKEN_WARM_START, 1}, {0, 135}, {161, 135}, {TOKEN_OFFSET_CAL, 112}}));
    EXPECT_EQ(world.state().standby, 0);
    EXPECT_FALSE(world.emulator.setup().standby);
}

TEST(SystemCalibration, AtGain1CalibratesOnChannels7And6AndPutsTheChannelBack) {
    BenchWorld world;
    world.state().channel = 2;
    world.state().extCode = 4;
    signOn(world.session);
    const std::size_t start = world.mark();
    world.state().sysCalPending = TRUE_FLAG;
    world.screenState().keyText = "S";
    const double begin = world.clock.now();
    dispatchSettingKey(world.session);

    EXPECT_EQ(framesOf(world.hostBytes(start)), (Frames{{TOKEN_OFFSET_CAL, 7 * 16 + 4},
                                                        {TOKEN_FULL_SCALE_CAL, 6 * 16 + 4},
                                                        {TOKEN_SET_CHANNEL, 2 * 16 + 4}}));
    EXPECT_EQ(world.state().channel, 2);
    EXPECT_EQ(world.state().sysCalPending, 0);
    EXPECT_EQ(world.screenState().keyText, "F");
    EXPECT_TRUE(rowIs(world.console.screen(), 25, std::string(26, ' ') + "Filter delay"));
    // The 400 Hz filter settles in 0.036 s: the wait is 0.572 s after the
    // channel selection.
    EXPECT_NEAR(world.clock.now() - lastSentAt(world, TOKEN_SET_CHANNEL), 0.572, 0.012);
    EXPECT_GT(world.clock.now() - begin, 0.572);
}

TEST(SystemCalibration, AtGain8RunsThreeCalibrationsAndTwoWarmStarts) {
    BenchWorld world;
    world.state().gain = 8;
    EXPECT_EQ(calibrateWith(world, "S"), (Frames{{TOKEN_WARM_START, 1},
                                                 {0, 135},  // gain 1
                                                 {161, 135},
                                                 {TOKEN_OFFSET_CAL, 7 * 16},
                                                 {TOKEN_FULL_SCALE_CAL, 6 * 16},
                                                 {TOKEN_WARM_START, 6 * 16},
                                                 {12, 135},  // gain 8 again
                                                 {161, 135},
                                                 {TOKEN_OFFSET_CAL, 7 * 16},
                                                 {TOKEN_SET_CHANNEL, 7 * 16}}));
    EXPECT_EQ(world.state().gain, 8);
    EXPECT_EQ(world.emulator.setup().gain, 8);
    EXPECT_EQ(world.screenState().keyText, "O");
}

TEST(SystemCalibration, TwiceInARowRunsTheWholeSequenceTwice) {
    BenchWorld world;
    signOn(world.session);
    const std::size_t start = world.mark();
    for (int i = 0; i < 2; ++i) {
        world.screenState().keyText = "S";
        dispatchSettingKey(world.session);
    }
    const Bytes sent = world.hostBytes(start);
    EXPECT_EQ(countFrames(sent, frame(TOKEN_OFFSET_CAL, 112)), 2);
    EXPECT_EQ(countFrames(sent, frame(TOKEN_FULL_SCALE_CAL, 96)), 2);
    EXPECT_EQ(countFrames(sent, frame(TOKEN_GET_CONV, 0)), 0);
}

// One word length and the first row of the report it must lead to. Four characters are awaited
// with 24-bit words and three with 16-bit words, so the count follows bytesPerConversion.
struct TimeoutCase {
    const char* name;
    bool wordLength24;
    const char* report;
};

// Listed by the case's name.
void PrintTo(const TimeoutCase& c, std::ostream* out) {
    *out << c.name;
}

class CalibrationTimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(CalibrationTimeoutTest, WaitsTheTimeoutPlusTheFilterDelayPlusTwoSeconds) {
    const TimeoutCase& c = GetParam();
    EmulatorOptions options;
    options.faults.replies.push_back({TOKEN_OFFSET_CAL, 1, ReplyFaultKind::Silent});
    BenchWorld world(options);
    SessionState& state = world.state();
    state.filterIndex = 0;  // "  4 Hz": 4.5 s
    state.filterDelay = 4.5f;
    if (!c.wordLength24) {
        state.wordLengthFlag = WORD_LENGTH_16_FLAG;
        state.bytesPerConversion = 2;
        state.wordBits = 16;
    }
    signOn(world.session);
    ASSERT_NEAR(state.timeoutSeconds, 2.1, 0.001);
    world.screenState().keyText = "O";
    ScreenScript script(world);
    script.when("chars received", 0, {});
    EXPECT_TRUE(endsInErrorReport(world, script, [&] { dispatchSettingKey(world.session); }));

    EXPECT_NEAR(script.timeAt(0) - lastSentAt(world, TOKEN_OFFSET_CAL), 8.6, 0.012);
    EXPECT_TRUE(rowIs(script.screenAt(0), 1, c.report));
}

INSTANTIATE_TEST_SUITE_P(
    WordLengths, CalibrationTimeoutTest,
    ::testing::Values(TimeoutCase{"Words24", true, "only  0  out of  4  chars received"},
                      TimeoutCase{"Words16", false, "only  0  out of  3  chars received"}));

TEST(Calibration, LengthensTheTimeoutWithASingleRounding) {
    // 1027 Hz (code 19) at 9600 baud: a time-out of 2.00097275 s; with the
    // 400 Hz filter's 0.036 s and 2 s it becomes 4.03697252 s, where two
    // single-precision additions would give 4.036973.
    BenchWorld world;
    world.state().sampleRate = 1027.0f;
    signOn(world.session);
    ASSERT_EQ(world.state().timeoutSeconds, 2.00097275f);
    float lengthened = 0.0f;
    ScreenScript script(world);
    script.whenDo(
        shows("Offset Calibration", 25),
        [&world, &lengthened] { lengthened = world.state().timeoutSeconds; }, "calibration");
    world.screenState().keyText = "O";
    runScripted(world, script, [&] { dispatchSettingKey(world.session); });
    EXPECT_EQ(lengthened, 4.03697252f);
    EXPECT_EQ(world.state().timeoutSeconds, 2.00097275f);
}

// At 10 Hz three sample periods are 0.3 s, so the reply comes at about 4.8 s, past 2.1 s but well
// before the lengthened 8.6 s.
TEST(Calibration, ASlowReplyWithinTheLengthenedTimeoutIsAccepted) {
    // The 4 Hz filter: the module answers after 4.5 s and three sample
    // periods, beyond the plain 2.1 s time-out.
    BenchWorld world;
    world.state().filterIndex = 0;
    world.state().filterDelay = 4.5f;
    const Frames frames = calibrateWith(world, "O");
    EXPECT_EQ(frames, (Frames{{TOKEN_OFFSET_CAL, 7 * 16}}));
    EXPECT_GT(world.clock.now() - lastSentAt(world, TOKEN_OFFSET_CAL), 4.5);
    EXPECT_NEAR(world.state().timeoutSeconds, 2.1, 0.001);
}

}  // namespace
}  // namespace kvtool::testing
