// The data log beside the screens, in virtual time: live readings, the
// calibrations and the values of a scan land in the log exactly as the screen
// shows them, Esc in the scan table reads the scans not shown into the log
// without changing the screen, and a log that fails leaves the measurement
// going.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "datalog/data_log.h"
#include "live/live_screen.h"
#include "scan_fixture.h"
#include "testing/screen_text.h"

namespace kvtool::testing {
namespace {

// Kept as strings so that a script can choose between a key and plain text in one conditional
// expression, as runScanWithEscAt does.
const std::string ESC(KEY_ESC);
const std::string ENTER(KEY_ENTER);

// The columns of a CSV row, by name.
enum Column {
    // The order must match the CSV header, because the values index the split fields directly. The
    // enum is unscoped so that they also work as iterator offsets.
    TIME,
    SOURCE,
    SCAN,
    CHANNEL,
    CONTROL,
    COUNT,
    VOLTS,
    GAIN,
    WORD_LENGTH,
    POLARITY,
    SAMPLE_RATE,
    AVERAGING,
    MESSAGE,
    // Not a column but their number; rows() checks the field count of each line against it.
    COLUMNS
};

using CsvRow = std::vector<std::string>;

// 2026-12-24 at midnight UTC: the virtual clock's day 0.
constexpr long long DAY_ZERO_UTC = 1798070400;

// A log file in a scratch directory, opened for the world's session, whose
// rows are stamped from the virtual clock in UTC.
class LogFile {
  public:
    // Puts the whole process on UTC, removes any file left under the same name and points the
    // session at the new log. The path depends only on the process id, so use one LogFile at a
    // time. The session gets a bare pointer and the clock function refers to the world: declare
    // the LogFile after its world, and run no screen once it is gone.
    explicit LogFile(BenchWorld& world) {
        setenv("TZ", "UTC0", 1);
        tzset();
        path_ = std::filesystem::temp_directory_path() /
                ("kvtool36-bench-log-" + std::to_string(::getpid()) + ".csv");
        std::filesystem::remove(path_);
        std::string error;
        log_ = FileDataLog::open(path_.string(), error);
        EXPECT_TRUE(log_) << error;
        world.session.dataLog = log_.get();
        // Wall time is day zero plus the virtual seconds, so a clock reading of 43202.301 is
        // stamped 2026-12-24 12:00:02.301. This makes the time column repeatable from run to run.
        world.session.wallClock = [&world] {
            return std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::duration<double>(DAY_ZERO_UTC + world.clock.now())));
        };
    }
    ~LogFile() { std::filesystem::remove(path_); }

    // The rows after the header, split at the commas (no field here holds one).
    std::vector<CsvRow> rows() const {
        // Binary mode keeps the carriage return of each line, which the loop checks for and then
        // removes. The log is still open at this point, so the result holds what has reached the
        // file by now.
        std::ifstream in(path_, std::ios::binary);
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line + "\n", csvHeaderLine());
        std::vector<CsvRow> rows;
        while (std::getline(in, line)) {
            EXPECT_FALSE(line.empty() || line.back() != '\r') << "a line without CRLF: " << line;
            line.pop_back();
            CsvRow fields;
            // The extra comma keeps an empty last field: getline yields nothing after a final
            // separator, so a row with no message would otherwise come out one field short.
            std::stringstream split(line + ",");
            for (std::string field; std::getline(split, field, ',');) fields.push_back(field);
            EXPECT_EQ(fields.size(), static_cast<std::size_t>(COLUMNS)) << line;
            // The count check above does not stop the test; resizing lets callers index any column
            // even when it has failed.
            fields.resize(COLUMNS);
            rows.push_back(fields);
        }
        return rows;
    }
    std::vector<CsvRow> rowsFrom(const std::string& source) const {
        std::vector<CsvRow> picked;
        for (const CsvRow& row : rows()) {
            if (row[SOURCE] == source) picked.push_back(row);
        }
        return picked;
    }

  private:
    std::filesystem::path path_;
    std::unique_ptr<FileDataLog> log_;
};

// Turns a number laid out for the screen into the form the log uses, so that 8,388,608 with
// padding becomes 8388608. Sign and decimal point stay.
std::string withoutBlanksAndCommas(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (c != ' ' && c != ',') digits += c;
    }
    return digits;
}

void runLiveScreen(BenchWorld& world, const ScreenScript& script) {
    world.screenState().keyText = ENTER;
    runScripted(world, script, [&] { liveReadingScreen(world.session); });
}

