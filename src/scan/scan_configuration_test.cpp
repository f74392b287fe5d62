/*
 * Checks the arithmetic behind the scan settings with tables of cases: six channel codes turned
 * into point counts, the step from one scan type to the next, and the packing of a start and an
 * end code into one number. The first two tests build a new SessionState per case, so a case
 * cannot inherit settings from the one before.
 */
#include "scan/scan_configuration.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "core/session_state.h"
#include "module/scan_codes.h"

namespace kvtool {
namespace {

using Codes = std::array<std::int16_t, 6>;

// A code holds start * 16 + end, and a channel gives end - start + 1 points: 0xEF is 14..15, so 2
// points. The skipped code 16 is start 1, end 0, which by the same sum gives 0.
TEST(DeriveChannelPoints, CountsEachChannelsCodesAndTheirSum) {
    struct Case {
        const char* name;
        Codes codes;
        Codes points;
        std::int16_t perScan;
    };
    const Case cases[] = {
        {"all skipped", {16, 16, 16, 16, 16, 16}, {0, 0, 0, 0, 0, 0}, 0},
        {"every code everywhere", {15, 15, 15, 15, 15, 15}, {16, 16, 16, 16, 16, 16}, 96},
        {"codes 0..2 on 0, code 5 on 3", {0x02, 16, 16, 0x55, 16, 16}, {3, 0, 0, 1, 0, 0}, 4},
        {"one code each (a fresh record)", {0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1}, 6},
        {"codes 14..15 on 5", {16, 16, 16, 16, 16, 0xEF}, {0, 0, 0, 0, 0, 2}, 2},
    };
    for (const Case& c : cases) {
        SessionState state;
        state.channelCodes = c.codes;
        // A stale total, so that a sum added onto the old value, or left unwritten, fails the
        // case.
        state.pointsPerScan = 99;
        deriveChannelPoints(state);
        EXPECT_EQ(state.pointsPerChannel, c.points) << c.name;
        EXPECT_EQ(state.pointsPerScan, c.perScan) << c.name;
    }
}

TEST(CycleScanType, SelfCalibrationOnlyAtGain1) {
    struct Case {
        std::int16_t gain;
        std::int16_t from;
        std::vector<std::int16_t> next;
    };
    const Case cases[] = {
        {1, 0, {1, 2, 0, 1}},
        {4, 0, {1, 0, 1}},
        {128, 1, {0, 1}},
        {2, 2, {0}},  // a saved type 2 at another gain
    };
    for (const Case& c : cases) {
        SessionState state;
        state.gain = c.gain;
        state.scanType = c.from;
        std::vector<std::int16_t> seen;
        // The type carries over from step to step, so the list also shows where the cycle wraps.
        for (std::size_t i = 0; i < c.next.size(); ++i) {
            cycleScanType(state);
            seen.push_back(state.scanType);
        }
        EXPECT_EQ(seen, c.next) << "gain " << c.gain << " from type " << c.from;
    }
}

TEST(ScanCodes, SplitAndJoinAndEntriesModulo16) {
    EXPECT_EQ(splitScanCode(60).high, 3);
    EXPECT_EQ(splitScanCode(60).low, 12);
    EXPECT_EQ(splitScanCode(16).high, SKIPPED_START);
    EXPECT_EQ(splitScanCode(16).low, SKIPPED_END);
    EXPECT_EQ(joinScanCode(7, 3), 115);
    // A negative code (an edited file) still splits so that high * 16 + low
    // gives it back, with low in 0..15.
    EXPECT_EQ(splitScanCode(-1).high, -1);
    EXPECT_EQ(splitScanCode(-1).low, 15);
    const std::pair<int, int> entries[] = {{0, 0},   {15, 15}, {16, 0},   {20, 4},
                                           {-1, 15}, {-16, 0}, {-17, 15}, {32767, 15}};
    // The remainder in C++ takes the sign of the dividend: -17 % 16 is -1, yet the code expected
    // is 15.
    for (const auto& [entry, code] : entries) EXPECT_EQ(codeInRange(entry), code) << entry;
}

}  // namespace
}  // namespace kvtool
