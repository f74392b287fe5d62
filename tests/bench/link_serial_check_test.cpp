// The echo test inside a sign-on, against the emulator.
#include <gtest/gtest.h>

#include <algorithm>

#include "link/tokens.h"
#include "link_bench.h"
#include "module/sign_on.h"
#include "testing/screen_assertions.h"

namespace kvtool::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The test bytes sent between the baud index and the sign-on's reset byte.
Bytes testBytesSent(const BenchWorld& world) {
    const Bytes host = world.hostBytes();
    const auto first = std::find(host.begin(), host.end(), TOKEN_SIGN_ON) + 2;
    const auto end = std::find(first, host.end(), TOKEN_RESET);
    return Bytes(first, end);
}

// The field under BYTES SENT: the count right-aligned in ten columns.
std::string bytesSentField(int count) {
    const std::string digits = std::to_string(count);
    return std::string(10 - digits.size(), ' ') + digits;
}

// Row 12: the count from column 20, the errors' digit in column 46.
std::string countsRow(int sent, int errors) {
    return std::string(19, ' ') + bytesSentField(sent) + std::string(16, ' ') +
           std::to_string(errors);
}

TEST(SerialCheck, CountsTheEchoesUntilAKeyThenTheSignOnGoesOn) {
    BenchWorld world;
    SessionState& s = world.state();
    s.serialCheckOnSignOn = TRUE_FLAG;
    ScreenScript script(world);
    script.answerBeforeKeyReads();
    script.when(bytesSentField(10), 12, {"k"});
    signOn(world.session);

    const Bytes sent = testBytesSent(world);
    EXPECT_EQ(sent, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    const Screen& screen = world.console.screen();
    EXPECT_TRUE(rowIs(screen, 10, "                   BYTES SENT              ERRORS"));
    EXPECT_TRUE(rowIs(screen, 12, countsRow(10, 0)));
    EXPECT_TRUE(textAt(screen, 25, 20, "Press any key to continue"));
    EXPECT_EQ(world.device().beepCount(), 0);
    // The echoes count in the checksum, and the key went no further.
    EXPECT_EQ(s.rxChecksum, (0 + 55 + 0 + 135 + 161) % 256);
    EXPECT_EQ(world.device().keysLeft(), 0u);
    EXPECT_NE(world.screenState().keyText, "k");
    EXPECT_TRUE(world.emulator.signedOn());
    EXPECT_EQ(s.asleep, FALSE_FLAG);
}

// The retry after a wrong mode echo is a whole sign-on: the check runs again.
TEST(SerialCheck, RunsAgainInTheRetryAfterAWrongModeEcho) {
    BenchWorld world(withFault({REPLY_TO_MODE_FRAMES, 1, ReplyFaultKind::WrongEcho, 4}));
    world.state().serialCheckOnSignOn = TRUE_FLAG;
    ScreenScript script(world);
    script.answerBeforeKeyReads();
    script.when(bytesSentField(3), 12, {"k"});
    script.when(shows("Signing on ", 10), {}, "the retry");
    script.when(bytesSentField(5), 12, {"k"});
    signOn(world.session);
    EXPECT_TRUE(script.finished()) << script.pendingStep();
    EXPECT_EQ(world.state().signOnAttempts, 2);
    EXPECT_TRUE(rowIs(world.console.screen(), 12, countsRow(5, 0)));
    // Both runs on the wire: 1..3 after the first baud echo, 1..5 after the second.
    const Bytes host = world.hostBytes();
    const auto first = std::find(host.begin(), host.end(), TOKEN_SIGN_ON);
    ASSERT_NE(first, host.end());
    EXPECT_EQ(Bytes(first + 2, first + 6), (Bytes{1, 2, 3, TOKEN_RESET}));
    const auto second = std::find(first + 1, host.end(), TOKEN_SIGN_ON);
    ASSERT_NE(second, host.end());
    ASSERT_GT(host.end() - second, 7);
    EXPECT_EQ(Bytes(second + 2, second + 7), (Bytes{1, 2, 3, 4, 5}));
    EXPECT_TRUE(world.emulator.signedOn());
}

TEST(SerialCheck, FirstEchoShowsOneSentAndNoErrors) {
    BenchWorld world;
    world.state().serialCheckOnSignOn = TRUE_FLAG;
    ScreenScript script(world);
    script.answerBeforeKeyReads();
    script.when(bytesSentField(1), 12, {"k"});
    signOn(world.session);
    EXPECT_EQ(testBytesSent(world), (Bytes{1}));
    EXPECT_TRUE(rowIs(world.console.screen(), 12, countsRow(1, 0)));
}

TEST(SerialCheck, WrongEchoBeepsAndIsCountedWhileSendingGoesOn) {
    EmulatorOptions options;
    options.faults.replies.push_back({REPLY_TO_TEST_BYTE, 3, ReplyFaultKind::WrongEcho, 99});
    BenchWorld world(options);
    world.state().serialCheckOnSignOn = TRUE_FLAG;
    ScreenScript script(world);
    script.answerBeforeKeyReads();
    script.when(bytesSentField(10), 12, {"k"});
    signOn(world.session);
    EXPECT_EQ(world.device().beepCount(), 1);
    EXPECT_TRUE(rowIs(world.console.screen(), 12, countsRow(10, 1)));
    EXPECT_EQ(testBytesSent(world).size(), 10u);
}

TEST(SerialCheck, TestBytesRunFrom1To254AndStartAgain) {
    BenchWorld world;
    world.state().serialCheckOnSignOn = TRUE_FLAG;
    ScreenScript script(world);
    script.answerBeforeKeyReads();
    script.when(bytesSentField(256), 12, {"k"});
    signOn(world.session);
    const Bytes sent = testBytesSent(world);
    ASSERT_EQ(sent.size(), 256u);
    EXPECT_EQ(sent[253], 254);  // the 254th
    EXPECT_EQ(sent[254], 1);    // the 255th
    EXPECT_EQ(sent[255], 2);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 0), 0);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 255), 0);
}

TEST(SerialCheck, MissingEchoEndsInTheTimeOutReport) {
    EmulatorOptions options;
    options.faults.replies.push_back({REPLY_TO_TEST_BYTE, 5, ReplyFaultKind::Silent});
    BenchWorld world(options);
    world.state().serialCheckOnSignOn = TRUE_FLAG;
    const double start = world.clock.now();
    EXPECT_TRUE(endsInRestart(world, [&] { signOn(world.session); }));
    EXPECT_EQ(testBytesSent(world).size(), 5u);
    EXPECT_TRUE(rowIs(world.console.screen(), 1, "only  0  out of  1  chars received"));
    EXPECT_TRUE(screenShows(world.console.screen(), " error    Serial port time-out"));
    // Four echoes of 2 ms each after the sign-on, then the one-second time-out.
    const double signOnEnd = world.clock.now() - start;
    EXPECT_GT(signOnEnd, 1.0);
    EXPECT_LT(signOnEnd, 2.0);
}

}  // namespace
}  // namespace kvtool::testing