TEST(DataLogBench, EveryLiveReadingShownIsARowWithTheScreensDigits) {
    BenchWorld world;  // the emulator's noise: every reading differs
    LogFile log(world);
    ScreenScript script(world);
    // Data rows begin at screen row 3, so a reading in row 8 means that six have been shown.
    script.when("Chan=", 8, {ESC});
    runLiveScreen(world, script);

    const Screen& screen = script.screenAt(0);
    const std::vector<CsvRow> rows = log.rowsFrom("live");
    // More than six rows are accepted, as a reading may still be logged after the screen was
    // captured; the first six must match it.
    ASSERT_GE(rows.size(), 6u);
    for (int shown = 0; shown < 6; ++shown) {
        SCOPED_TRACE("data row " + std::to_string(shown + 1));
        const int screenRow = 3 + shown;
        const CsvRow& row = rows[static_cast<std::size_t>(shown)];
        EXPECT_EQ(row[COUNT], withoutBlanksAndCommas(textOf(screen, screenRow, 1, 11)));
        EXPECT_EQ(row[VOLTS], withoutBlanksAndCommas(textOf(screen, screenRow, 12, 12)));
        EXPECT_EQ(row[CHANNEL], "7");
        EXPECT_EQ(row[CONTROL], "0");
        EXPECT_EQ(row[SCAN], "");
        EXPECT_EQ(row[MESSAGE], "");
        // The settings a start without a configuration file gives.
        EXPECT_EQ((CsvRow(row.begin() + GAIN, row.begin() + MESSAGE)),
                  (CsvRow{"1", "24", "bipolar", "10.00064", "1"}));
        // The first 17 characters run up to the seconds. Seconds and milliseconds take six more,
        // which puts the offset at position 23.
        EXPECT_EQ(row[TIME].substr(0, 17), "2026-12-24T12:00:");
        EXPECT_EQ(row[TIME].substr(23), "+00:00");
        if (shown > 0) {
            // Comparing the strings compares the times, because the fields have fixed width and
            // run from year to millisecond.
            EXPECT_LT(rows[static_cast<std::size_t>(shown - 1)][TIME], row[TIME]);
        }
    }
    // Equal readings would let a row stand in for its neighbour unnoticed in the loop above, so
    // the noise is checked to be there.
    EXPECT_NE(rows[0][VOLTS], rows[1][VOLTS]) << "the readings carry noise";
}

struct CalibrationCase {
    const char* name;
    std::int16_t gain;
    // Holds the calibrations made on entry only; the test adds the one started with O.
    std::vector<CsvRow> rows;  // source, channel, control, gain
};

// GoogleTest finds this overload through the argument's namespace and prints the case by its name
// instead of its raw bytes.
void PrintTo(const CalibrationCase& c, std::ostream* out) {
    *out << c.name;
}

class DataLogCalibrationBench : public ::testing::TestWithParam<CalibrationCase> {};

TEST_P(DataLogCalibrationBench, EachCalibrationRunIsARowWithItsChannelAndGain) {
    const CalibrationCase& c = GetParam();
    BenchWorld world;
    world.state().gain = c.gain;
    world.state().extCode = 2;
    LogFile log(world);
    ScreenScript script(world);
    // The entry's system calibration, then O on the operator's channel 7.
    script.when("Chan=", 3, {"O"});
    script.when("Chan=", 4, {ESC});
    runLiveScreen(world, script);

    std::vector<CsvRow> calibrations;
    for (const CsvRow& row : log.rows()) {
        // Live readings fall between the calibrations and are skipped; the order of what remains
        // is part of the check.
        if (row[SOURCE] == "live") continue;
        calibrations.push_back({row[SOURCE], row[CHANNEL], row[CONTROL], row[GAIN]});
        // A calibration yields no reading, so its count and voltage fields stay empty.
        EXPECT_EQ(row[COUNT], "");
        EXPECT_EQ(row[VOLTS], "");
    }
    std::vector<CsvRow> expected = c.rows;
    // The O calibration uses channel 7, the code 2 set in extCode and the working gain. The gain 1
    // case thus expects three rows in all and the gain 8 case four.
    expected.push_back({"offset calibration", "7", "2", std::to_string(c.gain)});
    EXPECT_EQ(calibrations, expected);
}

INSTANTIATE_TEST_SUITE_P(
    SystemCalibration, DataLogCalibrationBench,
    ::testing::Values(CalibrationCase{"gain_1",
                                      1,
                                      {{"offset calibration", "7", "2", "1"},
                                       {"full-scale calibration", "6", "2", "1"}}},
                      // At gain 8 the offset is calibrated again at the working gain.
                      CalibrationCase{"gain_8",
                                      8,
                                      {{"offset calibration", "7", "2", "1"},
                                       {"full-scale calibration", "6", "2", "1"},
                                       {"offset calibration", "7", "2", "8"}}}),
    [](const ::testing::TestParamInfo<CalibrationCase>& info) {
        // The name becomes part of the test's name, so it may hold only letters, digits and
        // underscores.
        return std::string(info.param.name);
    });

