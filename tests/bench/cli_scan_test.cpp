// kvtool36 scan against the emulator in virtual time: the scanning screens'
// run answered without a screen, every scan value a row, and the runs that
// end in a message.
#include <gtest/gtest.h>

#include <cstdio>

#include "cli_fixture.h"
#include "core/control_flow.h"
#include "link/tokens.h"
#include "scan_fixture.h"

namespace kvtool::testing {
namespace {

// Scan channel 0 over codes 0..2, scan channel 2 at code 5: 0x02 and 0x55.
constexpr std::array<std::int16_t, 6> TWO_SCAN_CHANNELS{0x02, 16, 0x55, 16, 16, 16};

// Stores the settings in the world's configuration, which the run then loads by itself, so call it
// before runSubcommandIn. The braces give the scan type (0 single-channel, 1 normal), the codes of
// each scan channel, the single-channel code and the interval in seconds. In a channel's entry the
// high four bits are the first code and the low four the last, so 0x02 is codes 0 to 2 and 0x55 is
// code 5 alone; 16 leaves the channel out.
void scanConfiguration(BenchWorld& world, const ScanSettingsCase& settings,
                       std::int16_t inputBufferSize = 512) {
    writeConfiguration(world, [&](SessionState& state) {
        useScanSettings(state, settings);
        // Set after useScanSettings, so the size given here is the one stored whatever that call
        // does to the state.
        state.inputBufferSize = inputBufferSize;
    });
}

TEST(ScanCommand, StopsOnceTheScansAreInAndWritesEveryValue) {
    BenchWorld world(exactReadings());
    scanConfiguration(world, {1, TWO_SCAN_CHANNELS, 0, 2.0});
    const SubcommandResult result = runSubcommandIn(world, "scan", {"--scans", "3"});
    EXPECT_EQ(result.status, 0) << result.err;
    const auto rows = csvRowsOf(result.out);
    const auto values = rowsOfSource(rows, "scan");
    // Three codes on channel 0 and one on channel 2 make four values a scan. The check must stop
    // the test, since the loop below indexes all twelve rows.
    ASSERT_EQ(values.size(), 3 * 4u) << result.out;
    // Scan channel c at code e carries 0.5 V x (c + 1) + 10 mV x e.
    const std::vector<std::vector<std::string>> cells = {{"0", "0", "0.500000"},
                                                         {"0", "1", "0.510000"},
                                                         {"0", "2", "0.520000"},
                                                         {"2", "5", "1.549999"}};
    for (int scan = 0; scan < 3; ++scan) {
        for (std::size_t cell = 0; cell < cells.size(); ++cell) {
            // Rows are ordered by scan and then by cell: the last one, scan 2 and cell 3 counted
            // from 0, is at 2 * 4 + 3 = 11. The voltages are compared as text, so channel 2 at
            // code 5 has to read 1.549999 although the model gives 1.55.
            const auto& row = values[static_cast<std::size_t>(scan) * cells.size() + cell];
            EXPECT_EQ(row[SCAN], std::to_string(scan + 1));
            EXPECT_EQ((std::vector<std::string>{row[CHANNEL], row[CONTROL], row[VOLTS]}),
                      cells[cell]);
        }
    }
    // The scan's own system calibration comes first.
    EXPECT_EQ(rows[0][SOURCE], "offset calibration");
    // The start, stop and checksum frames are looked for in that order, each search beginning
    // where the one before it matched. A checksum request sent before the stop would therefore not
    // count.
    const Bytes sent = world.hostBytes();
    const auto start = findBytes(sent, frame(TOKEN_SCAN_NORMAL, 7 * 16));
    ASSERT_TRUE(start);
    const auto stop = findBytes(sent, frame(TOKEN_END_SCAN, 7 * 16), *start);
    ASSERT_TRUE(stop);
    // The end checks agreed: the checksum was compared after the stop.
    EXPECT_TRUE(findBytes(sent, frame(TOKEN_CHECKSUM, 1), *stop));
    // Messages of the scan itself carry this prefix, as the buffer messages in the tests below do.
    // Other text on the error output is still allowed here.
    EXPECT_EQ(result.err.find("kvtool36 scan:"), std::string::npos) << result.err;
}

TEST(ScanCommand, AMissingConfigurationIsNotedOnce) {
    // The defaults hold a single-channel scan; the run loads the settings
    // again to sign on, and the note is not repeated.
    BenchWorld world(exactReadings());
    // No scanConfiguration call comes before this, so nothing has been stored at the configuration
    // path. The whole error output is compared next, which makes a second copy of the note, or any
    // further line, a failure.
    const SubcommandResult result = runSubcommandIn(world, "scan", {});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "kvtool36: there is no " + world.session.configPath +
                              " yet: the program's defaults are used (the screens store one "
                              "when you save on leaving, kvtool36 config set NAME VALUE "
                              "stores one setting)\n");
    // A single-channel scan has one value, and without --scans the run takes one scan, hence a
    // single row.
    EXPECT_EQ(rowsOfSource(csvRowsOf(result.out), "scan").size(), 1u) << result.out;
}

TEST(ScanCommand, OneSingleChannelScanByDefault) {
    BenchWorld world(exactReadings());
    // The single-channel code packs the channel into the high four bits: 0x34 is channel 3 at code
    // 4. The model gives 0.5 V x 4 + 10 mV x 4 = 2.04 V. The channel list is set too, but type 0
    // does not use it, so only one value is expected.
    scanConfiguration(world, {0, TWO_SCAN_CHANNELS, 0x34, 1.0});
    const SubcommandResult result = runSubcommandIn(world, "scan", {"--format", "jsonl"});
    EXPECT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> lines = linesOf(result.out);
    std::vector<std::string> values;
    for (const std::string& line : lines) {
        // Lines from other sources, such as calibrations, are left out before counting.
        if (line.find(R"("source":"scan")") != std::string::npos) values.push_back(line);
    }
    ASSERT_EQ(values.size(), 1u) << result.out;
    // Channel 3 at code 4: 2.04 V, as the table shows it.
    EXPECT_NE(values[0].find(R"("scan":1,"channel":3,"control":4,)"), std::string::npos)
        << values[0];
    EXPECT_NE(values[0].find(R"("volts":2.039999)"), std::string::npos) << values[0];
}

TEST(ScanCommand, AScanTheBufferCannotHoldIsRefusedWithTheSizeItNeeds) {
    BenchWorld world(exactReadings());
    // Four 24-bit values and the record's two bytes are 14 bytes: with 100
    // more they need 114.
    scanConfiguration(world, {1, TWO_SCAN_CHANNELS, 0, 2.0}, 113);
    const SubcommandResult result = runSubcommandIn(world, "scan", {});
    // Status 2 goes with settings or arguments that are refused up front; runs that fail after
    // they have begun end in status 1 in the tests below.
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(linesOf(result.err).back(),
              "kvtool36 scan: Input buffer too small: a scan of these settings needs a receive "
              "buffer of 114 bytes, the one set is 113 (kvtool36 config set input_buffer N, or "
              "the serial menu)");
    // A port that was never opened shows that the size is checked before any contact with the
    // instrument.
    EXPECT_EQ(world.port.openCount(), 0);
    EXPECT_TRUE(rowsOfSource(csvRowsOf(result.out), "scan").empty());
}

TEST(ScanCommand, AFullBufferWritesTheScansItHeldAndEndsWithItsMessages) {
    BenchWorld world(exactReadings());
    // 14-byte scans: more than 200 - 100 bytes waiting during the eighth.
    scanConfiguration(world, {1, TWO_SCAN_CHANNELS, 0, 2.0}, 200);
    const SubcommandResult result = runSubcommandIn(world, "scan", {"--scans", "20"});
    EXPECT_EQ(result.status, 1);
    const auto values = rowsOfSource(csvRowsOf(result.out), "scan");
    // Seven scans take 7 x 14 = 98 bytes, still within the 100 allowed. The eighth passes that
    // limit part of the way through, so it is reported as incomplete and none of its values
    // becomes a row.
    EXPECT_EQ(values.size(), 7 * 4u) << result.err;
    EXPECT_EQ(values.back()[SCAN], "7");
    const std::vector<std::string> messages = linesOf(result.err);
    // Stops the test when there are fewer than two messages, because size() - 2 is unsigned and
    // would wrap round to a huge index.
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2], "kvtool36 scan: Buffer full");
    EXPECT_EQ(messages.back(), "kvtool36 scan: Last scan was incomplete");
    EXPECT_TRUE(findBytes(world.hostBytes(), Bytes{TOKEN_CANCEL}));
}

