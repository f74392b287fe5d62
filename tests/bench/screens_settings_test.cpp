// The setting keys against a signed-on emulator: each handler's prompt, its
// range check, the frames it sends and what it leaves on the status line.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "console/text_functions.h"
#include "link/tokens.h"
#include "live/live_screen.h"
#include "module/sign_on.h"
#include "screens_fixture.h"
#include "settings/command_menu.h"
#include "settings/setting_commands.h"
#include "testing/screen_assertions.h"

namespace kvtool::testing {
namespace {

const std::string ENTER(KEY_ENTER);
const std::string ESC(KEY_ESC);

// Signs the module on, then runs the dispatch of one key under the script;
// returns the frames sent by the dispatch.
Frames dispatch(BenchWorld& world, ScreenScript& script, const std::string& key) {
    signOn(world.session);
    const std::size_t start = world.mark();
    world.screenState().keyText = key;
    runScripted(world, script, [&] { dispatchSettingKey(world.session); });
    return framesOf(world.hostBytes(start));
}

// One prompt with its answers. Each refused entry must bring the same prompt back. The frames are
// those of the whole dispatch, so a refused entry that sent anything would fail the case. With an
// empty refused list just the accepted value is tried.
struct EntryCase {
    const char* name;
    const char* key;
    const char* promptRow;  // row 25 while the entry is asked for
    std::vector<const char*> refused;
    const char* accepted;
    Frames frames;
};

// Listed by the case's name.
void PrintTo(const EntryCase& c, std::ostream* out) {
    *out << c.name;
}

class NumberEntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(NumberEntryTest, AsksAgainUntilTheEntryIsInRangeThenSendsItsFrame) {
    const EntryCase& c = GetParam();
    BenchWorld world;
    ScreenScript script(world);
    for (const char* entry : c.refused) script.when(statusRowIs(c.promptRow), typed(entry), entry);
    script.when(statusRowIs(c.promptRow), typed(c.accepted), c.accepted);
    EXPECT_EQ(dispatch(world, script, c.key), c.frames);
    EXPECT_TRUE(rowIs(world.console.screen(), 25, ""));
}

// Short status texts start in column 57, after these 56 blanks.
const std::string STATUS(56, ' ');

// The refused values lie just outside each range. A channel goes into the upper four bits of the
// argument and the external code into the lower four: channel 7 with code 15 is 7 * 16 + 15 = 127.
// For 10 Hz the rate code is 19531.25 / 10 = 1953.125, so 1953 = 7 * 256 + 161: the 7 is added to
// the 128 of the second mode byte, which gives 135, and 161 is the low byte.
INSTANTIATE_TEST_SUITE_P(
    Handlers, NumberEntryTest,
    ::testing::Values(
        EntryCase{"Channel",
                  "C",
                  "                                                        Enter Channel?",
                  {"8", "-1"},
                  "7",
                  {{TOKEN_SET_CHANNEL, 7 * 16}}},
        EntryCase{"ChannelZero",
                  "C",
                  "                                                        Enter Channel?",
                  {},
                  "0",
                  {{TOKEN_SET_CHANNEL, 0}}},
        EntryCase{"ExtCode",
                  "E",
                  "                                                        Ext control code ?",
                  {"16", "-1"},
                  "15",
                  {{TOKEN_SET_CHANNEL, 7 * 16 + 15}}},
        EntryCase{"OutputCode",
                  "U",
                  "                                                        Enter Output Code?",
                  {"256", "-1"},
                  "255",
                  {{TOKEN_SET_OUTPUT, 255}}},
        EntryCase{"OutputCodeZero",
                  "U",
                  "                                                        Enter Output Code?",
                  {},
                  "0",
                  {{TOKEN_SET_OUTPUT, 0}}},
        // R: the warm start that follows loads the code 19 (modeByte2 128,
        // rateCodeLow 19); it carries the argument of frame D, 1.
        EntryCase{"SampleRate",
                  "R",
                  "            Enter sample rate between 10 and 1027 Hz ?",
                  {"9.99", "1027.5"},
                  "1027",
                  {{TOKEN_WARM_START, 1}, {0, 128}, {19, 128}}},
        EntryCase{"SampleRateLowest",
                  "R",
                  "            Enter sample rate between 10 and 1027 Hz ?",
                  {},
                  "10",
                  {{TOKEN_WARM_START, 1}, {0, 135}, {161, 135}}}));

TEST(SampleRateEntry, KeepsTheRateTheCodeGivesAndMarksACalibrationDue) {
    BenchWorld world;
    ScreenScript script(world);
    script.when(shows("Enter sample rate", 25), typed("312.5"));
    dispatch(world, script, "R");
    const SessionState& state = world.state();
    EXPECT_EQ(state.rateCode, 62);  // 62.5 goes to the even neighbour
    // The state keeps the rate of the rounded code, 19531.25 / 62 = 315.02 Hz, not the 312.5 that
    // was typed.
    EXPECT_NEAR(state.sampleRate, 19531.25 / 62.0, 1e-3);
    EXPECT_NE(state.sysCalPending, 0);
    EXPECT_EQ(world.emulator.setup().rateCode, 62);
}

TEST(Averaging, RedrawsTheFactorAtOnceAndSendsOnlyOnEnter) {
    BenchWorld world;
    const std::string prompt = "Press + increase, - decrease averaging, Enter to continue ";
    ScreenScript script(world);
    script.when(statusRowIs(prompt + "    1"), {"-"})
        .when(statusRowIs(prompt + "32768"), {"+"})
        .when(statusRowIs(prompt + "    1"), {"+"})
        .when(statusRowIs(prompt + "    2"), {ENTER});
    const Frames frames = dispatch(world, script, "A");
    EXPECT_EQ(frames, (Frames{{TOKEN_SET_AVERAGING, 1}}));
    EXPECT_EQ(world.state().averagingFactor, 2.0f);
    EXPECT_NEAR(world.state().timeoutSeconds, 2.0 / 10.00064 + 2.0, 1e-5);
    EXPECT_EQ(world.screenState().keyText, ENTER);
    EXPECT_TRUE(rowIs(world.console.screen(), 25, ""));
}

TEST(Averaging, SixteenPlusKeysComeBackToTheStartAndMinusOnZeroGivesFifteen) {
    BenchWorld world;
    ScreenScript script(world);
    // There are 16 factors, 1 to 32768, so 16 plus keys make one full round back to exponent 0.
    // All the keys go in with one step, and no factor in between is checked.
    std::vector<std::string> keys(16, "+");
    keys.push_back("-");
    keys.push_back(ENTER);
    script.when(shows("Enter to continue", 25), keys);
    EXPECT_EQ(dispatch(world, script, "A"), (Frames{{TOKEN_SET_AVERAGING, 15}}));
    EXPECT_EQ(world.state().averagingFactor, 32768.0f);
    EXPECT_NEAR(world.state().timeoutSeconds, 32768.0 / 10.00064 + 2.0, 0.01);
    letTheLineSettle(world);
    EXPECT_EQ(world.emulator.setup().averagingExponent, 15);
}

TEST(Filter, StepsThroughTheThreeFiltersAndNamesEachOnTheStatusLine) {
    BenchWorld world;
    signOn(world.session);
    struct Step {
        int index;
        const char* label;
        float delay;
    };
    // The bench starts on the 400 Hz filter, index 2.
    for (const Step step : {Step{0, "  4 Hz", 4.5f}, Step{1, " 40 Hz", 0.56f},
                            Step{2, "400 Hz", 0.036f}, Step{0, "  4 Hz", 4.5f}}) {
        const std::size_t start = world.mark();
        world.screenState().keyText = "T";
        dispatchSettingKey(world.session);
        EXPECT_EQ(framesOf(world.hostBytes(start)), (Frames{{TOKEN_SET_FILTER, step.index}}));
        EXPECT_TRUE(rowIs(world.console.screen(), 25, STATUS + "filTer " + step.label));
        EXPECT_EQ(world.state().filterDelay, step.delay);
        letTheLineSettle(world);
        EXPECT_EQ(world.emulator.setup().filterIndex, step.index);
    }
}

TEST(ModeRegisterKeys, ChangeTheSettingAndLoadItWithAWarmStart) {
    // In the first mode byte gain 128 gives 28, gain 1 gives 0, and standby adds 1, hence 29. In
    // the second, 135 is 128 for 24-bit words plus 7 from the rate code 1953; W takes the 128 away
    // and leaves 7, and P adds 16, which makes 151. The rate code's low byte, 161, stays the same.
    struct Case {
        const char* key;
        Frames frames;  // after the warm start token with frame D's argument 1
    };
    // Gain 128 doubles to 1; W gives 16-bit words; P unipolar; B standby.
    const Case cases[] = {
        {"G", {{TOKEN_WARM_START, 1}, {0, 135}, {161, 135}}},
        {"W", {{TOKEN_WARM_START, 1}, {28, 7}, {161, 7}}},
        {"P", {{TOKEN_WARM_START, 1}, {28, 151}, {161, 151}}},
        {"B", {{TOKEN_WARM_START, 1}, {29, 135}, {161, 135}}},
    };
    for (const Case& c : cases) {
        // A new world for each key keeps one change out of the next case. The gain is set before
        // the sign-on inside dispatch.
        BenchWorld world;
        world.state().gain = 128;
        ScreenScript script(world);
        EXPECT_EQ(dispatch(world, script, c.key), c.frames) << c.key;
        const ConverterSetup& module = world.emulator.setup();
        const SessionState& state = world.state();
        EXPECT_EQ(module.gain, state.gain) << c.key;
        EXPECT_EQ(module.wordLength24, state.wordLengthFlag != 0) << c.key;
        EXPECT_EQ(module.unipolar, state.polarityCode != 0) << c.key;
        EXPECT_EQ(module.standby, state.standby != 0) << c.key;
    }
}

TEST(ModeRegisterKeys, PolarityMarksACalibrationThatRunsBeforeTheNextReading) {
    BenchWorld world;
    ScreenScript script(world);
    script.when("Chan=", 3, {"P"}).when("Chan=", 4, {ESC});
    const std::size_t start = world.mark();
    world.screenState().keyText = ENTER;
    runScripted(world, script, [&] { liveReadingScreen(world.session); });

    const Bytes sent = world.hostBytes(start);
    const auto unipolar = findBytes(sent, frame(0, 151));  // frame A of P's warm start
    ASSERT_TRUE(unipolar);
    const auto offset = findBytes(sent, frame(TOKEN_OFFSET_CAL, 7 * 16), *unipolar);
    const auto fullScale = findBytes(sent, frame(TOKEN_FULL_SCALE_CAL, 6 * 16), *unipolar);
    const auto reading = findBytes(sent, frame(TOKEN_GET_CONV, 0), *unipolar);
    ASSERT_TRUE(offset && fullScale && reading);
    EXPECT_LT(*offset, *reading);
    EXPECT_LT(*fullScale, *reading);
    EXPECT_TRUE(textAt(script.screenAt(1), 1, 70, "  +  "));
    EXPECT_EQ(world.state().sysCalPending, 0);
}

TEST(DigitalInputs, ReadsTheInputsIntoTheStatusLine) {
    BenchWorld world;
    ScreenScript script(world);
    EXPECT_EQ(dispatch(world, script, "D"), (Frames{{TOKEN_DIGITAL_IN, 76}}));
    EXPECT_TRUE(rowIs(world.console.screen(), 25, STATUS + "Digital input  90"));
    EXPECT_EQ(world.state().digitalInputs, 90);
}

TEST(Checksum, AgreesWithTheModuleOverALongSessionAndRestartsAfterEachComparison) {
    BenchWorld world;
    world.state().sampleRate = 1027.0f;  // many readings, quickly
    const auto conversionsSent = [&world](int atLeast) -> ScreenTest {
        return [&world, atLeast](const Screen&) {
            return countFrames(world.hostBytes(), frame(TOKEN_GET_CONV, 0)) >= atLeast;
        };
    };
    ScreenScript script(world);
    script.when(conversionsSent(150), {"D"}, "150 readings")
        .when(statusIs("Digital input  90"), {"T"})
        .when(statusIs("filTer   4 Hz"), {"G"})
        .when(conversionsSent(300), {"K"}, "300 readings")
        .when(statusIs("Checksum ok"), {"K"})
        .when(conversionsSent(400), {"K"}, "400 readings")
        .when(conversionsSent(401), {ESC}, "401 readings");
    world.screenState().keyText = ENTER;
    runScripted(world, script, [&] { liveReadingScreen(world.session); });

    EXPECT_EQ(countFrames(world.hostBytes(), frame(TOKEN_CHECKSUM, 1)), 3);
    EXPECT_TRUE(textAt(world.console.screen(), 25, 57, "Checksum ok "));
}

TEST(Checksum, AMismatchShowsBothSumsInHexAndEndsInTheErrorReport) {
    BenchWorld world;
    signOn(world.session);
    // A stray byte of value 1 that the module never sent.
    SessionState& state = world.state();
    state.rxChecksum = static_cast<std::int16_t>((state.rxChecksum + 1) % 256);
    world.screenState().keyText = "K";
    world.console.moveTo(1, 1);
    ScreenScript script(world);
    EXPECT_TRUE(endsInErrorReport(world, script, [&] { dispatchSettingKey(world.session); }));

    const Bytes fromModule = world.moduleBytes();
    ASSERT_GE(fromModule.size(), 2u);
    ASSERT_EQ(fromModule[fromModule.size() - 2], TOKEN_CHECKSUM);
    const int moduleSum = fromModule.back();
    const int hostSum = (2 * moduleSum + 1) % 256;
    EXPECT_TRUE(rowIs(world.console.screen(), 1,
                      RowText()
                          .at(1, "KV36 checksum (HEX) " + hexText(moduleSum))
                          .at(29, " HOST checksum (HEX) " + hexText(hostSum))
                          .str()));
    EXPECT_TRUE(screenShows(world.console.screen(), " error    Checksum error"));
}

TEST(Sleep, SendsTheSleepTokenWithThePreviousArgument) {
    BenchWorld world;
    ScreenScript script(world);
    signOn(world.session);
    world.state().channel = 2;
    sendChannelSelect(world.session);
    const std::size_t start = world.mark();
    world.screenState().keyText = "Z";
    dispatchSettingKey(world.session);
    EXPECT_EQ(framesOf(world.hostBytes(start)), (Frames{{TOKEN_SLEEP, 2 * 16}}));
    EXPECT_NE(world.state().asleep, 0);
    EXPECT_TRUE(world.emulator.asleep());
}

TEST(Extremes, SpaceSetsThemApartSoTheNextReadingSetsBoth) {
    BenchWorld world;
    world.screenState().maxVolts = 1.0f;
    world.screenState().minVolts = -1.0f;
    world.screenState().keyText = " ";
    const std::size_t start = world.mark();
    dispatchSettingKey(world.session);
    EXPECT_EQ(world.screenState().maxVolts, -5.0f);
    EXPECT_EQ(world.screenState().minVolts, 5.0f);
    EXPECT_TRUE(world.hostBytes(start).empty());
}

}  // namespace
}  // namespace kvtool::testing