// A scan of three scans stopped by a key, its table left with Esc at scan
// `escAt`; every screen the script saw and every byte the host sent.
struct ScanRun {
    // One entry for each script step, as the screen stood when that step was met, and a last one
    // for the screen left at the end.
    std::vector<std::vector<std::string>> screens;
    Bytes sent;
};

// Plays the whole session: Enter starts the scan, a key stops it at the wanted count, spaces page
// through the table and Esc leaves it. escAt counts from 1 and must not exceed scans. Settings,
// and a log if there is one, belong to the world passed in.
ScanRun runScanWithEscAt(BenchWorld& world, const ScanSettingsCase& settings, int scans,
                         int escAt) {
    useScanSettings(world.state(), settings);
    ScreenScript script(world);
    // Taken before the screen runs, so that the bytes compared later are those of this run alone.
    const std::size_t mark = world.mark();
    script.when(configurationShown(), {ENTER}, "Enter on the configuration screen");
    script.when(scansCompletedShows("        " + std::to_string(scans) + ".00"), {"x"}, "scans");
    for (int scan = 1; scan <= escAt; ++scan) {
        // With escAt 2 of 3 scans, a space follows scan 1 and Esc follows scan 2; scan 3 is never
        // shown.
        script.when(tableShows(scan, scans), {scan == escAt ? ESC : " "},
                    "scan " + std::to_string(scan));
    }
    // Leaving the table leads back to the configuration screen, where a second Esc ends the run.
    script.when(configurationShown(), {ESC}, "back");
    runScanningScreen(world, script);
    EXPECT_TRUE(script.finished());
    ScanRun run;
    for (std::size_t step = 0; step < script.stepsDone(); ++step) {
        std::vector<std::string> rows;
        for (int row = 1; row <= SCREEN_ROWS; ++row)
            rows.push_back(script.screenAt(step).rowText(row));
        run.screens.push_back(rows);
    }
    run.screens.push_back(world.rows());
    run.sent = world.hostBytes(mark);
    return run;
}

struct ScanCase {
    const char* name;
    ScanSettingsCase settings;
    int scans;
    // Less than scans in each case below, so at least one scan is left for Esc to read into the
    // log unseen.
    int escAt;
    // Each scan's rows: source, channel, control, volts.
    std::vector<CsvRow> rowsOfEachScan;
};

void PrintTo(const ScanCase& c, std::ostream* out) {
    *out << c.name;
}

class DataLogScanBench : public ::testing::TestWithParam<ScanCase> {};

TEST_P(DataLogScanBench, EveryScanValueIsLoggedAlsoThoseEscLeftUnshown) {
    const ScanCase& c = GetParam();
    // The same run is made twice in separate worlds, first without a log and then with one.
    // Readings without noise make the two comparable screen by screen and byte by byte.
    BenchWorld plain(exactReadings());
    const ScanRun withoutLog = runScanWithEscAt(plain, c.settings, c.scans, c.escAt);

    BenchWorld world(exactReadings());
    LogFile log(world);
    const ScanRun withLog = runScanWithEscAt(world, c.settings, c.scans, c.escAt);
    EXPECT_EQ(withLog.screens, withoutLog.screens) << "the log changes nothing on the screen";
    EXPECT_EQ(withLog.sent, withoutLog.sent) << "nor on the line";

    std::vector<CsvRow> scanRows;
    for (const CsvRow& row : log.rows()) {
        // Selects by scan number and not by source: a self-calibrating scan logs its calibration
        // readings under the scan's number, while the system calibration before the scan has none.
        if (!row[SCAN].empty()) scanRows.push_back(row);
    }
    const std::size_t perScan = c.rowsOfEachScan.size();
    ASSERT_EQ(scanRows.size(), perScan * static_cast<std::size_t>(c.scans));
    for (std::size_t i = 0; i < scanRows.size(); ++i) {
        const CsvRow& row = scanRows[i];
        SCOPED_TRACE("scan row " + std::to_string(i));
        // With six rows a scan, row 7 is the second row of scan 7 / 6 + 1 = 2.
        EXPECT_EQ(row[SCAN], std::to_string(i / perScan + 1));
        EXPECT_EQ((CsvRow{row[SOURCE], row[CHANNEL], row[CONTROL], row[VOLTS]}),
                  c.rowsOfEachScan[i % perScan]);
        EXPECT_EQ(row[GAIN], "1");
        EXPECT_EQ(row[WORD_LENGTH], "24");
    }
}

