#include "link/transport.h"

#include <gtest/gtest.h>

#include "app/error_report.h"
#include "core/control_flow.h"
#include "testing/link_test_world.h"
#include "testing/screen_assertions.h"
#include "testing/screen_script.h"

namespace kvtool::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ReceiveByte, EmptyBufferGivesZeroAndLeavesTheChecksum) {
    LinkTestWorld world;
    world.state().lastByte = 77;
    world.state().rxChecksum = 12;
    receiveByte(world.session);
    EXPECT_EQ(world.state().lastByte, 0);
    EXPECT_EQ(world.state().rxChecksum, 12);
}

TEST(ReceiveByte, ChecksumRunsModulo256) {
    LinkTestWorld world;
    world.port.arrive({200, 100});
    receiveByte(world.session);
    receiveByte(world.session);
    EXPECT_EQ(world.state().lastByte, 100);
    EXPECT_EQ(world.state().rxChecksum, 44);
}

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
    for (const Case& c : {Case{TRUE_FLAG, {}}, Case{FALSE_FLAG, {0}}, Case{1, {0}}}) {
        LinkTestWorld world;
        world.state().asleep = c.asleep;
        world.state().frameToken = 134;
        sendResetByte(world.session);
        EXPECT_EQ(world.port.sentBytes(), c.expected) << "asleep " << c.asleep;
        EXPECT_EQ(world.state().frameToken, 0);
    }
}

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
    EXPECT_EQ(world.port.bytesWaiting(), 3);
}

TEST(Wait, TimeOutShowsTheCountAndEndsInTheErrorReport) {
    LinkTestWorld world;
    world.state().expectedCount = 3;
    world.state().timeoutSeconds = 2.5f;
    world.port.arrive({129}, 0.5);
    ScreenScript script(world.clock, world.device, world.console);
    script.answerBeforeKeyReads();
    script.when("Press Q to restart.", 0, {"Q"});
    const double start = world.clock.now();
    EXPECT_THROW(runWithErrorReport(world.session, [&] { waitForBytes(world.session); }),
                 RestartProgram);
    EXPECT_NEAR(world.clock.now() - start, 2.5, 0.011);
    EXPECT_TRUE(rowIs(world.screen(), 1, "only  1  out of  3  chars received"));
    EXPECT_TRUE(rowIs(world.screen(), 3, " error    Serial port time-out"));
    EXPECT_TRUE(rowIs(world.screen(), 5, " 1  byte(s) in input buffer"));
    EXPECT_TRUE(rowIs(world.screen(), 6, " byte  1 = 129 ( or, in hex) 81"));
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
        world.state().spinnerText = c.before;
        world.state().expectedCount = 1;
        world.console.moveTo(7, 40);
        world.console.writeText("#");
        world.console.moveTo(7, 40);
        world.port.arrive({9}, 0.2);
        waitForBytesWithCancel(world.session);
        const std::string row = world.screen().rowText(7);
        EXPECT_EQ(row[39], c.first);
        ASSERT_EQ(world.state().spinnerText.size(), 1u);
        EXPECT_EQ(row[0], world.state().spinnerText[0]);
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
    EXPECT_EQ(world.state().keyText, "X");
    EXPECT_EQ(world.port.sentBytes(), (Bytes{133}));
}

TEST(DelaySeconds, RunningPastMidnightFirstWaitsForMidnight) {
    LinkTestWorld world;
    world.clock.setNow(86400.0 - 1.5);
    delaySeconds(world.session, 2.0f);
    EXPECT_NEAR(world.clock.now(), 86400.0 + 2.0, 0.011);
}

