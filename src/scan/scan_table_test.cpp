#include "scan/scan_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "console/console.h"
#include "core/exchange_failure.h"
#include "datalog/data_log.h"
#include "testing/link_test_world.h"
#include "testing/screen_assertions.h"
#include "testing/screen_script.h"

namespace kvtool::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A table world: the records in the buffer, one reading per scan channel
// code as `codes` give them, scansCompleted as the monitor left it.
struct TableWorld : LinkTestWorld {
    // The defaults are 24-bit unipolar. A test that needs another word length or a single channel
    // overwrites the state after construction and before it calls retrieveScanData.
    TableWorld(std::int16_t scanType, std::array<std::int16_t, 6> codes, float scans,
               const Bytes& buffer) {
        SessionState& s = state();
        s.scanType = scanType;
        s.channelCodes = codes;
        s.wordLengthFlag = WORD_LENGTH_24_FLAG;
        s.bytesPerConversion = 3;
        s.polarityCode = POLARITY_UNIPOLAR;
        for (std::size_t i = 0; i < 6; ++i) {
            // The high nibble is the first code and the low nibble the last: 0x77 gives 7 - 7 + 1
            // = 1 point, and 16 (0x10) gives 0 - 1 + 1 = 0, a channel without points.
            s.pointsPerChannel[i] =
                static_cast<std::int16_t>((codes[i] & 15) - (codes[i] >> 4) + 1);
        }
        s.scansCompleted = scans;
        port.arrive(buffer);
    }
};

const std::array<std::int16_t, 6> ONE_POINT_ON_CHANNEL_2 = {16, 16, 0x77, 16, 16, 16};

// A table row: the code in column 1 and one cell from `column`.
std::string cellRow(const std::string& code, int column, const std::string& cell) {
    // Columns count from 1, so a two-character code and column 30 take 30 - 1 - 2 = 27 blanks. The
    // code must be shorter than the column, since the blank count is unsigned.
    return code + std::string(static_cast<std::size_t>(column - 1) - code.size(), ' ') + cell;
}

