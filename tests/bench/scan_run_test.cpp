// A scan against the emulator, in virtual time, from Enter on the scanning
// configuration screen: the start sequence on the wire, the progress screen,
// the table of each scan type, the ways a scan stops and the end checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "link/tokens.h"
#include "scan_fixture.h"
#include "testing/screen_assertions.h"

namespace kvtool::testing {
namespace {

// Runs whole scans through the configuration screen against the module emulator and checks three
// records of each run: the bytes on the wire, the screens captured at the script's steps and the
// session state. The script is registered first and acts later, inside runScanningScreen, which
// signs on before it opens the screen. Enter is step 0, so screenAt(1) is the screen that met the
// second step; inserting a step shifts these indices. Wire checks begin at the mark taken just
// before Enter, which keeps the first sign-on out of them.
const std::string ESC(KEY_ESC);
const std::string ENTER(KEY_ENTER);

// A channel's code range is packed into one value, first code in the high four bits and last code
// in the low four: 0x02 is codes 0 to 2, 0x55 is code 5 alone. 16 is 0x10, from 1 down to 0, an
// empty range that leaves the channel out.
const std::array<std::int16_t, 6> CODES_0_TO_2_AND_5_ON_3 = {0x02, 16, 16, 0x55, 16, 16};
const std::array<std::int16_t, 6> CODES_0_TO_15_ON_0 = {0x0F, 16, 16, 16, 16, 16};

// The mark on the wire and the time when Enter was pressed.
struct ScanStart {
    // Both fields stay 0 until the Enter step has fired, so they mean something only after the
    // run.
    std::size_t mark = 0;
    double time = 0.0;
};

// Registers the step and returns; the action runs later and writes through the reference, so world
// and start must outlive the run.
void pressEnterToScan(ScreenScript& script, BenchWorld& world, ScanStart& start) {
    script.whenDo(
        configurationShown(),
        [&] {
            // Taken before the key goes in, so that the first byte sent because of Enter lies
            // behind the mark.
            start = {world.mark(), world.clock.now()};
            world.device().pressKey(ENTER);
        },
        "Enter on the configuration screen");
}

// True once the monitor has counted more than `scans` and is inside the next
// record.
ScreenTest insideRecordAfter(const BenchWorld& world, float scans) {
    // The count is fractional, bytes received over bytes per scan: with 14-byte records, one byte
    // into the second record gives 15 / 14 = 1.07. Both bounds are strict, so a count of exactly 1
    // or 2 does not match. The live state is read, not the drawn screen.
    return [&world, scans](const Screen&) {
        const float completed = world.session.state.scansCompleted;
        return completed > scans && completed < scans + 1.0f;
    };
}

// When the host sent the first byte of `needle` at or after wire position
// `from`; negative when it did not.
double sentAt(const BenchWorld& world, const Bytes& needle, std::size_t from) {
    // Module bytes may lie between the host's on the wire, so the search runs over the host bytes
    // alone. The positions vector leads from an index in that filtered list back to the wire entry
    // that holds the time.
    const std::vector<WireEntry>& wire = world.port.wireLog();
    std::vector<std::size_t> positions;
    Bytes bytes;
    for (std::size_t i = from; i < wire.size(); ++i) {
        if (wire[i].direction != WireDirection::HostToModule) continue;
        positions.push_back(i);
        bytes.push_back(wire[i].byte);
    }
    const auto at = findBytes(bytes, needle);
    return at ? wire[positions[*at]].time : -1.0;
}

void setWordLength16(SessionState& state) {
    // These three fields describe one setting and have to change together: 16 bits are 2 bytes per
    // conversion.
    state.wordLengthFlag = WORD_LENGTH_16_FLAG;
    state.bytesPerConversion = 2;
    state.wordBits = 16;
}

// The clean ending: the key comes when the third record is complete and the fourth has not begun,
// so nothing is cut off and leaving the screen needs only the live channel's frame, not a new
// sign-on.
TEST(ScanRun, ThreeScansStoppedByAKeyEndWithTheEndTokenAndAnAgreeingChecksum) {
    BenchWorld world(exactReadings());
    useScanSettings(world.state(), {1, CODES_0_TO_2_AND_5_ON_3, 0, 2.0});
    ScanStart start;
    ScreenScript script(world);
    pressEnterToScan(script, world, start);
    script.when(scansCompletedShows("        3.00"), {"x"}, "three scans");
    script.when(tableShows(1, 3), {" "}, "scan 1");
    script.when(tableShows(2, 3), {" "}, "scan 2");
    script.when(tableShows(3, 3), {" "}, "scan 3");
    script.when(configurationShown(), {ESC}, "back");
    runScanningScreen(world, script);
    ASSERT_TRUE(script.finished());

    // Master reset; wake-up and sign-on at 300 baud with frame D argument 0;
    // the parameters (2 s is 7811 periods: 131, 30, 0); the system
    // calibration, whose channel selection leaves the start frame its
    // argument; the stop; the checksum; and, on leaving, the live channel.
    const Bytes expected = joined({{TOKEN_RESET},
                                   {TOKEN_RESET, TOKEN_SIGN_ON, 0},
                                   {TOKEN_RESET},
                                   frame(0, 135),
                                   frame(161, 135),
                                   frame(0, 2),
                                   frame(0, 0),
                                   frame(131, 30),
                                   frame(0, 0x02),
                                   frame(16, 16),
                                   frame(0x55, 16),
                                   frame(16, 0),
                                   frame(TOKEN_OFFSET_CAL, 7 * 16),
                                   frame(TOKEN_FULL_SCALE_CAL, 6 * 16),
                                   frame(TOKEN_SET_CHANNEL, 7 * 16),
                                   frame(TOKEN_SCAN_NORMAL, 7 * 16),
                                   frame(TOKEN_END_SCAN, 7 * 16),
                                   frame(TOKEN_CHECKSUM, 1),
                                   frame(TOKEN_SET_CHANNEL, 7 * 16)});
    // The whole byte sequence is compared, so an extra frame fails as surely as a missing one. The
    // interval goes out lowest byte first: 2 s is 7812 whole periods, sent as 7811 = 30 x 256 +
    // 131. The six channel codes follow it, and a 0 fills the last frame.
    EXPECT_EQ(world.hostBytes(start.mark), expected);
    const std::vector<int> speeds = world.hostSpeeds(start.mark);
    // Only the first reset goes out at 9600 baud; the next three bytes, the wake-up and sign-on,
    // use 300 baud before the line returns to 9600.
    EXPECT_EQ((std::vector<int>(speeds.begin(), speeds.begin() + 5)),
              (std::vector<int>{9600, 300, 300, 300, 9600}));

    // The module's side: the start echo, three 14-byte records, the end
    // token right after the third, and the checksum reply.
    const Bytes answers = world.moduleBytes(start.mark);
    // Offsets are counted from the echo. A record is 14 bytes, 4 data points of 3 bytes between a
    // start and an end mark, so three records fill offsets 0 to 41 and the end token stands at 42.
    const auto echo = findBytes(answers, {TOKEN_SCAN_NORMAL});
    ASSERT_TRUE(echo);
    const Bytes afterEcho(answers.begin() + static_cast<std::ptrdiff_t>(*echo) + 1, answers.end());
    // Guards the fixed indices below.
    ASSERT_GE(afterEcho.size(), 3 * 14 + 3u);
    for (int scan = 0; scan < 3; ++scan) {
        EXPECT_EQ(afterEcho[14 * scan], SCAN_RECORD_START) << scan;
        EXPECT_EQ(afterEcho[14 * scan + 13], SCAN_RECORD_END) << scan;
    }
    EXPECT_EQ(afterEcho[42], TOKEN_END_SCAN);
    EXPECT_EQ(afterEcho[43], TOKEN_CHECKSUM);

    const Screen& progress = script.screenAt(1);
    EXPECT_TRUE(
        rowIs(progress, 8, RowText().at(10, "Scanning started at              12:00:04").str()));
    EXPECT_TRUE(
        rowIs(progress, 10, RowText().at(10, "Scanning interval, seconds         1.9999").str()));
    // 7812 periods / 3906.25 = 1.999872 s: the screen shows the interval the module keeps, not the
    // 2 s that were set.
    EXPECT_TRUE(
        rowIs(progress, 12, RowText().at(10, "Bytes expected per scan           14").str()));
    EXPECT_TRUE(
        rowIs(progress, 14, RowText().at(10, "Elapsed time, seconds              5").str()));
    // The first scan is due at time 0, the next ones near 2 s and 4 s, so three are expected after
    // 5 s.
    EXPECT_TRUE(
        rowIs(progress, 16, RowText().at(10, "Scans expected                     3").str()));
    EXPECT_TRUE(
        rowIs(progress, 18, RowText().at(10, "Scans completed                    3.00").str()));
    EXPECT_TRUE(rowIs(progress, 25, RowText().at(10, PROGRESS_FOOTER).str()));

    std::vector<std::string> table = {
        " CC     chan 0       chan 1       chan 2       chan 3       chan 4       chan 5", ""};
    // The table starts with two heading lines, which puts code n at index n + 2, screen row n + 3.
    for (int code = 0; code < 16; ++code)
        table.push_back(RowText().at(2, std::to_string(code)).str());
    table[2] = RowText().at(2, "0").at(4, "    0.500000").str();
    table[3] = RowText().at(2, "1").at(4, "    0.510000").str();
    table[4] = RowText().at(2, "2").at(4, "    0.520000").str();
    // Channel columns are 13 apart, so channel 3 begins at 4 + 3 x 13 = 43. The model gives 0.5 x
    // 4 + 0.01 x 5 = 2.05 V, which comes back from the converted counts as 2.049999.
    table[7] = RowText().at(2, "5").at(43, "    2.049999").str();
    // Pads with empty rows up to row 24, so that the next line lands on row 25.
    table.resize(24);
    table.push_back("SCAN      1  of 3   Press any key to continue, ESC to quit");
    EXPECT_TRUE(screenIs(script.screenAt(2), table));
    EXPECT_TRUE(rowIs(script.screenAt(4), 25,
                      "SCAN      3  of 3   Press any key to continue, ESC to quit"));

    EXPECT_EQ(world.state().scanFault, FALSE_FLAG);
    EXPECT_EQ(world.state().rxChecksum, 0) << "the comparison agreed and restarted the sum";
    EXPECT_EQ(world.state().signOnArgFlag, TRUE_FLAG);
}

// The stored 6 s is far too short for an averaging of 32768, so the start itself lowers the
// factor. Averaging 4096 needs 16 x 4096 / 10 = 6553.6 s of conversions, 2048 needs 3276.8 s;
// hence four reductions, to exponent 11.
TEST(ScanRun, TheAveragingReductionOfTheStartWaitsForTheSignOnOfTheResetModule) {
    BenchWorld world(exactReadings());
    useScanSettings(world.state(), {1, CODES_0_TO_15_ON_0, 0, 6.0});
    world.state().averagingExponent = 15;
    world.state().averagingFactor = 32768.0f;
    ScanStart start;
    ScreenScript script(world);
    pressEnterToScan(script, world, start);
    // 16 data points at 10 Hz fit below 4233 s from an averaging of 2048 on.
    for (const char* factor : {"16384", "8192", "4096", "2048"}) {
        script.when(shows(std::string("Reduced averaging to ") + factor + " - Press any key", 23),
                    {"x"}, std::string("averaging ") + factor);
    }
    // The reduction asks for an interval within the new limits.
    script.when(shows("Enter scan interval  3280.2693  -    4232.9999  seconds? ", 10),
                typed("3600"), "the interval");
    script.when(shows(PROGRESS_FOOTER, 25), {ESC}, "the scan");
    script.when(shows("Last scan was incomplete, press any key to continue", 10), {"x"},
                "the end checks");
    script.when(configurationShown(), {ESC}, "back");
    runScanningScreen(world, script);
    ASSERT_TRUE(script.finished());

    // The master reset comes first; the module then sleeps, so the four
    // reductions send no frame, and the sign-on loads the lowered exponent
    // in its frame C.
    const Bytes sent = world.hostBytes(start.mark);
    // Had a reduction sent its frame at once, the frame would stand between the first reset and
    // the sign-on and break this prefix.
    const Bytes resetThenSignOn = joined({{TOKEN_RESET}, {TOKEN_RESET, TOKEN_SIGN_ON, 0}});
    EXPECT_EQ(
        Bytes(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(resetThenSignOn.size())),
        resetThenSignOn);
    for (int exponent : {14, 13, 12, 11}) {
        EXPECT_FALSE(findBytes(sent, frame(TOKEN_SET_AVERAGING, exponent)))
            << "no averaging frame to the sleeping module: " << exponent;
    }
    EXPECT_TRUE(findBytes(sent, frame(11, 2))) << "frame C with the reduced exponent";
    EXPECT_EQ(world.state().averagingExponent, 11);
    EXPECT_EQ(world.emulator.setup().averagingExponent, 11);
    // The module answered the reset and nothing else: no error code for a
    // frame it could not take.
    const Bytes answers = world.moduleBytes(start.mark);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.front(), REPLY_RESET);
}

// One scan type with what it must send and show. The start frames have to reach right up to the
// end token, and each cell text replaces its whole row, so it must repeat the code number at the
// left.
struct ScanTypeCase {
    const char* name;
    ScanSettingsCase settings;
    bool wordLength16;
    const char* bytesPerScan;
    Bytes startFrames;                               // the host's last frames before the scan runs
    std::vector<std::pair<int, std::string>> cells;  // row, cells from column 1
};

// GoogleTest finds this overload through the argument's namespace and prints the name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const ScanTypeCase& c, std::ostream* out) {
    *out << c.name;
}