// The table of scan 1 shows what the log holds for it, cell by cell.
TEST(DataLogBench, TheLoggedScanValuesAreTheTablesCells) {
    BenchWorld world;  // with noise, so that each cell differs from the model
    LogFile log(world);
    useScanSettings(world.state(), {1, {0x02, 16, 16, 0x55, 16, 16}, 0, 2.0});
    ScreenScript script(world);
    script.when(configurationShown(), {ENTER}, "Enter");
    script.when(scansCompletedShows("        2.00"), {"x"}, "two scans");
    script.when(tableShows(1, 2), {" "}, "scan 1");
    script.when(tableShows(2, 2), {" "}, "scan 2");
    script.when(configurationShown(), {ESC}, "back");
    runScanningScreen(world, script);
    ASSERT_TRUE(script.finished());

    const std::vector<CsvRow> rows = log.rowsFrom("scan");
    ASSERT_EQ(rows.size(), 8u);
    // The screen row is 3 plus the code, so channel 3 at code 5 stands in row 8. Channel 0 starts
    // at column 4 and channel 3 at column 43.
    const int cells[][2] = {{3, 4}, {4, 4}, {5, 4}, {8, 43}};  // row, column
    for (int scan = 0; scan < 2; ++scan) {
        for (int cell = 0; cell < 4; ++cell) {
            const CsvRow& row = rows[static_cast<std::size_t>(scan * 4 + cell)];
            // Steps 0 and 1 are Enter and the stopping key, so the table of scan 1 is the screen
            // of step 2 and that of scan 2 is step 3.
            EXPECT_EQ(row[VOLTS], withoutBlanksAndCommas(
                                      textOf(script.screenAt(static_cast<std::size_t>(2 + scan)),
                                             cells[cell][0], cells[cell][1], 12)))
                << "scan " << scan + 1 << " cell " << cell;
        }
    }
}

// Channel 3 at code 5 is 0.5 V x 4 + 10 mV x 5 = 2.05 V in the model and 2.049999 as logged.
const std::vector<CsvRow> NORMAL_SCAN_ROWS = {{"scan", "0", "0", "0.500000"},
                                              {"scan", "0", "1", "0.510000"},
                                              {"scan", "0", "2", "0.520000"},
                                              {"scan", "3", "5", "2.049999"}};

// The self-calibration case has six rows a scan, two of them without channel and control, so its
// two scans give twelve. In the single-channel case 60 is 3 x 16 + 12, channel 3 at code 12: 2.0 V
// + 0.12 V, logged as 2.119999.
INSTANTIATE_TEST_SUITE_P(
    EscInTheTable, DataLogScanBench,
    ::testing::Values(ScanCase{"normal_esc_at_scan_2",
                               {1, {0x02, 16, 16, 0x55, 16, 16}, 0, 2.0},
                               3,
                               2,
                               NORMAL_SCAN_ROWS},
                      ScanCase{"normal_esc_at_scan_1_of_4",
                               {1, {0x02, 16, 16, 0x55, 16, 16}, 0, 2.0},
                               4,
                               1,
                               NORMAL_SCAN_ROWS},
                      // The record's own calibration readings come first, without a channel.
                      ScanCase{"self_calibration_esc_at_scan_1",
                               {2, {0x02, 16, 16, 0x55, 16, 16}, 0, 3.0},
                               2,
                               1,
                               {{"offset calibration", "", "", "0.000000"},
                                {"full-scale calibration", "", "", "4.990000"},
                                {"scan", "0", "0", "0.500000"},
                                {"scan", "0", "1", "0.510000"},
                                {"scan", "0", "2", "0.520000"},
                                {"scan", "3", "5", "2.049999"}}},
                      ScanCase{"single_channel_esc_at_scan_1",
                               {0, {0x02, 16, 16, 0x55, 16, 16}, 60, 2.0},
                               3,
                               1,
                               {{"scan", "3", "12", "2.119999"}}}),
    [](const ::testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.name); });

// A log file whose writes fail from the moment its reader goes away: a
// pipe, written with SIGPIPE ignored.
class FailingLog {
  public:
    // Ignoring SIGPIPE, for the whole process, turns a write without a reader into an error return
    // instead of ending the test program. Nothing reads the pipe, so what is logged before
    // closeReader must fit in its buffer or the write would block.
    explicit FailingLog(BenchWorld& world) {
        std::signal(SIGPIPE, SIG_IGN);
        EXPECT_EQ(::pipe(ends_), 0);
        log_ = std::make_unique<FileDataLog>(ends_[1], "the log file pipe");
        world.session.dataLog = log_.get();
    }
    ~FailingLog() { closeReader(); }
    // May be called more than once: the descriptor is set to -1 after closing, so the destructor
    // does not close a number that has since been given to another file.
    void closeReader() {
        if (ends_[0] >= 0) ::close(ends_[0]);
        ends_[0] = -1;
    }
    FileDataLog& log() { return *log_; }

