// kvtool36 scan against the emulator in virtual time: the scanning screens'
// run answered without a screen, every scan value a row, and the runs that
// end in a message.
#include <gtest/gtest.h>

#include "cli_fixture.h"
#include "link/tokens.h"
#include "scan_fixture.h"

namespace kvtool::testing {
namespace {

// Scan channel 0 over codes 0..2, scan channel 2 at code 5: 0x02 and 0x55.
constexpr std::array<std::int16_t, 6> TWO_SCAN_CHANNELS{0x02, 16, 0x55, 16, 16, 16};

void scanConfiguration(BenchWorld& world, const ScanSettingsCase& settings,
                       std::int16_t inputBufferSize = 512) {
    writeConfiguration(world, [&](SessionState& state) {
        useScanSettings(state, settings);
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
    ASSERT_EQ(values.size(), 3 * 4u) << result.out;
    // Scan channel c at code e carries 0.5 V x (c + 1) + 10 mV x e.
    const std::vector<std::vector<std::string>> cells = {{"0", "0", "0.500000"},
                                                         {"0", "1", "0.510000"},
                                                         {"0", "2", "0.520000"},
                                                         {"2", "5", "1.549999"}};
    for (int scan = 0; scan < 3; ++scan) {
        for (std::size_t cell = 0; cell < cells.size(); ++cell) {
            const auto& row = values[static_cast<std::size_t>(scan) * cells.size() + cell];
            EXPECT_EQ(row[SCAN], std::to_string(scan + 1));
            EXPECT_EQ((std::vector<std::string>{row[CHANNEL], row[CONTROL], row[VOLTS]}),
                      cells[cell]);
        }
    }
    // The scan's own system calibration comes first.
    EXPECT_EQ(rows[0][SOURCE], "offset calibration");
    const Bytes sent = world.hostBytes();
    const auto start = findBytes(sent, frame(TOKEN_SCAN_NORMAL, 7 * 16));
    ASSERT_TRUE(start);
    const auto stop = findBytes(sent, frame(TOKEN_END_SCAN, 7 * 16), *start);
    ASSERT_TRUE(stop);
    // The end checks agreed: the checksum was compared after the stop.
    EXPECT_TRUE(findBytes(sent, frame(TOKEN_CHECKSUM, 1), *stop));
    EXPECT_EQ(result.err.find("kvtool36 scan:"), std::string::npos) << result.err;
}

TEST(ScanCommand, AMissingConfigurationIsNotedOnce) {
    // The defaults hold a single-channel scan; the run loads the settings
    // again to sign on, and the note is not repeated.
    BenchWorld world(exactReadings());
    const SubcommandResult result = runSubcommandIn(world, "scan", {});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "kvtool36: there is no " + world.session.configPath +
                              " yet: the program's defaults are used (the screens store one "
                              "when you save on leaving, kvtool36 config set NAME VALUE "
                              "stores one setting)\n");
    EXPECT_EQ(rowsOfSource(csvRowsOf(result.out), "scan").size(), 1u) << result.out;
}

TEST(ScanCommand, OneSingleChannelScanByDefault) {
    BenchWorld world(exactReadings());
    scanConfiguration(world, {0, TWO_SCAN_CHANNELS, 0x34, 1.0});
    const SubcommandResult result = runSubcommandIn(world, "scan", {"--format", "jsonl"});
    EXPECT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> lines = linesOf(result.out);
    std::vector<std::string> values;
    for (const std::string& line : lines) {
        if (line.find(R"("source":"scan")") != std::string::npos) values.push_back(line);
    }
    ASSERT_EQ(values.size(), 1u) << result.out;
    // Channel 3 at code 4: 2.04 V, as the table shows it.
    EXPECT_NE(values[0].find(R"("scan":1,"channel":3,"control":4,)"), std::string::npos)
        << values[0];
    EXPECT_NE(values[0].find(R"("volts":2.039999)"), std::string::npos) << values[0];
}

TEST(ScanCommand, AMessageThatWaitsForAKeyEndsWithStatusOne) {
    BenchWorld world(exactReadings());
    // Four 24-bit values and the record's two bytes are 14 bytes: with 100
    // more they need 114.
    scanConfiguration(world, {1, TWO_SCAN_CHANNELS, 0, 2.0}, 113);
    const SubcommandResult result = runSubcommandIn(world, "scan", {});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(linesOf(result.err).back(), "kvtool36 scan: Input buffer too small");
    EXPECT_FALSE(findBytes(world.hostBytes(), frame(TOKEN_SCAN_NORMAL, 7 * 16)));
    EXPECT_TRUE(rowsOfSource(csvRowsOf(result.out), "scan").empty());
}

TEST(ScanCommand, AFullBufferWritesTheScansItHeldAndEndsWithItsMessages) {
    BenchWorld world(exactReadings());
    // 14-byte scans: more than 200 - 100 bytes waiting during the eighth.
    scanConfiguration(world, {1, TWO_SCAN_CHANNELS, 0, 2.0}, 200);
    const SubcommandResult result = runSubcommandIn(world, "scan", {"--scans", "20"});
    EXPECT_EQ(result.status, 1);
    const auto values = rowsOfSource(csvRowsOf(result.out), "scan");
    EXPECT_EQ(values.size(), 7 * 4u) << result.err;
    EXPECT_EQ(values.back()[SCAN], "7");
    const std::vector<std::string> messages = linesOf(result.err);
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2], "kvtool36 scan: Buffer full");
    EXPECT_EQ(messages.back(), "kvtool36 scan: Last scan was incomplete");
    EXPECT_TRUE(findBytes(world.hostBytes(), Bytes{TOKEN_CANCEL}));
}

TEST(ScanCommand, AConfigurationWithoutDataPointsIsRefusedBeforeTheLine) {
    BenchWorld world(exactReadings());
    scanConfiguration(world, {1, {16, 16, 16, 16, 16, 16}, 0, 2.0});
    const SubcommandResult result = runSubcommandIn(world, "scan", {});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("no data points"), std::string::npos) << result.err;
    EXPECT_EQ(world.port.openCount(), 0);
}

TEST(ScanCommand, AnIntervalThatMustBeAskedForNeedsTheScreen) {
    BenchWorld world(exactReadings());
    // Far below what 9600 baud allows for four values a scan.
    scanConfiguration(world, {1, TWO_SCAN_CHANNELS, 0, 0.0001});
    const SubcommandResult result = runSubcommandIn(world, "scan", {});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("kvtool36 scan: stopped where the screen asks the operator: "),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("Enter scan interval"), std::string::npos) << result.err;
    EXPECT_FALSE(findBytes(world.hostBytes(), frame(TOKEN_SCAN_NORMAL, 7 * 16)));
}

TEST(ScanCommand, AWrongStartEchoIsTheScreensFailure) {
    EmulatorOptions options = exactReadings();
    options.faults.replies.push_back({TOKEN_SCAN_NORMAL, 1, ReplyFaultKind::WrongEcho, 9});
    BenchWorld world(options);
    scanConfiguration(world, {1, TWO_SCAN_CHANNELS, 0, 2.0});
    const SubcommandResult result = runSubcommandIn(world, "scan", {});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(linesOf(result.err).back(), "kvtool36: Scan start failure");
}

}  // namespace
}  // namespace kvtool::testing
