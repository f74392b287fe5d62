// The error report, the master reset and the cancel against the emulator.
#include <gtest/gtest.h>

#include "app/error_report.h"
#include "link/report_failure.h"
#include "link/tokens.h"
#include "link/transport.h"
#include "link_bench.h"
#include "module/sign_on.h"
#include "testing/screen_assertions.h"

namespace kvtool::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Rows = std::vector<std::string>;

// No reply is waiting when the failure is reported, so the report has no bytes to list and falls
// back on lastByte, here the 161 that ended the sign-on's mode echo.
TEST(ErrorReport, WithAnEmptyBufferShowsTheLastByteReceived) {
    BenchWorld world;
    signOn(world.session);  // leaves the screen clear, lastByte 161
    EXPECT_TRUE(
        endsInRestart(world, [&] { reportFailure(world.session, "version command failure"); }));
    EXPECT_TRUE(rowIs(world.console.screen(), 1, ""));
    const Rows rows = rowsFrom(world, " error");
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0], " error   version command failure");
    EXPECT_EQ(rows[1].substr(0, 10), " at 12:00:");  // the sign-on took under a minute
    // Position 12 skips the two digits of the seconds: " at 12:00:" fills positions 0 to 9, the
    // seconds 10 and 11. They depend on how long the sign-on took in virtual time and are left
    // unchecked.
    EXPECT_EQ(rows[1].substr(12), " on 03-14-2024");
    EXPECT_EQ(rows[2], " 0  byte(s) in input buffer");
    EXPECT_EQ(rows[3], " Last received byte may have been an error code.");
    EXPECT_EQ(rows[4], " The last byte was  161");  // no text: the prompt closes the line
    EXPECT_EQ(rows[5], RESTART_PROMPT);
    EXPECT_EQ(world.device().beepCount(), 1);
}

TEST(ErrorReport, DumpsTheWaitingBytesWithoutAddingThemToTheChecksum) {
    // The version reply (134 and version 12) followed by a stray 3.
    BenchWorld world(withFault({TOKEN_VERSION, 1, ReplyFaultKind::ExtraByte, 3}));
    signOn(world.session);
    sendFrame(world.session, TOKEN_VERSION, 0);
    // The wait lets all three reply bytes arrive unread. Without it the report could find fewer
    // than the three it is expected to list.
    delaySeconds(world.session, 0.5f);
    // Taken after the bytes have arrived but before the report reads them, so a change in the sum
    // could only come from the dump itself.
    const int checksum = world.state().rxChecksum;
    EXPECT_TRUE(
        endsInRestart(world, [&] { reportFailure(world.session, " Get conv token failure"); }));
    // The time row is copied from the screen, so only its presence and place are checked; at(0)
    // throws if there is none. All other rows must match exactly, including the blank ones.
    EXPECT_EQ(rowsFrom(world, " error"), (Rows{
                                             " error    Get conv token failure",
                                             rowsFrom(world, " at ").at(0),
                                             " 3  byte(s) in input buffer",
                                             " byte  1 = 134 ( or, in hex) 86",
                                             " byte  2 = 12 ( or, in hex) C",
                                             " byte  3 = 3 ( or, in hex) 3",
                                             "",
                                             " Last received byte may have been an error code.",
                                             " The last byte was  3   Master reset code",
                                             "",
                                             RESTART_PROMPT,
                                         }));
    // The dump does move lastByte on, from the sign-on's 161 to the stray 3, and that is why the
    // report can name 3 as an error code. Only the checksum is left alone.
    EXPECT_EQ(world.state().lastByte, 3);
    EXPECT_EQ(world.state().rxChecksum, checksum);
}

TEST(ErrorReport, NamesTheErrorCodesThatHaveAText) {
    struct Case {
        std::int16_t lastByte;
        const char* line;
        // An empty string here means that the code's text ended its line and a blank row follows
        // before the prompt.
        const char* next;  // codes without a text run straight into the prompt
    };
    const Case cases[] = {
        // The number's own trailing blank, then two more.
        {0, " The last byte was  0   Communication check error", ""},
        {6, " The last byte was  6   Baud error", ""},
        {7, " The last byte was  7", RESTART_PROMPT},
        {11, " The last byte was  11   A/D power up error", ""},
        {12, " The last byte was  12", RESTART_PROMPT},
    };
    for (const Case& c : cases) {
        BenchWorld world;
        // Opening the port is enough here. No sign-on runs, so nothing but the next line decides
        // the value of lastByte, and no reply bytes are waiting to replace it.
        openPortForWakeUp(world.session);
        world.state().lastByte = c.lastByte;
        EXPECT_TRUE(endsInRestart(world, [&] { failWithErrorText(world.session); }));
        const Rows rows = rowsFrom(world, " The last byte was");
        // Stops the test before rows[1] is read from a list that is too short.
        ASSERT_GE(rows.size(), 2u) << c.lastByte;
        EXPECT_EQ(rows[0], c.line);
        EXPECT_EQ(rows[1], c.next) << c.lastByte;
    }
}

TEST(ErrorReport, OtherKeysShowThePromptAgainAndLowerCaseQRestarts) {
    BenchWorld world;
    openPortForWakeUp(world.session);
    world.state().lastByte = 200;
    ScreenScript script(world);
    script.answerBeforeKeyReads();
    script.when("Press Q to restart.", 0, {"x", "q"});
    EXPECT_THROW(runWithErrorReport(world.session,
                                    [&] { reportFailure(world.session, "Scan start failure"); }),
                 RestartProgram);
    const Rows rows = rowsFrom(world, " The last byte was");
    EXPECT_EQ(rows, (Rows{" The last byte was  200", RESTART_PROMPT, "", RESTART_PROMPT}));
    EXPECT_EQ(world.screenState().keyText, "Q");
    EXPECT_FALSE(world.port.isOpen());  // the restart let the port go
}