TEST(ScanCommand, ASignalReadsOutTheScansTakenThenEndsWithItsStatus) {
    BenchWorld world(exactReadings());
    scanConfiguration(world, {1, TWO_SCAN_CHANNELS, 0, 3.0});
    // The scan starts some seconds into the run (sign-on, calibration): a
    // signal at 40 s finds several scans in the buffer and many to come.
    SignalAt signal(world.device(), world.clock, world.clock.now() + 40.0, 128 + 15,
                    SignalAt::Delivery::Once);
    // The signal source wraps the world's device and is handed to the run in its place, so it must
    // outlive the call. A hundred scans at three seconds each last far beyond the signal, which
    // means the run cannot end by itself first.
    const SubcommandResult result =
        runSubcommandIn(world, "scan", {"--scans", "100"}, {.device = &signal});
    EXPECT_EQ(result.status, 128 + 15) << result.err;
    const auto values = rowsOfSource(csvRowsOf(result.out), "scan");
    // The bounds are loose because the time spent on sign-on and calibration is not fixed here. In
    // 40 s at most 13 whole scans of 3 s fit, well under 20.
    ASSERT_GE(values.size(), 3 * 4u) << result.out;
    EXPECT_LT(values.size(), 20 * 4u) << result.out;
    EXPECT_EQ(values.size() % 4, 0u) << "whole scans only";
    // Four rows a scan tie the last scan number to the row count: 36 rows must end with scan 9. A
    // scan dropped on the way would break this.
    EXPECT_EQ(values.back()[SCAN], std::to_string(values.size() / 4));
    EXPECT_TRUE(findBytes(world.hostBytes(), Bytes{TOKEN_CANCEL}));
    EXPECT_FALSE(world.port.isOpen());
}