  private:
    int ends_[2] = {-1, -1};
    std::unique_ptr<FileDataLog> log_;
};

TEST(DataLogBench, AFailedWriteIsShownOnceAndTheReadingsGoOn) {
    BenchWorld world;
    FailingLog failing(world);
    ScreenScript script(world);
    // The first step presses no key and only closes the reader after row 5, so the screen goes on
    // by itself to row 10, where the second step leaves it.
    script.whenDo(
        shows("Chan=", 5), [&] { failing.closeReader(); }, "three readings");
    script.when(shows("Chan=", 10), {ESC}, "more readings");
    runLiveScreen(world, script);
    ASSERT_TRUE(script.finished());

    EXPECT_TRUE(textAt(script.screenAt(1), 25, 57, "Data log write failed"))
        << screenDump(script.screenAt(1));
    EXPECT_TRUE(textAt(script.screenAt(1), 25, 1, "SPACE=MAX-MIN, M=command Menu"));
    // The failure text stays available after the screen has shown it, whereas takeFailure hands it
    // out once and is empty by now.
    EXPECT_EQ(failing.log().failure(), "the log file pipe: Broken pipe");
    EXPECT_TRUE(failing.log().takeFailure().empty()) << "told once, on the screen";
    // The rows after the failure were still read and shown in their places.
    for (int row = 6; row <= 10; ++row) {
        EXPECT_TRUE(textAt(script.screenAt(1), row, 54, "Chan= 7")) << row;
    }
}

// The calibration's own status texts and the filter delay cover row 25: the
// message waits for the first data row.
TEST(DataLogBench, AWriteFailedInTheEntryCalibrationIsShownWithTheFirstReading) {
    BenchWorld world;
    FailingLog failing(world);
    // Closed before the screen starts, so the first row written, that of the entry calibration,
    // already fails.
    failing.closeReader();
    ScreenScript script(world);
    script.when(shows("Chan=", 4), {ESC}, "two readings");
    runLiveScreen(world, script);
    ASSERT_TRUE(script.finished());
    EXPECT_TRUE(textAt(script.screenAt(0), 25, 57, "Data log write failed"))
        << screenDump(script.screenAt(0));
    EXPECT_TRUE(textAt(script.screenAt(0), 3, 54, "Chan= 7"));
}

// The table's scan line fills row 25 to column 68: the message stands on the
// free row above it, and stays while the table is shown.
TEST(DataLogBench, AWriteFailedInTheTableIsShownAboveItsScanLine) {
    BenchWorld world(exactReadings());
    FailingLog failing(world);
    useScanSettings(world.state(), {1, {0x02, 16, 16, 0x55, 16, 16}, 0, 2.0});
    ScreenScript script(world);
    script.when(configurationShown(), {ENTER}, "Enter");
    script.whenDo(
        scansCompletedShows("        2.00"),
        [&] {
            // The reader goes before the key is pressed: whatever is logged after the scan stops
            // meets a closed pipe. This kind of step sends no keys itself, so the action presses
            // the key.
            failing.closeReader();
            world.device().pressKey("x");
        },
        "two scans");
    script.when(tableShows(1, 2), {" "}, "scan 1");
    script.when(tableShows(2, 2), {" "}, "scan 2");
    script.when(configurationShown(), {ESC}, "back");
    runScanningScreen(world, script);
    ASSERT_TRUE(script.finished());
    // Steps 2 and 3 are the tables of scans 1 and 2, hence step - 1 in the expected scan line.
    // Whole rows are compared, so row 24 may hold nothing but the message.
    for (std::size_t step : {2u, 3u}) {
        const Screen& table = script.screenAt(step);
        EXPECT_TRUE(rowIs(table, 24, RowText().at(57, "Data log write failed").str()))
            << screenDump(table);
        EXPECT_TRUE(rowIs(table, 25,
                          "SCAN      " + std::to_string(step - 1) +
                              "  of 2   Press any key to continue, ESC to quit"));
    }
    // The last cell of scan 2 is still read and shown in its place after the log has failed.
    EXPECT_TRUE(textAt(script.screenAt(3), 8, 43, "    2.049999"));
}

}  // namespace
}  // namespace kvtool::testing
