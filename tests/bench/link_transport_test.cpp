// Waits, time-outs, midnight and port failures against the emulator.
#include <gtest/gtest.h>

#include "link/tokens.h"
#include "link/transport.h"
#include "link_bench.h"
#include "module/sign_on.h"
#include "testing/screen_assertions.h"

namespace kvtool::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Rows = std::vector<std::string>;

constexpr double MIDNIGHT = 86400.0;

// Only sends the frame and sets the count that waitForBytes reads from the state: 2, for the
// echoed token and the version byte. The caller signs on first and does the waiting itself.
void requestVersion(BenchWorld& world) {
    sendFrame(world.session, TOKEN_VERSION, 0);
    world.state().expectedCount = 2;
}

TEST(WaitOnTheLine, ReturnsAsSoonAsTheRepliesAreThere) {
    BenchWorld world;
    signOn(world.session);
    // Marked after the sign-on, so that its replies stay out of the bytes compared below.
    const std::size_t mark = world.mark();
    requestVersion(world);
    waitForBytes(world.session);
    // The version reply's last byte is due at the time the wait returned.
    const std::vector<WireEntry>& wire = world.port.wireLog();
    EXPECT_EQ(world.moduleBytes(mark), (Bytes{134, 12}));
    EXPECT_DOUBLE_EQ(world.clock.now(), wire.back().time);
    // The wait takes nothing out of the input buffer; both bytes are still there for the caller to
    // receive.
    EXPECT_EQ(bytesWaiting(world.session), 2);
}

TEST(WaitOnTheLine, TimeOutShowsHowManyBytesCameThenTheReport) {
    // Byte index 1 of the first version reply is lost: 134 arrives, the 12 after it never does, so
    // the count stops at 1 of 2.
    BenchWorld world(withFault({TOKEN_VERSION, 1, ReplyFaultKind::LostByte, 0, 0.0, 1}));
    SessionState& s = world.state();
    signOn(world.session);
    requestVersion(world);
    const double start = world.clock.now();
    EXPECT_TRUE(endsInRestart(world, [&] { waitForBytes(world.session); }));
    EXPECT_NEAR(world.clock.now() - start, s.timeoutSeconds, 0.011);
    EXPECT_TRUE(rowIs(world.console.screen(), 1, "only  1  out of  2  chars received"));
    EXPECT_TRUE(rowIs(world.console.screen(), 2, ""));
    const Rows rows = rowsFrom(world, " error");
    ASSERT_GE(rows.size(), 4u);
    EXPECT_EQ(rows[0], " error    Serial port time-out");
    EXPECT_EQ(rows[2], " 1  byte(s) in input buffer");
    // The report dumps what was left in the buffer: 134 is 8 * 16 + 6, hence hex 86.
    EXPECT_EQ(rows[3], " byte  1 = 134 ( or, in hex) 86");
}

TEST(WaitOnTheLine, StartedBeforeMidnightWaitsForMidnightThenTheFullTimeOut) {
    BenchWorld world(withFault({TOKEN_VERSION, 1, ReplyFaultKind::Silent}));
    SessionState& s = world.state();
    signOn(world.session);
    // Set after the sign-on, so that only the version wait meets midnight. From 86398.5 a 2 s
    // time-out would end at 86400.5, past 86399, so the wait first lets the day turn.
    world.clock.setNow(MIDNIGHT - 1.5);
    requestVersion(world);
    s.timeoutSeconds = 2.0f;
    EXPECT_TRUE(endsInRestart(world, [&] { waitForBytes(world.session); }));
    // The full 2 s are counted from midnight, not from the start: 86400 + 2 = 86402, which the
    // report's clock shows as 00:00:02.
    EXPECT_NEAR(world.clock.now(), MIDNIGHT + 2.0, 0.011);
    EXPECT_TRUE(screenShows(world.console.screen(), " at 00:00:02 on 03-15-2024"));
}

TEST(WaitOnTheLine, RepliesThatCameBeforeMidnightAreTakenWhenTheDayHasTurned) {
    BenchWorld world;
    signOn(world.session);
    world.clock.setNow(MIDNIGHT - 1.5);
    requestVersion(world);
    world.state().timeoutSeconds = 2.0f;
    waitForBytes(world.session);
    // The end is neither the arrival of the reply nor midnight plus 2 s: the bytes are looked for
    // once the day has turned, and as both are already buffered the time-out never starts to
    // matter.
    EXPECT_NEAR(world.clock.now(), MIDNIGHT, 0.011);
    EXPECT_EQ(bytesWaiting(world.session), 2);
}

TEST(PortFailureOnTheLine, LineVanishingDuringAReplyIsReportedByName) {
    // The sign-on is eight exchanges; the line vanishes as the ninth, the
    // version frame, comes in.
    EmulatorOptions options;
    options.faults.vanishAfterExchanges = 8;
    BenchWorld world(options);
    signOn(world.session);
    requestVersion(world);
    EXPECT_TRUE(endsInRestart(world, [&] { waitForBytes(world.session); }));
    EXPECT_TRUE(screenShows(world.console.screen(),
                            " error    Serial port failure: /dev/ttyS0: device disconnected"));
}

TEST(PortFailureOnTheLine, PortThatFailsToOpenInTheSignOnIsReopenedAndTheSignOnGoesOn) {
    BenchWorld world;
    world.port.failNextOpens(1);
    signOn(world.session);
    EXPECT_TRUE(world.emulator.signedOn());
    // One failed open does not end the sign-on: the count stands at 1, far below the 50 at which
    // the test below gives up.
    EXPECT_EQ(world.state().signOnAttempts, 1);
    // The message stays behind, as a failed attempt's does.
    EXPECT_EQ(world.state().ErrorText.rfind(" can't open COM1: /dev/ttyS0: ", 0), 0u)
        << world.state().ErrorText;
}

TEST(PortFailureOnTheLine, LineGoneForTheWholeSignOnIsReportedWhenTheAttemptsRunOut) {
    EmulatorOptions options;
    options.faults.vanishAfterExchanges = 2;  // as the baud index comes in
    BenchWorld world(options);
    EXPECT_TRUE(endsInRestart(world, [&] { signOn(world.session); }));
    // The device stays away once it has vanished, so the later attempts fail at the open until the
    // count reaches 50, and the last open's message is the one reported.
    EXPECT_EQ(world.state().signOnAttempts, 50);
    // Not " Baud not echoed ": the echo was missed because the port failed.
    EXPECT_TRUE(screenShows(world.console.screen(),
                            " error    can't open COM1: /dev/ttyS0: No such file or directory"));
}

}  // namespace
}  // namespace kvtool::testing