class ScanTypeTest : public ::testing::TestWithParam<ScanTypeCase> {};

// Takes one complete scan per type, stops it with a key and checks the same three things: the
// bytes per scan, the frames that started it and the full table.
TEST_P(ScanTypeTest, StartsWithItsTokenAndFillsItsCells) {
    const ScanTypeCase& c = GetParam();
    BenchWorld world(exactReadings());
    useScanSettings(world.state(), c.settings);
    if (c.wordLength16) setWordLength16(world.state());
    ScanStart start;
    ScreenScript script(world);
    pressEnterToScan(script, world, start);
    script.when(scansCompletedShows("        1.00"), {"x"}, "one scan");
    script.when(tableShows(1, 1), {" "}, "the table");
    script.when(configurationShown(), {ESC}, "back");
    runScanningScreen(world, script);
    ASSERT_TRUE(script.finished());

    EXPECT_TRUE(rowIs(
        script.screenAt(1), 12,
        RowText().at(10, std::string("Bytes expected per scan       ") + c.bytesPerScan).str()));
    const Bytes sent = world.hostBytes(start.mark);
    const auto startFrames = findBytes(sent, c.startFrames);
    ASSERT_TRUE(startFrames) << "the frames before the scan in " << ::testing::PrintToString(sent);
    const auto stop = findBytes(sent, {TOKEN_END_SCAN});
    ASSERT_TRUE(stop);
    // The end token follows the listed frames without a gap, which proves that no other host byte
    // went out while the scan ran.
    EXPECT_EQ(*startFrames + c.startFrames.size(), *stop) << "the scan ran from the last of them";

    const Screen& table = script.screenAt(2);
    for (int row = 3; row <= 23; ++row) {
        // Rows 3 to 18 carry the code numbers 0 to 15 and rows 19 to 23 are empty, unless the case
        // lists a text for the row.
        std::string expected = row <= 18 ? RowText().at(2, std::to_string(row - 3)).str() : "";
        for (const auto& [cellRow, text] : c.cells) {
            if (cellRow == row) expected = text;
        }
        EXPECT_TRUE(rowIs(table, row, expected));
    }
    EXPECT_EQ(world.state().scanFault, FALSE_FLAG);
}

