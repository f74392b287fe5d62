// The scanning configuration screen against the emulator, in virtual time:
// the screen of each scan type to the character, the keys, the channel
// dialogs and the way back to the live screen.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "link/tokens.h"
#include "live/live_screen.h"
#include "scan_fixture.h"
#include "testing/screen_assertions.h"

namespace kvtool::testing {
namespace {

// Strings made from the key constants, so that they fit straight into the key lists of the script
// steps.
const std::string ESC(KEY_ESC);
const std::string ENTER(KEY_ENTER);

// One channel's line in the multi-channel table. Callers pass the numbers as the screen shows
// them, with a leading blank, as in " 3".
std::string channelRow(const std::string& number, const std::string& from, const std::string& to,
                       const std::string& points) {
    return RowText().at(17, number + ")").at(29, from).at(43, to).at(57, points).str();
}

// A skipped channel is stored as 16, which is start 1 and end 0. The end lies below the start, so
// the row shows 1, 0 and no data points.
const std::string SKIPPED_ROW_0 = channelRow("0", " 1", " 0", " 0");

// The vector counts from 0 and the screen from 1: rows[6] here is row 7 in the rowIs checks. Rows
// left as empty strings are expected to be blank, so callers fill in only what is drawn.
std::vector<std::string> heading() {
    std::vector<std::string> rows(25);
    rows[0] = RowText().at(27, CONFIGURATION_TITLE).str();
    rows[2] = RowText().at(14, "CHANNEL      EXTERNAL CONTROL CODE      NUMBER OF").str();
    rows[3] = RowText().at(54, "DATA POINTS").str();
    return rows;
}

// The rows of a scan of several channels, channel by channel.
std::vector<std::string> multiChannelScreen(const std::vector<std::string>& channelRows,
                                            const std::string& type, int pointsPerScan) {
    std::vector<std::string> rows = heading();
    rows[4] = RowText().at(29, "FROM           TO        THIS CHANNEL").str();
    // The channels stand on every second row. Six of them take rows[6] to rows[16], just clear of
    // the interval line in rows[18]; a seventh would be overwritten by it.
    for (std::size_t i = 0; i < channelRows.size(); ++i) rows[6 + 2 * i] = channelRows[i];
    rows[18] = RowText().at(17, "6) Scan Interval       2.0000 seconds").str();
    rows[20] = RowText().at(17, "7) Scan type: " + type).str();
    rows[22] = RowText().at(11, "  Enter) Perform the scan").str();
    // This total is the sum of the data points column: with 3 points on channel 0, 1 on channel 3
    // and the rest skipped, it is 4.
    rows[24] =
        RowText()
            .at(15, "Esc) To continue       data points per scan " + std::to_string(pointsPerScan))
            .str();
    return rows;
}

struct DrawingCase {
    const char* name;
    ScanSettingsCase settings;
    std::vector<std::string> screen;
};

// googletest finds this through the argument's namespace and prints the case name in failure
// messages instead of the raw bytes of the struct, so it has to stay in the same namespace as
// DrawingCase.
void PrintTo(const DrawingCase& c, std::ostream* out) {
    *out << c.name;
}

// The table drawn for the codes {0x02, 16, 16, 0x55, 16, 16}. The high four bits are the start and
// the low four the end, both included: 0x02 runs from 0 to 2 and gives 3 points, 0x55 from 5 to 5
// gives 1, and 16 is a skipped channel.
const std::vector<std::string> CODES_0_TO_2_AND_5_ON_3 = {
    channelRow("0", " 0", " 2", " 3"), channelRow("1", " 1", " 0", " 0"),
    channelRow("2", " 1", " 0", " 0"), channelRow("3", " 5", " 5", " 1"),
    channelRow("4", " 1", " 0", " 0"), channelRow("5", " 1", " 0", " 0")};

// The screen for the single channel code 60, which is 3 * 16 + 12: input channel 3 with external
// code 12. This type has no FROM and TO line and no points per scan, and one row stands for the
// whole table.
std::vector<std::string> singleChannelScreen() {
    std::vector<std::string> rows = heading();
    rows[6] = RowText().at(18, " 3").at(36, " 12").at(57, "1").str();
    rows[9] = RowText().at(15, "   PRESS 0 - 5 FOR CHANNEL").str();
    rows[18] = RowText().at(17, "6) Scan Interval       2.0000 seconds").str();
    rows[20] = RowText().at(17, "7) Scan type: Single Channel").str();
    rows[22] = RowText().at(11, "  Enter) Perform the scan").str();
    rows[24] = RowText().at(15, "Esc) To continue").str();
    return rows;
}

class ScanConfigurationDrawingTest : public ::testing::TestWithParam<DrawingCase> {};

// The settings go into the state before the screen runs, as its first drawing is the one compared.
// screenAt(0) is the screen as it stood when the first script step matched.
TEST_P(ScanConfigurationDrawingTest, DrawsTheScreenToTheCharacter) {
    const DrawingCase& c = GetParam();
    BenchWorld world(exactReadings());
    useScanSettings(world.state(), c.settings);
    ScreenScript script(world);
    script.when(configurationShown(), {ESC}, "the screen");
    runScanningScreen(world, script);
    EXPECT_TRUE(screenIs(script.screenAt(0), c.screen));
}

// In the settings the first number is the scan type (1 normal, 2 self-calibration, 0 single
// channel), then come the six channel codes, the single channel code and the interval in seconds.
// The first three cases share their channel codes, so their screens differ through the type alone.
INSTANTIATE_TEST_SUITE_P(
    EachScanType, ScanConfigurationDrawingTest,
    ::testing::Values(
        DrawingCase{"normal",
                    {1, {0x02, 16, 16, 0x55, 16, 16}, 0, 2.0},
                    multiChannelScreen(CODES_0_TO_2_AND_5_ON_3, "Normal", 4)},
        DrawingCase{"self_calibration",
                    {2, {0x02, 16, 16, 0x55, 16, 16}, 0, 2.0},
                    multiChannelScreen(CODES_0_TO_2_AND_5_ON_3, "Self-Calibration", 4)},
        DrawingCase{
            "single_channel", {0, {0x02, 16, 16, 0x55, 16, 16}, 60, 2.0}, singleChannelScreen()},
        DrawingCase{"all_channels_skipped",
                    {1, {16, 16, 16, 16, 16, 16}, 0, 2.0},
                    multiChannelScreen(
                        {channelRow("0", " 1", " 0", " 0"), channelRow("1", " 1", " 0", " 0"),
                         channelRow("2", " 1", " 0", " 0"), channelRow("3", " 1", " 0", " 0"),
                         channelRow("4", " 1", " 0", " 0"), channelRow("5", " 1", " 0", " 0")},
                        "Normal", 0)}),
    [](const ::testing::TestParamInfo<DrawingCase>& info) { return std::string(info.param.name); });

TEST(ScanConfigurationScreen, EscRightAwayClearsTheBufferAndSelectsTheLiveChannelAgain) {
    BenchWorld world(exactReadings());
    world.state().channel = 2;
    world.state().extCode = 9;
    std::size_t start = 0;
    ScreenScript script(world);
    script.whenDo(
        configurationShown(), [&] { world.device().pressKey(ESC); }, "the screen");
    runScripted(world, script, [&] {
        signOn(world.session);
        start = world.mark();
        scanConfigurationScreen(world.session);
    });
    // The filter on entry, the channel on leaving; no sign-on.
    EXPECT_EQ(framesOf(world.hostBytes(start)),
              (Frames{{TOKEN_SET_FILTER, 2}, {TOKEN_SET_CHANNEL, 2 * 16 + 9}}));
    EXPECT_EQ(world.state().sysCalPending, FALSE_FLAG) << "the live screen does not calibrate";
    EXPECT_EQ(world.state().signOnArgFlag, TRUE_FLAG);
    EXPECT_EQ(world.screenState().keyText, ESC);
    // The filter's settling wait ends the visit.
    EXPECT_TRUE(rowIs(world.console.screen(), 25, std::string(26, ' ') + "Filter delay"));
}

TEST(ScanConfigurationScreen, KeysWithoutAMeaningSoundTheToneAndChangeNothing) {
    BenchWorld world(exactReadings());
    useScanSettings(world.state(), {1, {0x02, 16, 16, 0x55, 16, 16}, 0, 2.0});
    // Set when the first drawing appears, after the filter frame of the entry has gone out, which
    // leaves just the frames caused by the keys and by leaving.
    std::size_t entered = 0;
    ScreenScript script(world);
    script.whenDo(
        configurationShown(), [&] { entered = world.mark(); }, "the first drawing");
    // 8 and 9 are the digits just past the last menu key, 7. The other keys are a letter, a blank
    // and characters that belong to numbers.
    for (const char* key : {"8", "9", "a", " ", "-", "."}) {
        script.when(configurationShown(), {key}, std::string("before ") + key);
    }
    script.when(configurationShown(), {ESC}, "after the keys");
    runScanningScreen(world, script);

    std::vector<SoundRecord> tones;
    for (const SoundRecord& sound : world.device().sounds()) {
        // Plain beeps are left out, so the count below is that of the tones alone, one for each of
        // the six keys.
        if (!sound.isBeep) tones.push_back(sound);
    }
    ASSERT_EQ(tones.size(), 6u);
    for (const SoundRecord& tone : tones) {
        EXPECT_EQ(tone.frequency, 15000);
        EXPECT_EQ(tone.duration, 1);
    }
    // Step 0 is the mark, steps 1 to 6 press the keys and step 7 presses Esc, so this is the
    // screen after the last key without a meaning.
    EXPECT_TRUE(
        screenIs(script.screenAt(7), multiChannelScreen(CODES_0_TO_2_AND_5_ON_3, "Normal", 4)));
    // Only the channel selection of the way out follows the entry.
    EXPECT_EQ(framesOf(world.hostBytes(entered)), (Frames{{TOKEN_SET_CHANNEL, 7 * 16}}));
}

// At gain 1 the types go round 1, 2, 0 and back to 1. At gain 4 self-calibration is not offered,
// so a saved type 2 is already shown as Single Channel on the first drawing, and the key then
// alternates between types 0 and 1.
TEST(ScanConfigurationScreen, Key7CyclesTheScanTypesAllowedAtTheGain) {
    struct Case {
        std::int16_t gain;
        std::int16_t savedType;
        std::vector<std::string> labels;  // the first drawing, then after each 7
        std::int16_t finalType;
    };
    const Case cases[] = {
        {1, 1, {"Normal", "Self-Calibration", "Single Channel", "Normal"}, 1},
        {4, 2, {"Single Channel", "Normal", "Single Channel"}, 0},
    };
    for (const Case& c : cases) {
        BenchWorld world(exactReadings());
        world.state().gain = c.gain;
        useScanSettings(world.state(), {c.savedType, {0x02, 16, 16, 0x55, 16, 16}, 0, 2.0});
        ScreenScript script(world);
        // One press fewer than there are labels: each 7 leads to the next drawing, and Esc is
        // pressed on the last. That makes screenAt(i) the drawing that labels[i] describes.
        for (std::size_t i = 0; i + 1 < c.labels.size(); ++i) {
            script.when(configurationShown(), {"7"}, "drawing " + std::to_string(i));
        }
        script.when(configurationShown(), {ESC}, "the last drawing");
        runScanningScreen(world, script);
        for (std::size_t i = 0; i < c.labels.size(); ++i) {
            EXPECT_TRUE(rowIs(script.screenAt(i), 21,
                              RowText().at(17, "7) Scan type: " + c.labels[i]).str()))
                << "gain " << c.gain << ", drawing " << i;
        }
        EXPECT_EQ(world.state().scanType, c.finalType) << "gain " << c.gain;
    }
}

// Both entries accept 0 to 15, and both are first given a value above that. The two refusals
// differ: a bad start clears the dialog and asks on row 14 again, while a bad end keeps what is
// there and asks two rows lower, on row 18. The script relies on those row numbers to tell the
// repeated questions apart.
TEST(ScanChannelDialog, RefusesCodesOutOfRangeAndStoresStartAndEnd) {
    BenchWorld world(exactReadings());
    useScanSettings(world.state(), {1, {0x02, 16, 16, 0x55, 16, 16}, 0, 2.0});
    ScreenScript script(world);
    script.when(configurationShown(), {"2"}, "the screen");
    script.when(shows("Enter starting control code? ", 14), typed("16"), "the start");
    script.when(shows("Enter starting control code? ", 14), typed("3"), "the start again");
    script.when(shows("Enter ending control code? ", 16), typed("20"), "the end");
    script.when(shows("Enter ending control code? ", 18), typed("9"), "the end again");
    script.when(configurationShown(), {ESC}, "the screen again");
    runScanningScreen(world, script);

    // A start out of range begins the dialog afresh.
    EXPECT_TRUE(
        screenIs(script.screenAt(2),
                 {"",
                  "",
                  "",
                  "",
                  "",
                  "",
                  "",
                  "",
                  "",
                  "",
                  "",
                  "Channel number:     2",
                  "",
                  "Enter starting control code? ",
                  "",
                  "",
                  "",
                  "",
                  "",
                  "",
                  "",
                  "",
                  RowText()
                      .at(4, "Enter an end code smaller than the start code to skip this channel")
                      .str()}));
    // An end out of range is asked for again further down.
    const Screen& endAgain = script.screenAt(4);
    // The start accepted on the second attempt is still there, and so is the refused 20.
    EXPECT_TRUE(rowIs(endAgain, 14, "Enter starting control code? 3"));
    EXPECT_TRUE(rowIs(endAgain, 15, ""));
    EXPECT_TRUE(rowIs(endAgain, 16, "Enter ending control code? 20"));
    EXPECT_TRUE(rowIs(endAgain, 17, ""));
    EXPECT_TRUE(rowIs(endAgain, 18, "Enter ending control code? "));
    EXPECT_EQ(world.state().channelCodes[2], 3 * 16 + 9);
    // From 3 to 9 with both ends included is 9 - 3 + 1 = 7 points. Channel 2 stands on row 7 + 2 *
    // 2 = 11.
    EXPECT_TRUE(rowIs(script.screenAt(5), 11, channelRow("2", " 3", " 9", " 7")));
    // Channel 0 gives 3 points, channel 2 now gives 7 and channel 3 gives 1, so the total rises
    // from 4 to 11.
    EXPECT_TRUE(rowIs(script.screenAt(5), 25,
                      RowText().at(15, "Esc) To continue       data points per scan 11").str()));
}

TEST(ScanChannelDialog, AnEndBelowTheStartSkipsTheChannel) {
    BenchWorld world(exactReadings());
    useScanSettings(world.state(), {1, {0x02, 16, 16, 0x55, 16, 16}, 0, 2.0});
    ScreenScript script(world);
    script.when(configurationShown(), {"0"}, "the screen");
    script.when(shows("Enter starting control code? ", 14), typed("7"), "the start");
    script.when(shows("Enter ending control code? ", 16), typed("3"), "the end");
    script.when(configurationShown(), {ESC}, "the screen again");
    runScanningScreen(world, script);
    // The entered 7 and 3 are not kept as 7 * 16 + 3 = 115; the channel gets the common skip code
    // 16, and its row therefore shows 1 and 0.
    EXPECT_EQ(world.state().channelCodes[0], 16);
    EXPECT_TRUE(rowIs(script.screenAt(3), 7, SKIPPED_ROW_0));
}

TEST(SingleChannelDialog, StoresTheInputChannelAndTheCodeModulo16) {
    struct Case {
        const char* key;
        const char* entry;
        std::int16_t stored;
        const char* channelShown;
        const char* codeShown;
    };
    // The code is rounded to a whole number and then reduced to 0 to 15 without a refusal: 20
    // becomes 4, -1 becomes 15 and 12.6 becomes 13. Added to channel * 16 these give 52, 63 and
    // 93.
    const Case cases[] = {
        {"3", "12", 60, " 3", " 12"},
        {"3", "20", 3 * 16 + 4, " 3", " 4"},
        {"3", "-1", 3 * 16 + 15, " 3", " 15"},
        {"0", "5", 5, " 0", " 5"},
        {"5", "12.6", 5 * 16 + 13, " 5", " 13"},
    };
    for (const Case& c : cases) {
        BenchWorld world(exactReadings());
        // Type 0 makes the digit keys choose the one input channel; with the other types the same
        // keys open the start and end dialog.
        useScanSettings(world.state(), {0, {0x02, 16, 16, 0x55, 16, 16}, 0, 2.0});
        ScreenScript script(world);
        script.when(configurationShown(), {c.key}, "the screen");
        script.when(shows("Enter external control code, 0 - 15 ? ", 14), typed(c.entry),
                    "the code");
        script.when(configurationShown(), {ESC}, "the screen again");
        runScanningScreen(world, script);
        EXPECT_EQ(world.state().singleChannelCode, c.stored) << c.entry;
        EXPECT_TRUE(rowIs(script.screenAt(1), 12,
                          RowText().at(10, std::string("Channel number:    ") + " " + c.key).str()))
            << c.entry;
        // Built from gaps and not from fixed columns because the final 1 moves with the width of
        // the code: after " 12" it stands in column 57, as in singleChannelScreen, but after " 4"
        // in column 56.
        EXPECT_TRUE(rowIs(script.screenAt(2), 7,
                          RowText()
                              .at(18, std::string(c.channelShown) + " " + std::string(15, ' ') +
                                          c.codeShown + " " + std::string(17, ' ') + "1")
                              .str()))
            << c.entry;
    }
}

TEST(ScanConfigurationScreen, WithEveryChannelSkippedNeitherIntervalNorScanStarts) {
    BenchWorld world(exactReadings());
    useScanSettings(world.state(), {1, {16, 16, 16, 16, 16, 16}, 0, 2.0});
    std::size_t entered = 0;
    ScreenScript script(world);
    script.whenDo(
        configurationShown(),
        [&] {
            // The mark is set before the key is pressed, so anything the 6 might send to the
            // module would show up in the comparison of frames below.
            entered = world.mark();
            world.device().pressKey("6");
        },
        "the screen");
    script.when(shows("You must enter control codes first, press any key to continue", 1), {"x"},
                "the interval's refusal");
    // Enter would start a scan if a channel had any points. The next step waits for the same
    // screen, so it also shows that Enter led back here.
    script.when(configurationShown(), {ENTER}, "the screen again");
    script.when(configurationShown(), {ESC}, "after Enter");
    runScanningScreen(world, script);
    EXPECT_EQ(world.state().scanInterval, 2.0);
    // The channel selection on leaving is the sole frame, so neither the refused interval nor
    // Enter sent the module anything.
    EXPECT_EQ(framesOf(world.hostBytes(entered)), (Frames{{TOKEN_SET_CHANNEL, 7 * 16}}));
    // Enter came straight back to the same drawing.
    for (int row = 1; row <= SCREEN_ROWS; ++row) {
        // Step 3 is the drawing after Enter and step 0 the first one, before the 6; comparing them
        // row by row also shows that nothing of the refusal message is left on the screen.
        EXPECT_EQ(script.screenAt(3).rowText(row), script.screenAt(0).rowText(row)) << row;
    }
}

TEST(ScanConfigurationScreen, NOnTheLiveScreenOpensItAndEscGoesBackToReadingsWithoutACalibration) {
    BenchWorld world(exactReadings());
    world.screenState().keyText = ENTER;
    std::size_t back = 0;
    ScreenScript script(world);
    script.when(shows("Chan= 7", 3), {"N"}, "live readings");
    script.whenDo(
        configurationShown(),
        [&] {
            back = world.mark();
            world.device().pressKey(ESC);
        },
        "the scanning screen");
    script.when(
        [](const Screen& screen) {
            return shows("SPACE=MAX-MIN, M=command Menu, N=scaN", 25)(screen) &&
                   shows("Chan= 7")(screen);
        },
        {ESC}, "live readings again");
    runScripted(world, script, [&] { liveReadingScreen(world.session); });
    ASSERT_TRUE(script.finished());

    const Screen& again = script.screenAt(2);
    EXPECT_FALSE(screenShows(again, CONFIGURATION_TITLE));
    EXPECT_TRUE(textAt(again, 1, 1, "    COUNT       VOLTS"));
    // The live channel selected again, then readings at once: no system
    // calibration in between.
    const Bytes sent = world.hostBytes(back);
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 6),
              joined({frame(TOKEN_SET_CHANNEL, 7 * 16), frame(TOKEN_GET_CONV, 0)}));
    EXPECT_FALSE(findBytes(sent, frame(TOKEN_OFFSET_CAL, 7 * 16)));
}

}  // namespace
}  // namespace kvtool::testing
