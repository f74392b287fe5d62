// The live reading screen against the emulator, in virtual time: its frame,
// its data rows to the character, the row wrap, the resolution column, the
// keys and the ways out.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "link/tokens.h"
#include "live/live_screen.h"
#include "screens_fixture.h"
#include "testing/screen_assertions.h"

namespace kvtool::testing {
namespace {

const std::string HEADER = "    COUNT       VOLTS       MAX-MIN    RESOLUTION    CHANNEL     EXT ";
const std::string FOOTER = "SPACE=MAX-MIN, M=command Menu, N=scaN, Esc=serial menu";

// A world whose channel 7 (the start channel) carries `volts` without noise.
EmulatorOptions steadyInput(double volts) {
    EmulatorOptions options;
    options.signal.noiseCounts = 0.0;
    options.signal.setChannelVolts(7, volts);
    return options;
}

void enterLiveScreen(BenchWorld& world, const ScreenScript& script) {
    world.screenState().keyText = std::string(KEY_ENTER);
    runScripted(world, script, [&] { liveReadingScreen(world.session); });
}

std::string dataRow(const std::string& count, const std::string& volts, const std::string& spread,
                    const std::string& resolution, const std::string& channel,
                    const std::string& ext) {
    return count + volts + spread + resolution + "       Chan=" + channel + "    Ext=" + ext +
           "       ";
}

struct FirstRowCase {
    const char* name;
    std::int16_t polarityCode;
    std::int16_t gain;
    bool wordLength24;
    double inputVolts;  // before the gain
    const char* headerTail;
    const char* count;
    const char* volts;
    const char* spread;
    const char* resolution;
};

// Listed by the case's name.
void PrintTo(const FirstRowCase& c, std::ostream* out) {
    *out << c.name;
}

class LiveFirstRowTest : public ::testing::TestWithParam<FirstRowCase> {};

TEST_P(LiveFirstRowTest, DrawsTheFrameAndTheFirstRowToTheCharacter) {
    const FirstRowCase& c = GetParam();
    BenchWorld world(steadyInput(c.inputVolts));
    SessionState& state = world.state();
    state.polarityCode = c.polarityCode;
    state.gain = c.gain;
    if (!c.wordLength24) {
        state.wordLengthFlag = WORD_LENGTH_16_FLAG;
        state.bytesPerConversion = 2;
        state.wordBits = 16;
    }
    ScreenScript script(world);
    script.when("Chan=", 3, {std::string(KEY_ESC)});
    enterLiveScreen(world, script);

    const Screen& screen = script.screenAt(0);
    EXPECT_TRUE(rowIs(screen, 1, HEADER + c.headerTail));
    EXPECT_TRUE(rowIs(screen, 2, ""));
    EXPECT_TRUE(rowIs(screen, 3, dataRow(c.count, c.volts, c.spread, c.resolution, " 7 ", " 0 ")));
    // Row 4 holds at most the spinner of the next conversion.
    EXPECT_TRUE(textAt(screen, 4, 2, std::string(79, ' ')));
    EXPECT_TRUE(rowIs(screen, 24, ""));
    EXPECT_TRUE(textAt(screen, 25, 1, FOOTER));
}

INSTANTIATE_TEST_SUITE_P(
    Settings, LiveFirstRowTest,
    ::testing::Values(
        // 12,345,678 counts: the bytes 78, 97, 188 least significant first.
        FirstRowCase{"Bipolar24", POLARITY_BIPOLAR, 1, true, 12345678.0 / 16777216.0 * 10.0 - 5.0,
                     "  +/-    1x", " 12,345,678", "    2.358597", "     2.358597", "       24 "},
        FirstRowCase{"UnipolarGain128", POLARITY_UNIPOLAR, 128, true, 2.5 / 128.0, "  +    128x",
                     "  8,388,608", "    2.500000", "     2.500000", "       24 "},
        FirstRowCase{"Unipolar16AtFullScale", POLARITY_UNIPOLAR, 1, false, 5.0, "  +      1x",
                     "     65,535", "    4.999923", "     4.999923", "       16 "},
        FirstRowCase{"Bipolar16AtZero", POLARITY_BIPOLAR, 2, false, 0.0, "  +/-    2x",
                     "     32,768", "    0.000000", "     0.000000", "       16 "}));

struct FailureCase {
    const char* name;
    ReplyFault fault;
    const char* key;  // pressed at the first reading; nullptr for none
    const char* errorText;
};

// Listed by the case's name.
void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

class LiveFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(LiveFailureTest, AWrongOrMissingReplyEndsInTheErrorReport) {
    const FailureCase& c = GetParam();
    EmulatorOptions options = steadyInput(1.0);
    options.faults.replies.push_back(c.fault);
    BenchWorld world(options);
    ScreenScript script(world);
    if (c.key != nullptr) script.when("Chan=", 3, {c.key});
    world.screenState().keyText = std::string(KEY_ENTER);
    EXPECT_TRUE(endsInErrorReport(world, script, [&] { liveReadingScreen(world.session); }));
    EXPECT_TRUE(screenShows(world.console.screen(), std::string(" error   ") + c.errorText));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, LiveFailureTest,
    ::testing::Values(FailureCase{"Version",
                                  {TOKEN_VERSION, 1, ReplyFaultKind::WrongEcho, 4},
                                  nullptr,
                                  "version command failure"},
                      FailureCase{"Conversion",
                                  {TOKEN_GET_CONV, 1, ReplyFaultKind::WrongEcho, 4},
                                  nullptr,
                                  " Get conv token failure"},
                      FailureCase{"DigitalInputs",
                                  {TOKEN_DIGITAL_IN, 1, ReplyFaultKind::WrongEcho, 4},
                                  "D",
                                  " Digital In token wrong "},
                      FailureCase{"Checksum",
                                  {TOKEN_CHECKSUM, 1, ReplyFaultKind::WrongEcho, 4},
                                  "K",
                                  " Checksum token wrong "},
                      FailureCase{"Sleep",
                                  {TOKEN_SLEEP, 1, ReplyFaultKind::Silent},
                                  "Z",
                                  "sleep token not received"}));

TEST(LiveScreen, EntersWithSignOnDacsVersionAndChannelAndLeavesWithAReset) {
    BenchWorld world(steadyInput(1.0));
    world.state().extCode = 3;
    ScreenScript script(world);
    script.when("Chan=", 3, {std::string(KEY_ESC)});
    enterLiveScreen(world, script);

    const Bytes sent = world.hostBytes();
    // The version request follows the DAC frames; the channel selection
    // follows the version; the first conversion follows the calibration.
    const auto version = findBytes(sent, frame(TOKEN_VERSION, 0));
    ASSERT_TRUE(version);
    const auto channel = findBytes(sent, frame(TOKEN_SET_CHANNEL, 7 * 16 + 3), *version);
    ASSERT_TRUE(channel);
    EXPECT_EQ(*channel, *version + 3);
    const auto offset = findBytes(sent, frame(TOKEN_OFFSET_CAL, 7 * 16 + 3), *channel);
    const auto conversion = findBytes(sent, frame(TOKEN_GET_CONV, 0), *channel);
    ASSERT_TRUE(offset && conversion);
    EXPECT_LT(*offset, *conversion);
    EXPECT_EQ(world.state().firmwareVersion, 12.0f);
    // Esc: a cancel for the conversion it interrupted, then the master reset.
    EXPECT_EQ(sent[sent.size() - 2], TOKEN_CANCEL);
    EXPECT_EQ(sent.back(), TOKEN_RESET);
    EXPECT_TRUE(world.emulator.asleep());
    EXPECT_EQ(world.port.baud(), 300);
    EXPECT_NE(world.state().asleep, 0);
}

TEST(LiveScreen, TheTwentySecondRowWrapsToRow3WithoutScrolling) {
    BenchWorld world(steadyInput(2.5));
    // External code 11: every row is 80 characters long, the 21st on row 23.
    world.state().extCode = 11;
    ScreenScript script(world);
    script.when("Chan=", 23, {"E", "1", "2", std::string(KEY_ENTER)})
        .when("Ext= 12", 3, {std::string(KEY_ESC)});
    enterLiveScreen(world, script);

    const Screen& screen = script.screenAt(1);
    EXPECT_TRUE(rowIs(screen, 1, HEADER + "  +/-    1x"));
    EXPECT_TRUE(rowIs(screen, 2, ""));
    const std::string wide = screen.rowText(3);
    EXPECT_EQ(wide,
              dataRow(" 12,582,912", "    2.500000", "     2.500000", "       24 ", " 7 ", " 12 "));
    EXPECT_EQ(wide.size(), 80u);
    for (int row = 4; row <= 23; ++row) {
        EXPECT_TRUE(textAt(screen, row, 62, "    Ext= 11       ")) << "row " << row;
    }
    EXPECT_TRUE(rowIs(screen, 24, ""));
    EXPECT_TRUE(textAt(screen, 25, 1, FOOTER));
    EXPECT_EQ(world.state().extCode, 12);
}

TEST(LiveScreen, ShowsTheResolutionOfEachCompleteBlockOfTwenty) {
    // The emulator's own noise at 10 Hz and the 400 Hz filter: several counts.
    EmulatorOptions options;
    options.signal.noiseCounts = 3.0;
    options.signal.setChannelVolts(7, 1.0);
    BenchWorld world(options);
    ScreenScript script(world);
    script.when("Chan=", 22, {std::string(KEY_ESC)});
    enterLiveScreen(world, script);

    const Screen& screen = script.screenAt(0);
    std::vector<double> counts;
    for (int row = 3; row <= 22; ++row) {
        std::string digits;
        for (char ch : textOf(screen, row, 1, 11)) {
            if (ch >= '0' && ch <= '9') digits += ch;
        }
        counts.push_back(std::stod(digits));
    }
    double mean = 0.0;
    for (double c : counts) mean += c / 20.0;
    double squares = 0.0;
    for (double c : counts) squares += (c - mean) * (c - mean);
    const double deviation = std::sqrt(squares / 19.0);
    ASSERT_GT(deviation, 2.0) << "the noise should span several counts";
    int noiseBits = 0;
    for (double t = deviation; t >= 1.0; t /= 2.0) ++noiseBits;

    for (int row = 3; row <= 21; ++row) {
        EXPECT_TRUE(textAt(screen, row, 37, "       24 ")) << "row " << row;
    }
    EXPECT_TRUE(textAt(screen, 22, 37, "       " + std::to_string(24 - noiseBits) + " "));
    EXPECT_NEAR(world.screenState().countSd, deviation, 1e-3 * deviation);
}

TEST(LiveScreen, AKeyPressedDuringAConversionCancelsItAndIsThenActedOn) {
    // A slow conversion (averaging 2^6 at 10 Hz: 6.4 s) is surely pending
    // when M comes.
    BenchWorld world(steadyInput(1.0));
    world.state().averagingExponent = 6;
    world.state().averagingFactor = 64.0f;
    ScreenScript script(world);
    script.when(shows(FOOTER, 25), {"M"}, "the frame")
        .when("COMMAND  MENU", 2, {std::string(KEY_ENTER)})
        .when("Chan=", 3, {std::string(KEY_ESC)});
    const std::size_t start = world.mark();
    enterLiveScreen(world, script);

    const Bytes sent = world.hostBytes(start);
    const auto firstConversion = findBytes(sent, frame(TOKEN_GET_CONV, 0));
    ASSERT_TRUE(firstConversion);
    EXPECT_EQ(sent.at(*firstConversion + 3), TOKEN_CANCEL) << "M cancels the first conversion";
    EXPECT_TRUE(screenShows(script.screenAt(1), "C) A/D input Channel"));
    EXPECT_TRUE(textAt(script.screenAt(2), 1, 1, HEADER));
}

TEST(LiveScreen, APassWithoutAKeyLeavesTheFrameRowsAlone) {
    BenchWorld world(steadyInput(1.0));
    ScreenScript script(world);
    // Marks in the frame rows, written while the second reading is awaited,
    // survive the readings that follow; a key then redraws the frame.
    const auto mark = [&world] {
        Console& console = world.console;
        const int row = console.cursorRow();
        const int column = console.cursorColumn();
        for (int frameRow : {1, 2, 24, 25}) {
            console.moveTo(frameRow, 1);
            console.writeText("#");
        }
        console.moveTo(row, column);
    };
    script.whenDo(shows("Chan=", 3), mark, "first reading")
        .when("Chan=", 6, {"X"})
        .when("Chan=", 7, {std::string(KEY_ESC)});
    enterLiveScreen(world, script);

    const Screen& unkeyed = script.screenAt(1);
    for (int row : {1, 2, 24, 25}) EXPECT_EQ(unkeyed.at(row, 1), '#') << "row " << row;
    const Screen& redrawn = script.screenAt(2);
    EXPECT_TRUE(textAt(redrawn, 1, 1, HEADER));
    EXPECT_TRUE(rowIs(redrawn, 2, ""));
    EXPECT_TRUE(rowIs(redrawn, 24, ""));
    EXPECT_TRUE(textAt(redrawn, 25, 1, FOOTER));
}

TEST(LiveScreen, SpaceResetsTheExtremesSoTheNextSpreadIsZero) {
    // 2.5 V: 12,582,912 counts, shown as 2.500000.
    BenchWorld world(steadyInput(2.5));
    ScreenScript script(world);
    script.when("Chan=", 3, {" "}).when("Chan=", 4, {std::string(KEY_ESC)});
    enterLiveScreen(world, script);

    const Screen& screen = script.screenAt(1);
    EXPECT_TRUE(textAt(screen, 3, 24, "     2.500000")) << "from the start values 0 and 0";
    EXPECT_TRUE(textAt(screen, 4, 24, "     0.000000"));
    EXPECT_EQ(world.screenState().maxVolts, world.screenState().minVolts);
}

TEST(LiveScreen, InStandbyShowsTheTextAndRequestsNoConversionUntilBAgain) {
    BenchWorld world(steadyInput(1.0));
    ScreenScript script(world);
    // Five seconds in standby, with a key that only redraws the frame, then B.
    script.when("Chan=", 3, {"B"})
        .whenDo(
            shows("   In standBy    ", 4),
            [&world] { world.device().pressKeyAt(world.clock.now() + 5.0, "X"); }, "standby text")
        .when("   In standBy    ", 4, {"B"})
        .when("Chan=", 4, {std::string(KEY_ESC)});
    enterLiveScreen(world, script);

    const Bytes inStandby = hostBytesBetween(world, script.timeAt(1), script.timeAt(2));
    EXPECT_TRUE(inStandby.empty()) << inStandby.size() << " bytes sent in standby";
    EXPECT_GE(script.timeAt(2) - script.timeAt(1), 5.0);
    const Screen& screen = script.screenAt(2);
    EXPECT_TRUE(rowIs(screen, 4, "   In standBy"));
    EXPECT_TRUE(rowIs(screen, 5, ""));
    EXPECT_TRUE(textAt(screen, 25, 1, FOOTER));
    // Each B was loaded by a warm start: frame A with and without the bit.
    const Bytes sent = world.hostBytes();
    const auto standbyOn = findBytes(sent, frame(1, 135));
    ASSERT_TRUE(standbyOn);
    EXPECT_TRUE(findBytes(sent, frame(0, 135), *standbyOn));
    EXPECT_FALSE(world.emulator.setup().standby);
}

// Entered with standby on, the screen turns it off before its sign-on loads
// the mode registers, and reads at once.
TEST(LiveScreen, EnteredInStandbySignsOnRunningAndShowsReadings) {
    BenchWorld world(steadyInput(1.0));
    world.state().standby = 1;
    ScreenScript script(world);
    script.when("Chan=", 3, {std::string(KEY_ESC)});
    enterLiveScreen(world, script);

    EXPECT_EQ(world.state().standby, 0);
    EXPECT_FALSE(textAt(script.screenAt(0), 3, 1, "   In standBy"));
    // Frame A of the one sign-on: modeByte1 0 (gain 1, running), never 1.
    const Bytes sent = world.hostBytes();
    EXPECT_TRUE(findBytes(sent, joined({frame(0, 135), frame(161, 135)})));
    EXPECT_FALSE(findBytes(sent, frame(1, 135)));
    EXPECT_FALSE(world.emulator.setup().standby);
}

// A conversion that gets no reply, or part of one, ends after the time-out
// (2.1 s with averaging 1 at 10 Hz and 9600 baud) in the time-out report,
// however the bytes that did come look.
TEST(LiveScreen, ConversionSilentOrShortEndsInTheTimeOutReport) {
    struct Case {
        const char* name;
        ReplyFault fault;
        const char* countRow;
    };
    const Case cases[] = {
        {"silent",
         {TOKEN_GET_CONV, 1, ReplyFaultKind::Silent},
         "only  0  out of  4  chars received"},
        {"an error code alone",
         {TOKEN_GET_CONV, 1, ReplyFaultKind::ErrorCode, 4},
         "only  1  out of  4  chars received"},
        {"reading cut",
         {TOKEN_GET_CONV, 1, ReplyFaultKind::LostByte, 0, 0.0, 2},
         "only  3  out of  4  chars received"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EmulatorOptions options = steadyInput(1.0);
        options.faults.replies.push_back(c.fault);
        BenchWorld world(options);
        ScreenScript script(world);
        world.screenState().keyText = std::string(KEY_ENTER);
        double requested = -1.0;
        EXPECT_TRUE(endsInErrorReport(world, script, [&] { liveReadingScreen(world.session); }));
        for (const WireEntry& entry : world.port.wireLog()) {
            if (entry.direction == WireDirection::HostToModule && entry.byte == TOKEN_GET_CONV) {
                requested = entry.time;
            }
        }
        ASSERT_GE(requested, 0.0) << "no conversion requested";
        const Screen& screen = world.console.screen();
        EXPECT_TRUE(rowIs(screen, 1, c.countRow));
        EXPECT_TRUE(rowIs(screen, 3, " error    Serial port time-out"));
        // The report comes when the time-out ends, counted from the request.
        EXPECT_NEAR(world.clock.now() - requested, 2.1, 0.02);
    }
}

TEST(LiveScreen, ZPutsTheModuleToSleepAndReturnsAtOnce) {
    BenchWorld world(steadyInput(1.0));
    ScreenScript script(world);
    script.when("Chan=", 3, {"Z"});
    const std::size_t start = world.mark();
    enterLiveScreen(world, script);

    EXPECT_NE(world.state().asleep, 0);
    EXPECT_TRUE(world.emulator.asleep());
    const Bytes sent = world.hostBytes(start);
    // The sleep frame ends the exchange: no reset, no further conversion.
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[sent.size() - 3], TOKEN_SLEEP);
}

TEST(LiveScreen, EscInTheCommandMenuReturnsStraightToTheCaller) {
    BenchWorld world(steadyInput(1.0));
    ScreenScript script(world);
    script.when("Chan=", 3, {"M"}).when("COMMAND  MENU", 2, {std::string(KEY_ESC)});
    const std::size_t start = world.mark();
    enterLiveScreen(world, script);

    // M cancelled a conversion; then one reset, from the menu: the live
    // screen's own reset finds the module asleep and sends nothing.
    const Bytes sent = world.hostBytes(start);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[sent.size() - 2], TOKEN_CANCEL);
    EXPECT_EQ(sent.back(), TOKEN_RESET);
    EXPECT_TRUE(world.emulator.asleep());
    EXPECT_EQ(world.port.baud(), 300);
    EXPECT_TRUE(screenShows(world.console.screen(), "COMMAND  MENU"));
}

}  // namespace
}  // namespace kvtool::testing