// Single-channel code 60 is 3 x 16 + 12, channel 3 code 12. Its 2.12 V reads 2.120056 because a
// 16-bit word has coarser steps, and its 2 bytes per scan leave no room for record marks. A
// self-calibration record has 20 bytes: 4 data points and 2 calibration readings of 3 bytes each,
// plus the two marks.
INSTANTIATE_TEST_SUITE_P(
    EachScanType, ScanTypeTest,
    ::testing::Values(
        // Channel 3, code 12, 16-bit words: two bytes a scan; the channel
        // frame carries the code to the start frame after the filter's wait.
        ScanTypeCase{"single_channel_code_60",
                     {0, CODES_0_TO_2_AND_5_ON_3, 60, 2.0},
                     true,
                     "     2",
                     joined({frame(TOKEN_SET_CHANNEL, 7 * 16), frame(TOKEN_SET_CHANNEL, 60),
                             frame(TOKEN_SCAN_SINGLE, 60)}),
                     {{15, RowText().at(2, "12").at(43, "    2.120056").str()}}},
        // The calibration readings of channels 7 and 6 come first; no system
        // calibration, and the start frame takes the parameters' last 0
        // (3 s is 11717 periods: 197, 45, 0).
        ScanTypeCase{"self_calibration",
                     {2, CODES_0_TO_2_AND_5_ON_3, 0, 3.0},
                     false,
                     "    20",
                     joined({frame(0, 0), frame(197, 45), frame(0, 0x02), frame(16, 16),
                             frame(0x55, 16), frame(16, 0), frame(TOKEN_SCAN_SELF_CAL, 0)}),
                     {{3, RowText().at(2, "0").at(4, "    0.500000").str()},
                      {4, RowText().at(2, "1").at(4, "    0.510000").str()},
                      {5, RowText().at(2, "2").at(4, "    0.520000").str()},
                      {8, RowText().at(2, "5").at(43, "    2.049999").str()},
                      {23, RowText()
                               .at(1, "Offset cal     0.000000")
                               .at(25, "Full scale cal     4.990000")
                               .str()}}}),
    [](const ::testing::TestParamInfo<ScanTypeCase>& info) {
        // This becomes part of the test name, where GoogleTest accepts only letters, digits and
        // underscores, and it must be unique within the suite.
        return std::string(info.param.name);
    });

