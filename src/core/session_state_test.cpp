#include "core/session_state.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace kvtool {
namespace {

TEST(SessionStateStart, SetsTheValuesThatAreNotZeroAndTheTables) {
    SessionState state;
    initialiseSessionState(state);
    ScreenState screen;
    initialiseScreenState(screen);
    EXPECT_EQ(state.signOnToken, 136);
    EXPECT_EQ(state.signOnArgFlag, -1);
    EXPECT_EQ(screen.intervalPromptFlag, -1);
    EXPECT_EQ(state.outputCode, 256);
    EXPECT_EQ(screen.statSampleCount, 20);
    EXPECT_EQ(screen.statIndex, 1);
    EXPECT_EQ(screen.baudLabels,
              (std::array<std::string, 6>{"9600", "4800", "2400", "1200", "600", "300"}));
    EXPECT_EQ(state.filterLabels, (std::array<std::string, 3>{"  4 Hz", " 40 Hz", "400 Hz"}));
    EXPECT_EQ(screen.scanTypeLabels,
              (std::array<std::string, 3>{"Single Channel", "Normal", "Self-Calibration"}));
}

TEST(SessionStateStart, ResetsBaudIndexSpareTokenAndAsleep) {
    // A record that has been used: initialisation alone must clear these three.
    SessionState used;
    // Values other than 0 are needed here, since a fresh record would pass even if nothing were
    // reset.
    used.baudIndex = 4;
    used.spareToken = 9;
    used.asleep = -1;
    initialiseSessionState(used);
    EXPECT_EQ(used.baudIndex, 0);
    EXPECT_EQ(used.spareToken, 0);
    EXPECT_EQ(used.asleep, 0);
}

}  // namespace
}  // namespace kvtool