TEST(MasterReset, AwakeModuleIsResetAndThePortGoesBackTo300Baud) {
    BenchWorld world;
    SessionState& s = world.state();
    signOn(world.session);
    // The reset's messages appear where the cursor stands, so it is put on row 24 first; the row
    // and cursor checks below rely on this.
    world.console.moveTo(24, 1);
    const std::size_t mark = world.mark();
    const double start = world.clock.now();
    masterReset(world.session);
    EXPECT_EQ(world.hostBytes(mark), (Bytes{0}));
    // The reset byte must go out while the port still runs at the module's signed-on speed. The
    // return to 300 baud comes only after that.
    EXPECT_EQ(world.hostSpeeds(mark), (std::vector<int>{9600}));
    EXPECT_EQ(world.moduleBytes(mark), (Bytes{3}));
    EXPECT_NEAR(world.clock.now() - start, 0.5, 0.011);
    EXPECT_TRUE(
        rowIs(world.console.screen(), 24, "         Reset           Clearing serial buffer"));
    EXPECT_TRUE(cursorAt(world.console.screen(), 24, 68));
    EXPECT_EQ(s.asleep, TRUE_FLAG);
    EXPECT_EQ(s.lastByte, REPLY_RESET);
    EXPECT_EQ(world.port.baud(), 300);
    // The sign-on opened the port at 300 and again at 9600; the reset's return to 300 is the third
    // opening.
    EXPECT_EQ(world.port.openCount(), 3);
    EXPECT_TRUE(world.emulator.asleep());
}

TEST(MasterReset, AsleepModuleOnlyReopensThePort) {
    BenchWorld world;
    signOn(world.session);
    // This first reset only puts the module to sleep. The second one, after the mark, is the one
    // under test.
    masterReset(world.session);
    // With a blank screen and the cursor at home, the checks on row 1 and on the cursor show that
    // the second reset writes nothing.
    world.console.clearScreen();
    const std::size_t mark = world.mark();
    const int opens = world.port.openCount();
    masterReset(world.session);
    EXPECT_EQ(world.hostBytes(mark), Bytes{});
    EXPECT_TRUE(rowIs(world.console.screen(), 1, ""));
    EXPECT_TRUE(cursorAt(world.console.screen(), 1, 1));
    EXPECT_EQ(world.port.openCount(), opens + 1);
    EXPECT_EQ(world.port.baud(), 300);
}

TEST(MasterReset, AnotherByteAfterTheResetAnswerIsAFailure) {
    // The sign-on's reset answer is the first, the master reset's the second.
    BenchWorld world(withFault({TOKEN_RESET, 2, ReplyFaultKind::ExtraByte, 9}));
    signOn(world.session);
    EXPECT_TRUE(endsInRestart(world, [&] { masterReset(world.session); }));
    EXPECT_TRUE(screenShows(world.console.screen(),
                            " error    KV36 did not respond correctly to Master Reset"));
    // The sign-on cleared this flag and a failed reset must not set it, since the module's answer
    // did not confirm that it went to sleep.
    EXPECT_EQ(world.state().asleep, FALSE_FLAG);
}

TEST(Cancel, KeyDuringAConversionWaitSendsTheCancelAndWaitsByTheBaudRate) {
    struct Case {
        std::int16_t baudIndex;
        double delay;
    };
    for (const Case& c : {Case{0, 0.1}, Case{5, 0.35}}) {
        BenchWorld world;
        SessionState& s = world.state();
        s.baudIndex = c.baudIndex;
        signOn(world.session);
        const std::size_t mark = world.mark();
        sendFrame(world.session, TOKEN_GET_CONV, 0);
        s.expectedCount = 4;
        world.device().pressKey("c");
        const double start = world.clock.now();
        waitForBytesWithCancel(world.session);
        EXPECT_NEAR(world.clock.now() - start, c.delay, 0.011) << c.baudIndex;
        EXPECT_EQ(world.hostBytes(mark), (Bytes{129, 0, 129, 133})) << c.baudIndex;
        EXPECT_EQ(s.cancelled, TRUE_FLAG);
        EXPECT_EQ(world.screenState().keyText, "C");
        EXPECT_EQ(s.lastByte, TOKEN_CANCEL);
        // Nothing of the abandoned conversion comes later.
        delaySeconds(world.session, 1.0f);
        EXPECT_EQ(bytesWaiting(world.session), 0) << c.baudIndex;
        EXPECT_TRUE(world.emulator.signedOn());
    }
}

TEST(Cancel, UnansweredCancelIsReported) {
    // Only the cancel goes unanswered; the sign-on and the conversion request before it work as
    // usual, so the failure can come from nowhere else.
    BenchWorld world(withFault({TOKEN_CANCEL, 1, ReplyFaultKind::Silent}));
    signOn(world.session);
    sendFrame(world.session, TOKEN_GET_CONV, 0);
    world.state().expectedCount = 4;
    world.device().pressKey("c");
    EXPECT_TRUE(endsInRestart(world, [&] { waitForBytesWithCancel(world.session); }));
    EXPECT_TRUE(screenShows(world.console.screen(), " error   no response to cancel"));
}

}  // namespace
}  // namespace kvtool::testing