// Tells apart an Esc that has to stop the scan itself from one that cuts short a stop already
// under way.
struct CancelCase {
    const char* name;
    bool stopFirst;  // a key before the Esc
};

void PrintTo(const CancelCase& c, std::ostream* out) {
    *out << c.name;
}

class ScanCancelTest : public ::testing::TestWithParam<CancelCase> {};

// Esc arrives inside the second record, so one whole scan remains for the table and the end checks
// report an incomplete one. Both cases must send a single end frame and then the cancel; they
// differ in which key causes the end frame.
TEST_P(ScanCancelTest, EscCancelsTheScanAndTheNextVisitSignsOnAgain) {
    const CancelCase& c = GetParam();
    BenchWorld world(exactReadings());
    useScanSettings(world.state(), {1, CODES_0_TO_2_AND_5_ON_3, 0, 2.0});
    ScanStart start;
    ScreenScript script(world);
    pressEnterToScan(script, world, start);
    if (c.stopFirst) {
        script.when(insideRecordAfter(world, 1.0f), {"x"}, "inside the second record");
        script.when(shows("Scanning will stop. Press ESC to truncate scan.       ", 25), {ESC},
                    "stopping");
    } else {
        script.when(insideRecordAfter(world, 1.0f), {ESC}, "inside the second record");
    }
    script.when(tableShows(1, 1), {" "}, "the table");
    script.when(shows("Last scan was incomplete, press any key to continue", 10), {"x"},
                "the end checks");
    std::size_t afterTable = 0;
    script.whenDo(
        configurationShown(),
        [&] {
            // Marks the wire after the table and the end checks, so that the last comparisons see
            // only what leaving the screen sends.
            afterTable = world.mark();
            world.device().pressKey(ESC);
        },
        "back");
    runScanningScreen(world, script);
    ASSERT_TRUE(script.finished());

    const std::size_t stopAt = *findBytes(world.hostBytes(start.mark), {TOKEN_END_SCAN});
    const Bytes sent = world.hostBytes(start.mark);
    const Bytes afterStart(sent.begin() + static_cast<std::ptrdiff_t>(stopAt), sent.end());
    // One end frame (with the start frame's argument), then the bare cancel.
    EXPECT_EQ(Bytes(afterStart.begin(), afterStart.begin() + 4),
              joined({frame(TOKEN_END_SCAN, 7 * 16), {TOKEN_CANCEL}}));
    // An Esc during the stop must not repeat the end frame that the first key already sent.
    EXPECT_EQ(countFrames(sent, frame(TOKEN_END_SCAN, 7 * 16)), 1);
    const double endFrameAt = sentAt(world, frame(TOKEN_END_SCAN, 7 * 16), start.mark);
    const double cancelAt = sentAt(world, {TOKEN_CANCEL}, start.mark);
    // Only a direct Esc has a fixed gap between end frame and cancel. After an earlier key the gap
    // depends on when the Esc comes.
    if (!c.stopFirst) {
        // The delay counts on the clock's hundredths.
        EXPECT_NEAR(cancelAt - endFrameAt, 0.4, 0.015);
    }
    EXPECT_EQ(world.state().sysCalPending, TRUE_FLAG);
    // Leaving after a scan that ended badly: a full sign-on, frame D with 1.
    const Bytes leaving = world.hostBytes(afterTable);
    EXPECT_TRUE(findBytes(leaving, {TOKEN_RESET, TOKEN_SIGN_ON, 0}));
    EXPECT_TRUE(findBytes(leaving, frame(0, 1)));
    // The channel frame alone is how the screen is left after a clean scan; here the full sign-on
    // takes its place.
    EXPECT_FALSE(findBytes(leaving, frame(TOKEN_SET_CHANNEL, 7 * 16)));
}