// A delay or wait whose end would fall after 86399 s, in the last second of
// the day, first lets midnight pass; one that ends by 86399 s does not.
TEST(NearMidnight, DelaysAndWaitsThatWouldEndInTheLastSecondFirstWaitForMidnight) {
    struct Case {
        double start;  // seconds since midnight
        double end;    // absolute: the next day's times are past 86400
    };
    const Case cases[] = {
        {86398.70, 86398.95},        // ends 86398.95: before the last second
        {86398.80, 86400.0 + 0.25},  // would end 86399.05
        {86399.50, 86400.0 + 0.25},  // would end 86399.75
        {86399.90, 86400.0 + 0.25},  // would end on the next day
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        LinkTestWorld delay;
        delay.clock.setNow(c.start);
        delaySeconds(delay.session, 0.25f);
        EXPECT_NEAR(delay.clock.now(), c.end, 0.011) << "delay";

        // A wait whose byte never comes ends in the time-out report.
        LinkTestWorld wait;
        wait.clock.setNow(c.start);
        wait.state().expectedCount = 1;
        wait.state().timeoutSeconds = 0.25f;
        ScreenScript script(wait.clock, wait.device, wait.console);
        script.answerBeforeKeyReads();
        script.when("Press Q to restart.", 0, {"Q"});
        EXPECT_THROW(runWithErrorReport(wait.session, [&] { waitForBytes(wait.session); }),
                     RestartProgram);
        EXPECT_NEAR(wait.clock.now(), c.end, 0.011) << "wait";
        EXPECT_TRUE(rowIs(wait.screen(), 1, "only  0  out of  1  chars received"));
    }
}

TEST(DelaySeconds, EndsOnItsDeadline) {
    LinkTestWorld world;
    const double start = world.clock.now();
    delaySeconds(world.session, 0.35f);
    EXPECT_NEAR(world.clock.now() - start, 0.35, 0.011);
}

// Outside the sign-on a failing port ends in the error report, naming the
// failure and the device.
TEST(PortFailure, OutsideTheSignOnIsReportedWithTheDevice) {
    struct Case {
        const char* name;
        std::function<void(LinkTestWorld&)> run;
        const char* message;
    };
    const Case cases[] = {
        {"device vanishes mid-wait",
         [](LinkTestWorld& w) {
             w.state().expectedCount = 2;
             w.port.vanishAfter(0.3);
             waitForBytes(w.session);
         },
         " error    Serial port failure: /dev/ttyS0: device disconnected"},
        {"bytes lost before a receive",
         [](LinkTestWorld& w) {
             w.port.recordFailure(PortFailureKind::BytesLost, "receive buffer full");
             receiveByte(w.session);
         },
         " error    Serial port failure: /dev/ttyS0: receive buffer full"},
        {"port cannot be opened",
         [](LinkTestWorld& w) {
             w.port.failNextOpens(1);
             openPortAtBaud(w.session);
         },
         " error    Serial port failure: /dev/ttyS0: No such file or directory"},
        {"send on a vanished device",
         [](LinkTestWorld& w) {
             w.port.vanish();
             sendByte(w.session, 0);
         },
         " error    Serial port failure: /dev/ttyS0: device disconnected"},
    };
    for (const Case& c : cases) {
        LinkTestWorld world;
        ScreenScript script(world.clock, world.device, world.console);
        script.answerBeforeKeyReads();
        script.when("Press Q to restart.", 0, {"Q"});
        EXPECT_THROW(runWithErrorReport(world.session, [&] { c.run(world); }), RestartProgram)
            << c.name;
        EXPECT_TRUE(screenShows(world.screen(), c.message)) << c.name;
    }
}

TEST(PortFailure, InsideTheSignOnReopensAt300AndAbandonsTheStep) {
    LinkTestWorld world;
    world.state().signOnTrapArmed = TRUE_FLAG;
    world.state().lastByte = 42;
    world.port.recordFailure(PortFailureKind::LineError, "line error (framing or overrun)");
    world.port.arrive({7});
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
    EXPECT_TRUE(world.port.isOpen());
    EXPECT_EQ(world.port.baud(), 300);
}

}  // namespace
}  // namespace kvtool::testing
