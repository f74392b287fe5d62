/*
 * Pins the arithmetic of the DAC table without a module: splitting a value into bytes, the mode
 * bytes, the start values and the scaling from volts. The scaling tests call resetDacTable first,
 * since scale and limits come from the state.
 */
#include "module/dac_table.h"

#include <gtest/gtest.h>

#include <limits>

#include "dac/dac_dialog.h"

namespace kvtool {
namespace {

TEST(DacValueBytes, SplitsIntoLowAndHighAndCutsTheFraction) {
    struct Case {
        float value;
        int low;
        int high;
    };
    // 10000 is 39 * 256 + 16. 255.99 has to stay at 255 and 0: its fraction is cut, not rounded up
    // into the high byte.
    for (const Case c :
         {Case{10000.0f, 16, 39}, Case{1.0f, 1, 0}, Case{2555.5f, 251, 9}, Case{2500.0f, 196, 9},
          Case{256.0f, 0, 1}, Case{255.99f, 255, 0}, Case{65535.0f, 255, 255}}) {
        const DacValueBytes bytes = dacValueBytes(c.value);
        EXPECT_EQ(bytes.low, c.low) << c.value;
        EXPECT_EQ(bytes.high, c.high) << c.value;
    }
}

TEST(DacControlByte, GivesEachCounterItsModeByte) {
    const int expected[6] = {52, 114, 178, 50, 114, 178};
    for (int index = 0; index < 6; ++index) {
        EXPECT_EQ(dacControlByte(index), expected[index]) << "index " << index;
    }
}

TEST(ResetDacTable, DiscardsTheOperatorsValues) {
    SessionState state;
    // Rows 3 to 5 lie beyond dacCount and are filled here to show that the reset zeroes them too.
    state.dacValues = {1.0f, 2500.0f, 7000.0f, 3.0f, 4.0f, 5.0f};
    state.dacOffsetVolts = 1.5f;
    resetDacTable(state);
    EXPECT_EQ(state.dacCount, 2);
    EXPECT_EQ(state.dacScale, 1000.0f);
    EXPECT_EQ(state.dacOffsetVolts, 0.0f);
    EXPECT_EQ(state.dacMaxValue, 10000.0f);
    EXPECT_EQ(state.selectCodes, (std::array<std::int16_t, 6>{4, 5, 6, 8, 9, 10}));
    EXPECT_EQ(state.dacValues, (std::array<float, 6>{10000.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f}));
}

TEST(DacValueForVolts, ScalesAndHoldsTheValueToItsLimits) {
    SessionState state;
    resetDacTable(state);
    struct Case {
        float volts;
        float value;
    };
    // At 1000 per volt, 0.0005 V scales to 0.5 and is raised to 1, while 12 V gives 12000 and is
    // held to 10000.
    for (const Case c :
         {Case{2.5f, 2500.0f}, Case{10.0f, 10000.0f}, Case{12.0f, 10000.0f}, Case{0.0f, 1.0f},
          Case{-3.0f, 1.0f}, Case{0.0005f, 1.0f}, Case{0.001f, 1.0f}, Case{2.5555f, 2555.5f},
          // the largest singles an entry takes: scaled, beyond a single
          Case{std::numeric_limits<float>::max(), 10000.0f},
          Case{-std::numeric_limits<float>::max(), 1.0f},
          Case{std::numeric_limits<float>::infinity(), 10000.0f},
          Case{std::numeric_limits<float>::quiet_NaN(), 1.0f}}) {
        EXPECT_EQ(dacValueForVolts(state, c.volts), c.value) << c.volts << " V";
    }
}

TEST(DacValueForVolts, AddsTheOffsetBeforeScaling) {
    SessionState state;
    resetDacTable(state);
    // Set after the reset, which zeroes it. (1 + 0.25) * 1000 is 1250; adding the offset after
    // scaling would give 1000.25.
    state.dacOffsetVolts = 0.25f;
    EXPECT_EQ(dacValueForVolts(state, 1.0f), 1250.0f);
}

}  // namespace
}  // namespace kvtool