INSTANTIATE_TEST_SUITE_P(WhileRunningAndWhileStopping, ScanCancelTest,
                         ::testing::Values(CancelCase{"esc_while_running", false},
                                           CancelCase{"esc_while_stopping", true}),
                         [](const ::testing::TestParamInfo<CancelCase>& info) {
                             return std::string(info.param.name);
                         });

// Records are 16 x 3 + 2 = 50 bytes. The scan is cancelled at 413 bytes, which leaves 99 of the
// 512 free: eight whole records and 13 bytes of the ninth, shown as 413 / 50 = 8.26. The table
// offers the eight complete scans only.
TEST(ScanRun, ANearlyFullBufferCancelsTheScanDuringTheNinthScan) {
    BenchWorld world(exactReadings());
    // The figures of this test hold for this size alone.
    ASSERT_EQ(world.state().inputBufferSize, 512);
    useScanSettings(world.state(), {1, CODES_0_TO_15_ON_0, 0, 6.0});
    ScanStart start;
    ScreenScript script(world);
    pressEnterToScan(script, world, start);
    script.when(shows("Buffer full. Press space to continue", 20), {" "}, "buffer full");
    for (int scan = 1; scan <= 8; ++scan) {
        script.when(tableShows(scan, 8), {" "}, "scan " + std::to_string(scan));
    }
    script.when(shows("Last scan was incomplete, press any key to continue", 10), {"x"},
                "the end checks");
    script.when(configurationShown(), {ESC}, "back");
    runScanningScreen(world, script);
    ASSERT_TRUE(script.finished());

    const Screen& full = script.screenAt(1);
    EXPECT_TRUE(rowIs(full, 12, RowText().at(10, "Bytes expected per scan           50").str()));
    EXPECT_TRUE(rowIs(full, 18, RowText().at(10, "Scans completed                    8.26").str()));
    EXPECT_TRUE(rowIs(full, 20, RowText().at(10, "Buffer full. Press space to continue").str()));
    EXPECT_FLOAT_EQ(world.state().scansCompleted, 413.0f / 50.0f);
    // No end frame: the cancel alone, with nothing between it and the start.
    const Bytes sent = world.hostBytes(start.mark);
    const auto startFrame = findBytes(sent, frame(TOKEN_SCAN_NORMAL, 7 * 16));
    ASSERT_TRUE(startFrame);
    // A frame is three bytes long, so this is the first byte after the start frame.
    EXPECT_EQ(sent[*startFrame + 3], TOKEN_CANCEL);
    EXPECT_FALSE(findBytes(sent, {TOKEN_END_SCAN}));
    EXPECT_EQ(world.state().scanFault, TRUE_FLAG);
}

