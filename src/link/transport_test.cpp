#include "link/transport.h"

#include <gtest/gtest.h>

#include "core/control_flow.h"
#include "testing/link_test_world.h"
#include "testing/screen_assertions.h"
#include "testing/screen_script.h"

namespace kvtool::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// With no byte to take, receiveByte stores 0 and adds that 0 to the sum, so 12 stays 12; lastByte
// alone cannot tell this from a received zero.
TEST(ReceiveByte, EmptyBufferGivesZeroAndLeavesTheChecksum) {
    LinkTestWorld world;
    world.state().lastByte = 77;
    world.state().rxChecksum = 12;
    receiveByte(world.session);
    EXPECT_EQ(world.state().lastByte, 0);
    EXPECT_EQ(world.state().rxChecksum, 12);
}

// 200 + 100 = 300, and 300 % 256 leaves 44.
TEST(ReceiveByte, ChecksumRunsModulo256) {
    LinkTestWorld world;
    world.port.arrive({200, 100});
    receiveByte(world.session);
    receiveByte(world.session);
    EXPECT_EQ(world.state().lastByte, 100);
    EXPECT_EQ(world.state().rxChecksum, 44);
}

// The flush loop tests the count before it receives, so the 3 survives; a direct receiveByte here
// would have stored 0.
TEST(FlushInput, EmptyBufferLeavesLastByteAsItWas) {
    LinkTestWorld world;
    world.state().lastByte = 3;
    flushInput(world.session);
    EXPECT_EQ(world.state().lastByte, 3);
    EXPECT_EQ(world.state().rxChecksum, 0);
}

TEST(FlushInput, TakesEveryWaitingByteIntoTheChecksum) {
    LinkTestWorld world;
    world.port.arrive({3, 129, 5});
    flushInput(world.session);
    EXPECT_EQ(world.state().lastByte, 5);
    EXPECT_EQ(world.state().rxChecksum, (3 + 129 + 5) % 256);
    EXPECT_EQ(bytesWaiting(world.session), 0);
}

// The third byte is the low eight bits of the sum: 133 + 200 = 333 gives 77, and 132 + 200 = 332
// gives 76.
TEST(SendFrame, SendsTokenArgumentAndTheirSumAndKeepsTheArgument) {
    LinkTestWorld world;
    sendFrame(world.session, 133, 200);
    // A frame whose argument is not set repeats the previous one.
    world.state().frameToken = 132;
    sendFrame(world.session);
    EXPECT_EQ(world.port.sentBytes(), (Bytes{133, 200, 77, 132, 200, 76}));
    EXPECT_EQ(world.state().frameArg, 200);
}

TEST(SendResetByte, SendsZeroUnlessAsleepIsExactlyTrue) {
    struct Case {
        std::int16_t asleep;
        Bytes expected;
    };
    // The value 1 must still send the reset byte: the code compares with TRUE_FLAG and does not
    // treat every nonzero value as asleep.
    for (const Case& c : {Case{TRUE_FLAG, {}}, Case{FALSE_FLAG, {0}}, Case{1, {0}}}) {
        LinkTestWorld world;
        world.state().asleep = c.asleep;
        // A nonzero start shows that the token is cleared even when no byte goes out.
        world.state().frameToken = 134;
        sendResetByte(world.session);
        EXPECT_EQ(world.port.sentBytes(), c.expected) << "asleep " << c.asleep;
        EXPECT_EQ(world.state().frameToken, 0);
    }
}

// The first pass already satisfies a count of zero, so the wait returns before it idles and the
// clock does not move.
TEST(Wait, ForNoBytesReturnsAtOnce) {
    LinkTestWorld world;
    world.state().expectedCount = 0;
    const double start = world.clock.now();
    waitForBytes(world.session);
    EXPECT_EQ(world.clock.now(), start);
    EXPECT_EQ(world.state().cancelled, FALSE_FLAG);
}

TEST(Wait, ReturnsWhenTheLastByteArrivesNotAtTheTimeOut) {
    LinkTestWorld world;
    world.state().expectedCount = 3;
    world.port.arrive({1, 2}, 0.1);
    world.port.arrive({3}, 0.35);
    const double start = world.clock.now();
    waitForBytes(world.session);
    EXPECT_NEAR(world.clock.now() - start, 0.35, 1e-9);
    // Waiting counts the bytes but does not take them, so the whole reply is left for receiveByte.
    EXPECT_EQ(world.port.bytesWaiting(), 3);
}

