#include "sim/line_garble.h"

#include <gtest/gtest.h>

namespace kvtool {
namespace {

TEST(LineGarble, SameSpeedPassesEveryByte) {
    for (int byte = 0; byte < 256; ++byte) {
        const auto received = resampleByte(static_cast<std::uint8_t>(byte), 2400, 2400);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].value, byte);
        EXPECT_FALSE(received[0].framingError);
    }
}

TEST(LineGarble, WrongSpeedsGiveWhatAUartWouldSee) {
    // A 300-baud 0 is 30 ms of low line: a break at any faster speed.
    for (const int fast : {600, 1200, 9600}) {
        const auto received = resampleByte(0, 300, fast);
        ASSERT_EQ(received.size(), 1u) << fast;
        EXPECT_TRUE(isBreak(received[0])) << fast;
    }
    // A 9600-baud byte is a glitch too short for a 300-baud start bit.
    EXPECT_TRUE(resampleByte(0, 9600, 300).empty());
    EXPECT_TRUE(resampleByte(3, 9600, 300).empty());
    // 3 at 300 seen at 9600: the start bit, then b2..b7 low after two high bits:
    // two zero characters, both without a stop bit, neither a clean byte.
    const auto slow = resampleByte(3, 300, 9600);
    ASSERT_EQ(slow.size(), 2u);
    for (const auto& c : slow) {
        EXPECT_EQ(c.value, 0);
        EXPECT_TRUE(c.framingError);
    }
    // Twice the speed: the long start bit is also read as data bit 0.
    const auto doubled = resampleByte(0xFF, 300, 600);
    ASSERT_EQ(doubled.size(), 1u);
    EXPECT_EQ(doubled[0].value, 0xFE);
    EXPECT_FALSE(doubled[0].framingError);
}

}  // namespace
}  // namespace kvtool