TEST(ScanRun, TheBufferMustHoldOneScanAndAHundredBytes) {
    // One record is 50 bytes, so 150 is the smallest size accepted and 149 the largest refused.
    for (const auto& [bufferSize, refused] : {std::pair{150, false}, std::pair{149, true}}) {
        BenchWorld world(exactReadings());
        world.state().inputBufferSize = static_cast<std::int16_t>(bufferSize);
        useScanSettings(world.state(), {1, CODES_0_TO_15_ON_0, 0, 6.0});
        ScanStart start;
        ScreenScript script(world);
        pressEnterToScan(script, world, start);
        if (refused) {
            script.when(shows("Input buffer too small, press any key to continue", 12), {"x"},
                        "the refusal");
        } else {
            script.when(shows(PROGRESS_FOOTER, 25), {ESC}, "the scan");
            script.when(shows("Last scan was incomplete, press any key to continue", 10), {"x"},
                        "the end checks");
        }
        script.when(configurationShown(), {ESC}, "back");
        runScanningScreen(world, script);
        ASSERT_TRUE(script.finished()) << bufferSize;
        const Bytes sent = world.hostBytes(start.mark);
        // The refusal must come before the start frame, so the frame is on the wire exactly when
        // the scan was not refused.
        EXPECT_EQ(findBytes(sent, frame(TOKEN_SCAN_NORMAL, 7 * 16)).has_value(), !refused)
            << bufferSize;
        if (refused) {
            EXPECT_TRUE(
                rowIs(script.screenAt(1), 12,
                      RowText().at(17, "Input buffer too small, press any key to continue").str()));
        }
    }
}