// A record of this scan type is 240, the reading's three bytes and 15. Each case spoils one part
// of it and must end in the same failure text.
TEST(ScanTable, AMalformedRecordIsAFramingFailure) {
    struct Case {
        const char* name;
        Bytes buffer;
    };
    const Case cases[] = {
        {"no start byte", {241, 0x00, 0x00, 0x80, 15}},
        {"no end byte", {240, 0x00, 0x00, 0x80, 14}},
        {"cut short: the missing bytes read as 0", {240, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        TableWorld world(1, ONE_POINT_ON_CHANNEL_2, 1.0f, c.buffer);
        try {
            retrieveScanData(world.session);
            // Reached only when nothing was thrown, which would otherwise pass unnoticed.
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const ExchangeFailure& failure) {
            EXPECT_EQ(failure.message, "Scan framing failure") << c.name;
            EXPECT_EQ(world.state().ErrorText, "Scan framing failure") << c.name;
        }
    }
}

TEST(ScanTable, ACellStandsAtItsCodesRowAndItsChannelsColumn) {
    // The reading comes low byte first: 00 00 80 is 0x800000 = 8388608, half of the 24-bit range,
    // which the unipolar table shows as 2.5 volts.
    TableWorld world(1, ONE_POINT_ON_CHANNEL_2, 1.0f, {240, 0x00, 0x00, 0x80, 15, 138});
    ScreenScript script(world.clock, world.device, world.console);
    script.when(shows("SCAN      1  of 1 ", 25), {std::string(KEY_ESC)});
    retrieveScanData(world.session);
    const Screen& screen = script.screenAt(0);
    // Code 7 of scan channel 2: row 10, columns 30..41.
    EXPECT_TRUE(rowIs(screen, 10, cellRow(" 7", 30, "    2.500000")));
    // A channel's cell starts 13 columns after the one before it, so channel 2 is at column 30 and
    // channel 3 at 43. A code's row is the code plus 3: code 0 on row 3, code 15 on row 18.
    EXPECT_TRUE(rowIs(screen, 1,
                      " CC     chan 0       chan 1       chan 2       chan 3       chan 4       "
                      "chan 5"));
    EXPECT_TRUE(rowIs(screen, 2, ""));
    EXPECT_TRUE(rowIs(screen, 3, " 0"));
    EXPECT_TRUE(rowIs(screen, 18, " 15"));
    EXPECT_TRUE(rowIs(screen, 25, "SCAN      1  of 1   Press any key to continue, ESC to quit"));
    EXPECT_EQ(world.state().rawCount, 8388608.0);
}

TEST(ScanTable, SixteenBitSingleChannelReadingsAreTwoBytesEach) {
    // Scan type 0 has no 240 and 15 around its readings. Low byte first, the two are 0x4000 and
    // 0xC000, a quarter and three quarters of the 16-bit range: 1.25 and 3.75 volts.
    TableWorld world(0, ONE_POINT_ON_CHANNEL_2, 2.0f, {0x00, 0x40, 0x00, 0xC0});
    world.state().wordLengthFlag = WORD_LENGTH_16_FLAG;
    world.state().bytesPerConversion = 2;
    world.state().singleChannelCode = 60;  // input channel 3, code 12
    ScreenScript script(world.clock, world.device, world.console);
    // A key other than Esc moves on to the next scan, so the kept screens 0 and 1 are those of
    // scans 1 and 2.
    script.when(shows("SCAN      1  of 2 ", 25), {" "});
    script.when(shows("SCAN      2  of 2 ", 25), {std::string(KEY_ESC)});
    retrieveScanData(world.session);
    EXPECT_TRUE(rowIs(script.screenAt(0), 15, cellRow(" 12", 43, "    1.250000")));
    EXPECT_TRUE(rowIs(script.screenAt(1), 15, cellRow(" 12", 43, "    3.750000")));
    // Beyond the code label at the left, each row but that of code 12 must be blank.
    for (int row = 3; row <= 18; ++row) {
        if (row == 15) continue;
        EXPECT_EQ(script.screenAt(1).rowText(row).substr(4).find_first_not_of(' '),
                  std::string::npos)
            << "row " << row << " has a cell";
    }
}

// A hand-edited configuration's single channel 7 has no column: its readings
// are still taken, one a scan, and no cell is drawn off the screen.
TEST(ScanTable, ASingleChannelWithoutAColumnIsReadButNotPlaced) {
    TableWorld world(0, ONE_POINT_ON_CHANNEL_2, 2.0f, {0x00, 0x00, 0x40, 0x00, 0x00, 0xC0, 138});
    world.state().singleChannelCode = 7 * 16 + 3;
    ScreenScript script(world.clock, world.device, world.console);
    script.when(shows("SCAN      1  of 2 ", 25), {" "});
    script.when(shows("SCAN      2  of 2 ", 25), {std::string(KEY_ESC)});
    retrieveScanData(world.session);
    EXPECT_TRUE(script.finished());
    // This is the second reading, 00 00 C0, so both were taken from the buffer although neither
    // has a cell.
    EXPECT_EQ(world.state().rawCount, 0xC00000);
    for (int row = 3; row <= 18; ++row) {
        EXPECT_EQ(script.screenAt(1).rowText(row).substr(4).find_first_not_of(' '),
                  std::string::npos)
            << "row " << row << " has a cell";
    }
}

TEST(ScanTable, KeysPressedDuringTheScanAreDiscarded) {
    TableWorld world(1, ONE_POINT_ON_CHANNEL_2, 2.0f,
                     {240, 0x00, 0x00, 0x80, 15, 240, 0x00, 0x00, 0x40, 15});
    // If these keys were kept, "a" would answer the prompt of the first scan before the script
    // could press Esc.
    world.device.pressKey("a");
    world.device.pressKey("b");
    world.state().scanFault = TRUE_FLAG;
    ScreenScript script(world.clock, world.device, world.console);
    script.when(shows("SCAN      1  of 2 ", 25), {std::string(KEY_ESC)});
    retrieveScanData(world.session);
    EXPECT_TRUE(script.finished());
    // Esc leaves at once: no end checks, the second scan unread.
    EXPECT_EQ(world.state().scanFault, TRUE_FLAG);
    // The five bytes are the whole second record, 240 to 15.
    EXPECT_EQ(world.port.bytesWaiting(), 5);
    EXPECT_TRUE(world.port.sent.empty());
}

// Keeps the rows it is given.
struct RecordedLog : DataLog {
    std::vector<LogRow> rows;
    void record(const LogRow& row) override { rows.push_back(row); }
};

TEST(ScanTable, WithALogEscReadsTheScansNotShownUntilARecordIsMalformed) {
    // Three scans of one reading; the third record lacks its end byte.
    const Bytes buffer = {240,  0x00, 0x00, 0x80, 15,   240,  0x00, 0x00,
                          0x40, 15,   240,  0x00, 0x00, 0xC0, 14};
    TableWorld world(1, ONE_POINT_ON_CHANNEL_2, 3.0f, buffer);
    RecordedLog log;
    // The session holds only a pointer, so the log must live until retrieveScanData has returned.
    world.session.dataLog = &log;
    ScreenScript script(world.clock, world.device, world.console);
    script.when(shows("SCAN      1  of 3 ", 25), {std::string(KEY_ESC)});
    retrieveScanData(world.session);
    EXPECT_TRUE(script.finished());
    // Stops the test here when rows are missing, because the loop below indexes the first two.
    ASSERT_GE(log.rows.size(), 2u);
    EXPECT_EQ(log.rows.size(), 2u) << "nothing of the malformed record";
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(log.rows[i].source, LOG_SOURCE_SCAN);
        // Logged scans count from 1, while the channel is the index in channelCodes, from 0, and
        // the control is the code 7 out of 0x77.
        EXPECT_EQ(log.rows[i].scan, static_cast<std::int32_t>(i + 1));
        EXPECT_EQ(log.rows[i].channel, 2);
        EXPECT_EQ(log.rows[i].control, 7);
    }
    EXPECT_EQ(log.rows[0].volts, "2.500000");
    EXPECT_EQ(log.rows[1].volts, "1.250000");
    // No failure and no end checks: the table's screen, the rest for the flush.
    EXPECT_TRUE(rowIs(world.console.screen(), 25,
                      "SCAN      1  of 3   Press any key to continue, ESC to quit"));
    EXPECT_EQ(world.state().ErrorText, "");
    EXPECT_TRUE(world.port.sent.empty());
}

TEST(ScanEndChecks, AnIncompleteLastScanOrAMissingEndTokenMarksACalibration) {
    struct Case {
        const char* name;
        float scansCompleted;
        Bytes buffer;  // after the complete scans
        int row;
        int column;
        const char* message;
    };
    const Case cases[] = {
        {"no scan at all", 0.0f, {}, 10, 10, "Last scan was incomplete, press any key to continue"},
        {"half a scan after the last",
         1.6f,
         {240, 0x00},
         10,
         10,
         "Last scan was incomplete, press any key to continue"},
        {"cancelled: the cancel's echo in place of 138",
         1.0f,
         {133},
         1,
         1,
         "No end scan token, press any key to continue"},
        {"nothing after the last scan",
         1.0f,
         {},
         1,
         1,
         "No end scan token, press any key to continue"},
    };
    for (const Case& c : cases) {
        Bytes buffer;
        if (c.scansCompleted >= 1.0f) buffer = {240, 0x00, 0x00, 0x80, 15};
        buffer.insert(buffer.end(), c.buffer.begin(), c.buffer.end());
        TableWorld world(1, ONE_POINT_ON_CHANNEL_2, c.scansCompleted, buffer);
        ScreenScript script(world.clock, world.device, world.console);
        if (c.scansCompleted >= 1.0f) script.when(shows("SCAN      1  of 1 ", 25), {" "});
        script.when(shows(c.message), {"x"});
        retrieveScanData(world.session);
        ASSERT_TRUE(script.finished()) << c.name;
        const Screen& screen = script.screenAt(script.stepsDone() - 1);
        EXPECT_TRUE(textAt(screen, c.row, c.column, c.message)) << c.name;
        EXPECT_EQ(world.state().scanFault, TRUE_FLAG) << c.name;
        EXPECT_EQ(world.state().sysCalPending, TRUE_FLAG) << c.name;
        EXPECT_EQ(world.screenState().keyText, "x") << c.name;
        EXPECT_EQ(world.port.bytesWaiting(), 0) << c.name << ": the buffer is flushed";
        EXPECT_TRUE(world.port.sent.empty()) << c.name << ": no checksum comparison";
    }
}

}  // namespace
}  // namespace kvtool::testing
