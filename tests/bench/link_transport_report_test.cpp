// The waits and port failures of the byte transport that end in the error
// report: the whole way from the failure to the report's screen, which
// belongs to the program's top floor.
#include <gtest/gtest.h>

#include "app/error_report.h"
#include "core/control_flow.h"
#include "link/transport.h"
#include "testing/link_test_world.h"
#include "testing/screen_assertions.h"
#include "testing/screen_script.h"

namespace kvtool::testing {
namespace {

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

}  // namespace
}  // namespace kvtool::testing