// The buffer is judged on the scan as loaded: by the refusal the module has
// been reset, signed on for the scan, given its parameters and calibrated,
// and nothing follows until the operator has read it.
TEST(ScanRun, TheBufferRefusalComesOnceTheScanIsLoaded) {
    BenchWorld world(exactReadings());
    world.state().inputBufferSize = 149;
    useScanSettings(world.state(), {1, CODES_0_TO_15_ON_0, 0, 6.0});
    ScanStart start;
    Bytes sentByTheRefusal;
    ScreenScript script(world);
    pressEnterToScan(script, world, start);
    script.whenDo(
        shows("Input buffer too small, press any key to continue", 12),
        [&] {
            sentByTheRefusal = world.hostBytes(start.mark);
            world.device().pressKey("x");
        },
        "the refusal");
    script.when(configurationShown(), {ESC}, "back");
    runScanningScreen(world, script);
    ASSERT_TRUE(script.finished());

    // 6 s is 23437 periods: 140, 91, 0.
    const Bytes expected = joined({{TOKEN_RESET},
                                   {TOKEN_RESET, TOKEN_SIGN_ON, 0},
                                   {TOKEN_RESET},
                                   frame(0, 135),
                                   frame(161, 135),
                                   frame(0, 2),
                                   frame(0, 0),
                                   frame(140, 91),
                                   frame(0, 0x0F),
                                   frame(16, 16),
                                   frame(16, 16),
                                   frame(16, 0),
                                   frame(TOKEN_OFFSET_CAL, 7 * 16),
                                   frame(TOKEN_FULL_SCALE_CAL, 6 * 16),
                                   frame(TOKEN_SET_CHANNEL, 7 * 16)});
    EXPECT_EQ(sentByTheRefusal, expected);
}

// The virtual time from Enter to the start echo: the start sequence takes
// the same time wherever the clock stands.
double startSequenceSeconds(const ScanSettingsCase& settings) {
    BenchWorld world(exactReadings());
    useScanSettings(world.state(), settings);
    ScanStart start;
    double echoAt = 0.0;
    ScreenScript script(world);
    pressEnterToScan(script, world, start);
    script.whenDo(
        shows(PROGRESS_FOOTER, 25),
        [&] {
            // A later match replaces an earlier one, which leaves the last such byte received by
            // the time the progress screen shows. Without a match the result is not positive, and
            // the caller's assertion stops the test.
            for (const WireEntry& entry : world.port.wireLog()) {
                if (entry.direction == WireDirection::ModuleToHost && entry.time > start.time &&
                    entry.byte == TOKEN_SCAN_NORMAL) {
                    echoAt = entry.time;
                }
            }
            world.device().pressKey(ESC);
        },
        "the scan");
    script.when(shows("Last scan was incomplete, press any key to continue", 10), {"x"},
                "the end checks");
    script.when(configurationShown(), {ESC}, "back");
    runScanningScreen(world, script);
    return echoAt - start.time;
}

TEST(ScanRun, AScanStartedBeforeMidnightCountsItsTimeAcrossTheDateChange) {
    const ScanSettingsCase settings{1, CODES_0_TO_2_AND_5_ON_3, 0, 2.0};
    const double startSequence = startSequenceSeconds(settings);
    ASSERT_GT(startSequence, 0.0);
    BenchWorld world(exactReadings());
    constexpr double MIDNIGHT = 86400.0;
    // Leaves 90 s for the first sign-on and the start sequence before the scan has to begin.
    world.clock.setNow(MIDNIGHT - 100.0);
    useScanSettings(world.state(), settings);
    ScreenScript script(world);
    // The key is pressed early by the measured length of the start sequence, so the echo falls at
    // 23:59:50.005. The extra 5 ms keep a small rounding error from moving the start back to
    // 23:59:49.
    script.whenDo(
        configurationShown(),
        [&] { world.device().pressKeyAt(MIDNIGHT - 10.0 + 0.005 - startSequence, ENTER); },
        "Enter, timed for a start at 23:59:50");
    // Waits on the clock and not on a text, 20 s after the start whatever the screen shows.
    script.when([&](const Screen&) { return world.clock.now() >= MIDNIGHT + 10.0; }, {"x"},
                "00:00:10");
    script.when(shows("Press any key to continue, ESC to quit", 25), {ESC}, "the table");
    script.when(configurationShown(), {ESC}, "back");
    runScanningScreen(world, script);
    ASSERT_TRUE(script.finished());

    const Screen& progress = script.screenAt(1);
    EXPECT_TRUE(
        rowIs(progress, 8, RowText().at(10, "Scanning started at              23:59:50").str()));
    EXPECT_TRUE(
        rowIs(progress, 14, RowText().at(10, "Elapsed time, seconds             20").str()));
    EXPECT_TRUE(
        rowIs(progress, 16, RowText().at(10, "Scans expected                    11").str()));
    // The time of day falls back to 0 at midnight, and the offset makes up for it: 10 + 86400 -
    // 86390 = 20 s elapsed.
    EXPECT_EQ(world.state().midnightOffset, 86400.0f);
    EXPECT_EQ(world.state().startDateText, "03-15-2024");
}

