#include "settings/setting_commands.h"

#include <gtest/gtest.h>

#include <vector>

namespace kvtool {
namespace {

TEST(DoubleGain, RunsThroughTheEightGainsAndWrapsTo1) {
    int gain = 1;
    std::vector<int> seen;
    for (int i = 0; i < 9; ++i) {
        gain = doubledGain(gain);
        seen.push_back(gain);
    }
    EXPECT_EQ(seen, (std::vector<int>{2, 4, 8, 16, 32, 64, 128, 1, 2}));
}

TEST(ToggleWordLength, SwitchesTheFlagAndItsDerivedValuesAndBackAgain) {
    SessionState state;
    state.wordLengthFlag = WORD_LENGTH_24_FLAG;
    applyWordLength(state);
    storeWordLength(state, otherWordLength(state.wordBits));
    EXPECT_EQ(state.wordLengthFlag, WORD_LENGTH_16_FLAG);
    EXPECT_EQ(state.bytesPerConversion, 2);
    EXPECT_EQ(state.wordBits, 16);
    storeWordLength(state, otherWordLength(state.wordBits));
    EXPECT_EQ(state.wordLengthFlag, WORD_LENGTH_24_FLAG);
    EXPECT_EQ(state.bytesPerConversion, 3);
    EXPECT_EQ(state.wordBits, 24);
}

TEST(TogglePolarity, MarksASystemCalibrationAsDueBothWays) {
    SessionState state;
    state.polarityCode = POLARITY_BIPOLAR;
    storeBipolar(state, state.polarityCode != POLARITY_BIPOLAR);
    EXPECT_EQ(state.polarityCode, POLARITY_UNIPOLAR);
    EXPECT_EQ(state.sysCalPending, TRUE_FLAG);
    state.sysCalPending = FALSE_FLAG;
    storeBipolar(state, state.polarityCode != POLARITY_BIPOLAR);
    EXPECT_EQ(state.polarityCode, POLARITY_BIPOLAR);
    EXPECT_EQ(state.sysCalPending, TRUE_FLAG);
}

}  // namespace
}  // namespace kvtool