// The spinner goes on from where the last wait left it: its first character
// lands where the cursor stands, the later ones in column 1, and the screen's
// column 1 and spinnerText agree at the end.
TEST(Wait, SpinnerStartsAtTheCursorThenTurnsInColumnOne) {
    struct Case {
        const char* before;
        char first;
    };
    for (const Case c : {Case{"", '*'}, Case{" ", '*'}, Case{"*", ' '}}) {
        SCOPED_TRACE(std::string("spinnerText \"") + c.before + "\"");
        LinkTestWorld world;
        world.screenState().spinnerText = c.before;
        world.state().expectedCount = 1;
        world.console.moveTo(7, 40);
        world.console.writeText("#");
        world.console.moveTo(7, 40);
        world.port.arrive({9}, 0.2);
        waitForBytesWithCancel(world.session);
        const std::string row = world.screen().rowText(7);
        EXPECT_EQ(row[39], c.first);
        ASSERT_EQ(world.screenState().spinnerText.size(), 1u);
        EXPECT_EQ(row[0], world.screenState().spinnerText[0]);
        EXPECT_TRUE(cursorAt(world.screen(), 7, 1));
        EXPECT_EQ(world.state().cancelled, FALSE_FLAG);
    }
}

TEST(Wait, KeyCancelsAfterTheCancelTokenIsAnswered) {
    LinkTestWorld world;
    world.state().expectedCount = 4;
    world.port.onSent = [&world](std::uint8_t byte) {
        if (byte == 133) world.port.arrive({133}, 0.01);
    };
    world.device.pressKey("x");
    waitForBytesWithCancel(world.session);
    EXPECT_EQ(world.state().cancelled, TRUE_FLAG);
    EXPECT_EQ(world.screenState().keyText, "X");
    EXPECT_EQ(world.port.sentBytes(), (Bytes{133}));
}

// From 86398.5 a 2 s span would end at 86400.5, past second 86399, so the delay first idles 1.5 s
// to midnight and then runs its full 2 s.
TEST(DelaySeconds, RunningPastMidnightFirstWaitsForMidnight) {
    LinkTestWorld world;
    world.clock.setNow(86400.0 - 1.5);
    delaySeconds(world.session, 2.0f);
    EXPECT_NEAR(world.clock.now(), 86400.0 + 2.0, 0.011);
}

TEST(DelaySeconds, EndsOnItsDeadline) {
    LinkTestWorld world;
    const double start = world.clock.now();
    delaySeconds(world.session, 0.35f);
    // An idle lasts at least one clock tick of 0.01 s, so the delay may overshoot by about that
    // much.
    EXPECT_NEAR(world.clock.now() - start, 0.35, 0.011);
}

TEST(PortFailure, InsideTheSignOnReopensAt300AndAbandonsTheStep) {
    LinkTestWorld world;
    world.state().signOnTrapArmed = TRUE_FLAG;
    world.state().lastByte = 42;
    world.port.recordFailure(PortFailureKind::LineError, "line error (framing or overrun)");
    world.port.arrive({7});
    // The recorded failure is looked at before the byte is taken, so the recovery runs and the 7
    // never reaches lastByte.
    receiveByte(world.session);
    EXPECT_EQ(world.state().lastByte, 42);  // the failed receive had no effect
    ASSERT_EQ(world.port.opens.size(), 1u);
    EXPECT_EQ(world.port.opens[0].baud, 300);
    EXPECT_EQ(world.port.opens[0].bufferSize, 512);
    EXPECT_EQ(world.state().ErrorText,
              " Serial port failure: /dev/ttyS0: line error (framing or overrun)");
    EXPECT_EQ(world.port.bytesWaiting(), 0);  // reopening discarded the buffer
}

TEST(PortFailure, InsideTheSignOnAPortThatWillNotOpenLeavesItsReason) {
    LinkTestWorld world;
    world.state().signOnTrapArmed = TRUE_FLAG;
    world.session.devices.com1 = "/dev/ttyUSB7";
    world.port.failNextOpens(2);  // the open, and the recovery's reopen
    openPortForWakeUp(world.session);
    EXPECT_FALSE(world.port.isOpen());
    EXPECT_EQ(world.state().ErrorText, " can't open COM1: /dev/ttyUSB7: No such file or directory");
    // The next operation tries again and finds the port back.
    sendByte(world.session, 0);
    // This call finds the port closed and spends itself on the recovery, which reopens at 300
    // baud; its own byte is abandoned.
    EXPECT_TRUE(world.port.isOpen());
    EXPECT_EQ(world.port.baud(), 300);
}

}  // namespace
}  // namespace kvtool::testing