// While records stream in at 9600 baud the monitor counts them about once a
// redraw, not once a byte.
TEST(ScanRun, StreamingRecordsWakeTheMonitorAboutOnceARedrawNotOnceAByte) {
    BenchWorld world(exactReadings());
    // The ranges shrink from codes 0 to 7 on channel 0 to codes 5 to 7 on channel 5: 8 + 7 + 6 + 5
    // + 4 + 3 = 33 data points, 33 x 3 + 2 = 101 bytes a record.
    useScanSettings(world.state(), {1, {0x07, 0x17, 0x27, 0x37, 0x47, 0x57}, 0, 3.0});
    world.state().sampleRate = 1027.0f;
    // Seven records in 20 s make 707 bytes, more than a 512-byte buffer holds, and the scan would
    // be cancelled before the count is taken.
    world.state().inputBufferSize = 4096;
    ScanStart start;
    int presentsAtStart = 0;
    std::size_t wireAtStart = 0;
    ScreenScript script(world, 400.0);
    pressEnterToScan(script, world, start);
    script.whenDo(
        shows(PROGRESS_FOOTER, 25),
        [&] {
            presentsAtStart = world.device().presentCount();
            wireAtStart = world.port.wireMark();
        },
        "the scan");
    script.when(shows("Elapsed time, seconds             20", 14), {"x"}, "20 s on");
    script.when(shows("Press any key to continue, ESC to quit", 25), {ESC}, "the table");
    script.when(configurationShown(), {ESC}, "back");
    runScanningScreen(world, script);
    ASSERT_TRUE(script.finished());
    const int passes = world.device().presentCount() - presentsAtStart;
    const std::size_t bytes = world.port.wireMark() - wireAtStart;
    // Records of 101 bytes at 1027 Hz: the bytes come in pairs a few
    // milliseconds apart. A pass for each arrival would be more passes than
    // bytes; the monitor still passes at least once a second.
    EXPECT_GT(bytes, 600u);
    // For 700 bytes this allows fewer than 525 passes. The check above makes sure that enough
    // bytes came for the ratio to mean something.
    EXPECT_LT(passes, static_cast<int>(bytes) * 3 / 4) << bytes << " bytes";
    EXPECT_GT(passes, 20);
}

// Scans fall at 0, 60 and so on to 3600 s, 61 in all. The stop at 3630 s lies midway between two
// scans, so no record is cut. At 2 bytes a scan the hour brings 122 bytes, far from filling the
// buffer.
TEST(ScanRun, AnHourOfScanningRunsInVirtualTimeWithoutSpinning) {
    BenchWorld world(exactReadings());
    useScanSettings(world.state(), {0, CODES_0_TO_2_AND_5_ON_3, 60, 60.0});
    setWordLength16(world.state());
    ScanStart start;
    int presentsAtStart = 0;
    ScreenScript script(world, 4000.0);
    pressEnterToScan(script, world, start);
    script.whenDo(
        shows(PROGRESS_FOOTER, 25), [&] { presentsAtStart = world.device().presentCount(); },
        "the scan");
    script.when(shows("Elapsed time, seconds           3630", 14), {"x"}, "an hour on");
    // Esc at the first table skips the other 60, so the script needs no step for them.
    script.when(tableShows(1, 61), {ESC}, "the table");
    script.when(configurationShown(), {ESC}, "back");
    runScanningScreen(world, script);
    ASSERT_TRUE(script.finished());

    const Screen& hourOn = script.screenAt(2);
    EXPECT_TRUE(
        rowIs(hourOn, 10, RowText().at(10, "Scanning interval, seconds        60.0000").str()));
    EXPECT_TRUE(rowIs(hourOn, 16, RowText().at(10, "Scans expected                    61").str()));
    EXPECT_TRUE(
        rowIs(hourOn, 18, RowText().at(10, "Scans completed                   61.00").str()));
    // The monitor rests until its screen would change (the elapsed second,
    // the next expected scan) or a byte or a key comes: about one pass a
    // second, not one a clock tick.
    const int passes = world.device().presentCount() - presentsAtStart;
    // Bounds of 1815 and 7260 passes around one a second: above them the monitor spins, below them
    // the elapsed time would skip seconds.
    EXPECT_LT(passes, 2 * 3630) << "passes of the monitor in an hour";
    EXPECT_GT(passes, 3630 / 2);
}

}  // namespace
}  // namespace kvtool::testing