TEST(ScanCommand, AConfigurationWithoutDataPointsIsRefusedBeforeTheLine) {
    BenchWorld world(exactReadings());
    scanConfiguration(world, {1, {16, 16, 16, 16, 16, 16}, 0, 2.0});
    const SubcommandResult result = runSubcommandIn(world, "scan", {});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("no data points"), std::string::npos) << result.err;
    EXPECT_EQ(world.port.openCount(), 0);
}

TEST(ScanCommand, AnIntervalOutsideTheLimitsIsRefusedWithThem) {
    struct Case {
        const char* name;
        double stored;
        std::vector<std::string> arguments;
        std::string message;
    };
    // Four values a scan at 10 Hz: 1.3248 s at the least.
    const Case cases[] = {
        {"stored",
         0.0001,
         {},
         "kvtool36 scan: the stored scan interval of 0.0001 seconds is out of limits: it must be "
         "from 1.3248 to 4232.999936 seconds for this scan; give --interval SECONDS"},
        {"option",
         2.0,
         {"--interval", "5000"},
         "kvtool36 scan: --interval must be from 1.3248 to 4232.999936 seconds for this scan, not "
         "5000"},
        {"beyond any range",
         2.0,
         {"--interval", "1E308"},
         "kvtool36 scan: --interval must be from 1.3248 to 4232.999936 seconds for this scan, not "
         "1e+308"},
        {"negative",
         2.0,
         {"--interval", "-1E308"},
         "kvtool36 scan: --interval must be from 1.3248 to 4232.999936 seconds for this scan, not "
         "-1e+308"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BenchWorld world(exactReadings());
        scanConfiguration(world, {1, TWO_SCAN_CHANNELS, 0, c.stored});
        const SubcommandResult result = runSubcommandIn(world, "scan", c.arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(linesOf(result.err).back(), c.message);
        EXPECT_EQ(world.port.openCount(), 0);
    }
}

// The limits printed are the very values accepted, in one text for scan
// and config set: the printed lower and upper limits are taken, the clock
// tick beyond each is refused.
TEST(ScanCommand, TheIntervalLimitsPrintedAreTheBoundariesAcceptedByScanAndConfigSet) {
    constexpr std::array<std::int16_t, 6> ALL_CODES{0x0f, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f};
    const struct {
        const char* name;
        std::int16_t type;
        std::array<std::int16_t, 6> codes;
        std::int16_t baudIndex;
        float sampleRate;
        double lowest;
        double highest;
        const char* range;
    } cases[] = {
        {"single channel", 0, TWO_SCAN_CHANNELS, 0, 10.0f, 0.100352, 4232.999936,
         "from 0.100352 to 4232.999936 seconds for this scan"},
        {"four values at 10 Hz", 1, TWO_SCAN_CHANNELS, 0, 10.0f, 1.3248, 4232.999936,
         "from 1.3248 to 4232.999936 seconds for this scan"},
        {"96 values at 300 baud", 1, ALL_CODES, 5, 1027.0f, 10.207232, 135455.997952,
         "from 10.207232 to 135455.997952 seconds for this scan"},
    };
    const auto text = [](double seconds) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.12g", seconds);
        return std::string(buffer);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto configure = [&](BenchWorld& world) {
            writeConfiguration(world, [&](SessionState& state) {
                useScanSettings(state, {c.type, c.codes, 0x34, 200.0});
                state.baudIndex = c.baudIndex;
                state.sampleRate = c.sampleRate;
            });
        };
        const double tick = 0.000256 * (1 << c.baudIndex);
        {
            BenchWorld world(exactReadings());
            configure(world);
            EXPECT_EQ(linesOf(runSubcommandIn(world, "scan", {"--interval", "0"}).err).back(),
                      std::string("kvtool36 scan: --interval must be ") + c.range + ", not 0");
            EXPECT_EQ(
                runSubcommandIn(world, "config", {"set", "scan_interval", "0"}).err,
                std::string("kvtool36 config: scan_interval must be ") + c.range + ", not '0'\n");
        }
        for (const double seconds : {c.lowest, c.highest}) {
            BenchWorld world(exactReadings());
            configure(world);
            const SubcommandResult set =
                runSubcommandIn(world, "config", {"set", "scan_interval", text(seconds)});
            EXPECT_EQ(set.status, 0) << set.err;
            EXPECT_EQ(set.out, "scan_interval " + text(seconds) + "\n");
            configure(world);
            const SubcommandResult scan =
                runSubcommandIn(world, "scan", {"--interval", text(seconds)});
            EXPECT_EQ(scan.status, 0) << text(seconds) << ": " << scan.err;
        }
        for (const double seconds : {c.lowest - tick, c.highest + tick}) {
            BenchWorld world(exactReadings());
            configure(world);
            EXPECT_EQ(
                runSubcommandIn(world, "config", {"set", "scan_interval", text(seconds)}).status, 2)
                << text(seconds);
            const SubcommandResult scan =
                runSubcommandIn(world, "scan", {"--interval", text(seconds)});
            EXPECT_EQ(scan.status, 2) << text(seconds);
            EXPECT_EQ(world.port.openCount(), 0);
        }
    }
}

// A scan type and gain the screens would not run together, and an option the
// scan type in force would not use, are refused before the line with the
// option that puts them right.
TEST(ScanCommand, WhatTheScanTypeInForceWouldNotUseIsRefusedWithTheOptionThatFixesIt) {
    const struct {
        const char* name;
        std::int16_t storedType;
        std::int16_t gain;
        std::vector<std::string> arguments;
        const char* message;
    } cases[] = {
        {"self-calibration stored at gain 2",
         2,
         2,
         {},
         "kvtool36 scan: the stored scan type self-calibration needs gain 1; the gain stored is "
         "2: give --type single or --type normal (or kvtool36 config set gain 1)"},
        {"--channel of a single-channel scan",
         0,
         1,
         {"--channel", "0:0-2"},
         "kvtool36 scan: --channel sets the scan channels of a normal or self-calibration scan, "
         "and the scan type in force is single: give --type normal (or --single CHANNEL:CODE "
         "for a single-channel scan)"},
        {"--single of a normal scan",
         1,
         1,
         {"--single", "2:3"},
         "kvtool36 scan: --single sets the channel of a single-channel scan, and the scan type "
         "in force is normal: give --type single (or --channel K:FROM-TO for this scan)"},
        {"--single with --type normal",
         0,
         1,
         {"--type", "normal", "--single", "2:3"},
         "kvtool36 scan: --single sets the channel of a single-channel scan, and the scan type "
         "in force is normal: give --type single (or --channel K:FROM-TO for this scan)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BenchWorld world(exactReadings());
        writeConfiguration(world, [&](SessionState& state) {
            useScanSettings(state, {c.storedType, TWO_SCAN_CHANNELS, 0, 2.0});
            state.gain = c.gain;
        });
        const SubcommandResult result = runSubcommandIn(world, "scan", c.arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err, std::string(c.message) + "\n");
        EXPECT_EQ(world.port.openCount(), 0);
        EXPECT_EQ(result.out, "");
    }
    // The options that fix them are taken.
    BenchWorld world(exactReadings());
    writeConfiguration(world, [&](SessionState& state) {
        useScanSettings(state, {2, TWO_SCAN_CHANNELS, 0, 2.0});
        state.gain = 2;
    });
    const SubcommandResult fixed =
        runSubcommandIn(world, "scan", {"--type", "normal", "--channel", "0:0-2"});
    EXPECT_EQ(fixed.status, 0) << fixed.err;
    EXPECT_EQ(rowsOfSource(csvRowsOf(fixed.out), "scan").size(), 3u) << fixed.out;
}

TEST(ScanCommand, AThreeChannelScanFromTheCommandLineAloneWithTheTimeOfEachScan) {
    BenchWorld world(exactReadings());
    // The defaults: a single-channel scan; the options make it a normal scan
    // of three channels every three seconds.
    const SubcommandResult result =
        runSubcommandIn(world, "scan",
                        {"--type", "normal", "--channel", "0:1-2", "--channel", "3:4-4",
                         "--channel", "5:0-0", "--interval", "3", "--scans", "3"});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto values = rowsOfSource(csvRowsOf(result.out), "scan");
    ASSERT_GE(values.size(), 3 * 4u) << result.out;
    const std::vector<std::vector<std::string>> cells = {{"0", "1", "0.510000"},
                                                         {"0", "2", "0.520000"},
                                                         {"3", "4", "2.039999"},
                                                         {"5", "0", "3.000000"}};
    std::vector<std::string> times;
    // Goes through the first three scans of four rows each: row 5 belongs to scan 5 / 4 + 1 = 2
    // and is its cell 5 % 4 = 1.
    for (std::size_t i = 0; i < 3 * cells.size(); ++i) {
        const auto& row = values[i];
        EXPECT_EQ(row[SCAN], std::to_string(i / cells.size() + 1));
        EXPECT_EQ((std::vector<std::string>{row[CHANNEL], row[CONTROL], row[VOLTS]}),
                  cells[i % cells.size()]);
        // The time is stored at the first row of a scan, before the comparison, so that
        // times.back() is always the time of the scan being checked.
        if (i % cells.size() == 0) times.push_back(row[TIME]);
        // The rows of one scan carry one time.
        EXPECT_EQ(row[TIME], times.back());
    }
    // Three seconds apart, to the millisecond: the start plus the interval.
    ASSERT_EQ(times.size(), 3u);
    // Takes the clock fields by fixed position and ignores the date and the UTC offset, so the
    // times compared must fall on one day. The example below gives ((12 * 60 + 0) * 60 + 2) * 1000
    // + 301 = 43202301.
    const auto millisecondsOfDay = [](const std::string& time) {
        // 1970-01-01T12:00:02.301+00:00
        return ((std::stoi(time.substr(11, 2)) * 60 + std::stoi(time.substr(14, 2))) * 60 +
                std::stoi(time.substr(17, 2))) *
                   1000 +
               std::stoi(time.substr(20, 3));
    };
    for (std::size_t i = 1; i < times.size(); ++i) {
        EXPECT_EQ(millisecondsOfDay(times[i]) - millisecondsOfDay(times[i - 1]), 3000)
            << times[i - 1] << " " << times[i];
    }
}

TEST(ScanCommand, ScanOptionsOutsideTheirLimitsAreUsage) {
    // Just outside each limit: channel 6 when 5 is the last, a range running backwards, code 16
    // when 15 is the last, a channel without codes, an unknown type and a count of zero scans.
    const std::vector<std::vector<std::string>> refused = {
        {"--channel", "6:0-1"}, {"--channel", "0:3-2"}, {"--channel", "0:0-16"}, {"--channel", "0"},
        {"--single", "6:0"},    {"--single", "2:16"},   {"--type", "fast"},      {"--scans", "0"},
    };
    for (const auto& arguments : refused) {
        SCOPED_TRACE(arguments[1]);
        BenchWorld world(exactReadings());
        const SubcommandResult result = runSubcommandIn(world, "scan", arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(result.err.find("kvtool36 scan: "), std::string::npos) << result.err;
        EXPECT_EQ(world.port.openCount(), 0);
    }
}

TEST(ScanCommand, AWrongStartEchoIsTheScreensFailure) {
    EmulatorOptions options = exactReadings();
    // The fault has to be in the options before the world is built from them. The expected message
    // has the plain program prefix, without the subcommand's name, unlike the refusals above.
    options.faults.replies.push_back({TOKEN_SCAN_NORMAL, 1, ReplyFaultKind::WrongEcho, 9});
    BenchWorld world(options);
    scanConfiguration(world, {1, TWO_SCAN_CHANNELS, 0, 2.0});
    const SubcommandResult result = runSubcommandIn(world, "scan", {});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(linesOf(result.err).back(), "kvtool36: Scan start failure");
}

}  // namespace
}  // namespace kvtool::testing
