#include "live/noise_statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <vector>

namespace kvtool {
namespace {

NoiseStatistics freshState() {
    NoiseStatistics state;
    initialiseNoiseStatistics(state);
    return state;
}

TEST(UpdateStatistics, KeepsTheLastDeviationUntilABlockOfTwentyIsComplete) {
    NoiseStatistics state = freshState();
    state.countSd = 7.0f;  // as a previous block left it
    for (int i = 0; i < 19; ++i) {
        updateStatistics(state, 1000.0 + 3.0 * (i % 4));
        EXPECT_EQ(state.countSd, 7.0f) << "after reading " << i + 1;
        EXPECT_EQ(state.statIndex, i + 2);
    }
    // 1000, 1003, 1006, 1009 five times over: mean 1004.5, squares 225 in
    // all, deviation sqrt(225 / 19).
    updateStatistics(state, 1009.0);
    EXPECT_NEAR(state.countSd, 3.441236, 1e-5);
    EXPECT_EQ(state.statIndex, 1);
    EXPECT_EQ(state.statSum, 0.0);
}

TEST(UpdateStatistics, BlocksDoNotOverlap) {
    NoiseStatistics state = freshState();
    for (int i = 0; i < 20; ++i) updateStatistics(state, i % 2 == 0 ? 0.0 : 100.0);
    const float firstBlock = state.countSd;
    EXPECT_NEAR(firstBlock, 51.298918, 1e-4);  // sqrt(20 * 50 * 50 / 19)
    // The second block is quiet: its deviation owes nothing to the first.
    for (int i = 0; i < 19; ++i) updateStatistics(state, 5000.0);
    EXPECT_EQ(state.countSd, firstBlock);
    updateStatistics(state, 5000.0);
    EXPECT_EQ(state.countSd, 0.0f);
}

struct BlockCase {
    const char* name;
    std::vector<double> counts;
    double expectedSd;
    int expectedNoiseBits;
};

// Listed by the case's name.
void PrintTo(const BlockCase& c, std::ostream* out) {
    *out << c.name;
}

class BlockDeviationTest : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BlockDeviationTest, GivesTheSampleDeviationAndItsNoiseBits) {
    const BlockCase& c = GetParam();
    NoiseStatistics state = freshState();
    for (double count : c.counts) updateStatistics(state, count);
    computeNoiseBits(state);
    EXPECT_NEAR(state.countSd, c.expectedSd, 1e-5 * (1.0 + c.expectedSd));
    EXPECT_EQ(state.noiseBits, c.expectedNoiseBits);
}

// Ten readings at each level put the mean midway, so each lies half the gap away from it: for 100
// and 106 that is sqrt(20 * 9 / 19) = 3.077935.
std::vector<double> alternating(double low, double high) {
    std::vector<double> counts;
    for (int i = 0; i < 20; ++i) counts.push_back(i % 2 == 0 ? low : high);
    return counts;
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, BlockDeviationTest,
    ::testing::Values(BlockCase{"Identical", std::vector<double>(20, 12345678.0), 0.0, 0},
                      // Ten of each, one count apart: sqrt(20 * 0.25 / 19).
                      BlockCase{"OneApart", alternating(16777214.0, 16777215.0), 0.512989, 0},
                      // Two apart: deviations of 1, sqrt(20 / 19).
                      BlockCase{"TwoApartAtFullScale", alternating(16777213.0, 16777215.0),
                                1.025978, 1},
                      BlockCase{"SixApart", alternating(100.0, 106.0), 3.077935, 2},
                      BlockCase{"SixteenBitWords", alternating(0.0, 65535.0), 33618.746, 16}));

TEST(UpdateStatistics, KeepsTheSumOfSquaresInSinglePrecision) {
    // 5000, 5097 ... 6843: rounding the running sum to a single at each step
    // gives 573.85968, where a sum kept in double would give 573.859741.
    NoiseStatistics state = freshState();
    for (int i = 0; i < 20; ++i) updateStatistics(state, 5000.0 + 97.0 * i);
    EXPECT_EQ(state.countSd, 573.85968f);
}

TEST(ComputeNoiseBits, CountsTheHalvingsBelowOne) {
    struct Case {
        float countSd;
        int noiseBits;
    };
    for (const Case c : {Case{0.0f, 0}, Case{0.999f, 0}, Case{1.0f, 1}, Case{1.999f, 1},
                         Case{2.0f, 2}, Case{3.0f, 2}, Case{4.0f, 3}, Case{1.0e6f, 20}}) {
        NoiseStatistics state = freshState();
        state.noiseBits = 99;
        state.countSd = c.countSd;
        computeNoiseBits(state);
        EXPECT_EQ(state.noiseBits, c.noiseBits) << "countSd " << c.countSd;
    }
}

}  // namespace
}  // namespace kvtool
