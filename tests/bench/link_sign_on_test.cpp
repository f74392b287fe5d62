// Wake-up, sign-on and warm start against the emulator, in virtual time.
#include <gtest/gtest.h>

#include <algorithm>

#include "link/tokens.h"
#include "link/transport.h"
#include "link_bench.h"
#include "module/sign_on.h"
#include "testing/screen_assertions.h"

namespace kvtool::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Speeds = std::vector<int>;

// With the bench settings: modeByte1 0, modeByte2 135, rateCodeLow 161,
// averaging 0, filter 2.
const Bytes MODE_FRAMES_AT_SIGN_ON = {0, 135, 135, 161, 135, 40, 0, 2, 2, 0, 1, 1};

// Joins the parts in the order given, so an expected byte stream can be written as the wake-up
// followed by the shared mode frames.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

int count(const Bytes& bytes, std::uint8_t value) {
    return static_cast<int>(std::count(bytes.begin(), bytes.end(), value));
}

TEST(SignOn, WakesAt300MovesToTheChosenRateAndConfirmsTheModeRegisters) {
    BenchWorld world;
    SessionState& s = world.state();
    s.baudIndex = 2;  // 2400
    // A lastByte equal to REPLY_RESET would pass for the module's reset answer. Clearing it makes
    // the sign-on depend on the answer that really arrives.
    s.lastByte = 0;
    const double start = world.clock.now();
    signOn(world.session);

    // The wake-up is reset 0, sign-on 136, baud index 2, then reset 0 again at the new speed. The
    // mode frames follow as four groups of three: two values and their sum modulo 256, as in 161 +
    // 135 = 296, sent as 40.
    EXPECT_EQ(world.hostBytes(), concat({{0, 136, 2, 0}, MODE_FRAMES_AT_SIGN_ON}));
    Speeds expectedSpeeds(3, 300);
    // Resizing keeps the three entries of 300 and fills the other thirteen with 2400: the second
    // reset byte and the twelve bytes of the mode frames.
    expectedSpeeds.resize(16, 2400);
    EXPECT_EQ(world.hostSpeeds(), expectedSpeeds);
    // In order: the reset answer 3, the echoed baud index 2, and the three mode registers 0, 135
    // and 161. The second reset byte, at 2400, draws no answer of its own.
    EXPECT_EQ(world.moduleBytes(), (Bytes{3, 2, 0, 135, 161}));
    // The wire's timing: reset 0.2 s in, the sign-on byte 0.2 s after the
    // reset answer was flushed, the baud index 0.1 s after it.
    const std::vector<WireEntry>& wire = world.port.wireLog();
    EXPECT_NEAR(wire[0].time - start, 0.2, 0.011);
    const auto signOnByte = std::find_if(wire.begin(), wire.end(), [](const WireEntry& e) {
        return e.direction == WireDirection::HostToModule && e.byte == 136;
    });
    ASSERT_NE(signOnByte, wire.end());
    EXPECT_NEAR(signOnByte->time - start, 0.6, 0.021);
    // The baud index is the very next entry on the wire, which also shows that the module sends
    // nothing in reply to the sign-on byte.
    const auto baudIndex = std::next(signOnByte);
    ASSERT_EQ(baudIndex->byte, 2);
    EXPECT_NEAR(baudIndex->time - signOnByte->time, 0.1, 0.011);
    // The reset byte at the new speed follows the echo by the 0.1 s delay.
    const auto echo = std::find_if(baudIndex, wire.end(), [](const WireEntry& e) {
        return e.direction == WireDirection::ModuleToHost;
    });
    // Searched by speed because the value 0 would not do: the first reset byte, sent at 300, is
    // also 0.
    const auto firstAtNewSpeed = std::find_if(wire.begin(), wire.end(), [](const WireEntry& e) {
        return e.direction == WireDirection::HostToModule && e.baud == 2400;
    });
    ASSERT_NE(echo, wire.end());
    ASSERT_NE(firstAtNewSpeed, wire.end());
    EXPECT_NEAR(firstAtNewSpeed->time - echo->time, 0.1, 0.011);

    EXPECT_EQ(s.asleep, FALSE_FLAG);
    EXPECT_EQ(s.signOnTrapArmed, FALSE_FLAG);
    EXPECT_EQ(s.sysCalPending, TRUE_FLAG);
    EXPECT_EQ(s.signOnAttempts, 1);
    EXPECT_EQ(s.ErrorText, "");
    // The sum is 298 and wraps to 42. The reset answer 3 is not in it.
    EXPECT_EQ(s.rxChecksum, (2 + 0 + 135 + 161) % 256);  // since the sign-on byte
    EXPECT_EQ(world.port.baud(), 2400);
    // The time-out is one sample period plus 2.2 s, so it changes with the sample rate.
    EXPECT_NEAR(s.timeoutSeconds, 1.0f / s.sampleRate + 0.2f + 2.0f, 1e-5);
    EXPECT_TRUE(world.emulator.signedOn());
    EXPECT_EQ(world.emulator.baud(), 2400);
    for (int row = 1; row <= 25; ++row) EXPECT_TRUE(rowIs(world.console.screen(), row, ""));
}

TEST(SignOn, ModuleThatNeverAnswersGetsFortyNineAttemptsThenCantWake) {
    EmulatorOptions options;
    options.faults.silentAfterExchanges = 0;
    BenchWorld world(options);
    const double start = world.clock.now();
    EXPECT_TRUE(endsInRestart(world, [&] { signOn(world.session); }));
    EXPECT_EQ(world.hostBytes(), Bytes(49, 0));
    EXPECT_EQ(world.hostSpeeds(), Speeds(49, 300));
    // The counter ends one above the 49 resets sent: the fiftieth count passes the limit and ends
    // the sign-on before another byte goes out.
    EXPECT_EQ(world.state().signOnAttempts, 50);
    // Each attempt waits 0.2 s before and after its reset byte.
    EXPECT_NEAR(world.clock.now() - start, 49 * 0.4, 0.6);
    EXPECT_TRUE(screenShows(world.console.screen(), " error    can't wake"));
}

TEST(SignOn, ResetReplyAlreadyInLastByteGoesStraightToTheSignOnByteAndTimesOut) {
    EmulatorOptions options;
    options.faults.silentAfterExchanges = 0;
    BenchWorld world(options);
    world.state().lastByte = REPLY_RESET;  // as a master reset leaves it
    EXPECT_TRUE(endsInRestart(world, [&] { signOn(world.session); }));
    // The reset byte is sent all the same, but the value left in lastByte passes for its answer,
    // so the sign-on byte and baud index 0 follow at once. The missing echo then ends in a
    // time-out.
    EXPECT_EQ(world.hostBytes(), (Bytes{0, 136, 0}));
    EXPECT_TRUE(rowIs(world.console.screen(), 1, "only  0  out of  1  chars received"));
    EXPECT_TRUE(screenShows(world.console.screen(), " error    Serial port time-out"));
    // A time-out is reported at once and not retried, unlike a missing reset answer or a wrong
    // echo.
    EXPECT_EQ(world.state().signOnAttempts, 1);
}

TEST(SignOn, WrongBaudEchoEveryTimeIsReportedAfterTheLastAttempt) {
    // The 0 in place of an occurrence number makes the fault hit each baud echo, not just one, so
    // no attempt can succeed.
    BenchWorld world(withFault({REPLY_TO_BAUD_INDEX, 0, ReplyFaultKind::WrongEcho, 4}));
    EXPECT_TRUE(endsInRestart(world, [&] { signOn(world.session); }));
    EXPECT_EQ(world.state().signOnAttempts, 50);
    EXPECT_EQ(count(world.hostBytes(), 136), 49);
    EXPECT_TRUE(screenShows(world.console.screen(), " error    Baud not echoed "));
}

TEST(SignOn, WrongModeEchoOnceBeepsAndSignsOnAgainFrom300Baud) {
    BenchWorld world(withFault({REPLY_TO_MODE_FRAMES, 1, ReplyFaultKind::WrongEcho, 4}));
    SessionState& s = world.state();
    signOn(world.session);
    EXPECT_EQ(world.device().beepCount(), 1);
    EXPECT_EQ(s.signOnAttempts, 2);  // not reset by the retry
    // The text of the failed attempt stays in place after the retry succeeds, so a filled
    // ErrorText does not mean that the module is signed off.
    EXPECT_EQ(s.ErrorText, " Mode registers wrong ");
    EXPECT_EQ(s.asleep, FALSE_FLAG);
    EXPECT_EQ(s.signOnTrapArmed, FALSE_FLAG);
    EXPECT_EQ(world.port.openCount(), 4);  // 300, 9600, 300 again, 9600
    EXPECT_EQ(count(world.hostBytes(), 136), 2);
    // The retry's wake-up went out at 300 baud.
    const Bytes host = world.hostBytes();
    const Speeds speeds = world.hostSpeeds();
    // The search starts after the first four bytes, 0, 136, the baud index and 0, and so finds the
    // second 136. No byte of the mode frames has that value.
    const std::size_t secondSignOn =
        static_cast<std::size_t>(std::find(host.begin() + 4, host.end(), 136) - host.begin());
    EXPECT_EQ(speeds[secondSignOn], 300);
    EXPECT_EQ(speeds.back(), 9600);
}

TEST(SignOn, FirstModeByteIsComparedInBitsZeroToFourOnly) {
    // modeByte1 is 0: an echo of 224 differs in bits 5..7 alone.
    BenchWorld world(withFault({REPLY_TO_MODE_FRAMES, 1, ReplyFaultKind::WrongEcho, 224}));
    signOn(world.session);
    EXPECT_EQ(world.state().signOnAttempts, 1);
    EXPECT_EQ(world.device().beepCount(), 0);
    EXPECT_EQ(world.state().ErrorText, "");
    // Index 2 is the first mode byte, after the reset answer and the baud echo. This confirms that
    // the altered echo really went out and was accepted.
    EXPECT_EQ(world.moduleBytes().at(2), 224);
}

// Gains 16 to 128 set bit 4 of the first mode byte: an echo that differs
// there alone is wrong, one that differs in bits 5..7 alone is right.
TEST(SignOn, FirstModeByteEchoWrongOnlyInBitFourIsARetry) {
    struct Case {
        std::int16_t gain;
        std::uint8_t modeByte1;
    };
    for (const Case c : {Case{16, 16}, Case{32, 20}, Case{64, 24}, Case{128, 28}}) {
        SCOPED_TRACE(c.gain);
        // Flipping bit 4 turns 16, 20, 24 and 28 into 0, 4, 8 and 12. These are the first mode
        // bytes of gains 1 to 8, so a compare that ignored bit 4 would accept a wrong gain.
        const std::uint8_t bitFourFlipped = c.modeByte1 ^ 0x10;
        BenchWorld world(
            withFault({REPLY_TO_MODE_FRAMES, 1, ReplyFaultKind::WrongEcho, bitFourFlipped}));
        world.state().gain = c.gain;
        signOn(world.session);
        EXPECT_EQ(world.state().signOnAttempts, 2);
        EXPECT_EQ(world.state().ErrorText, " Mode registers wrong ");
        EXPECT_EQ(world.device().beepCount(), 1);
        EXPECT_EQ(world.moduleBytes().at(2), bitFourFlipped);
        EXPECT_EQ(world.emulator.setup().gain, c.gain) << "the retry loaded the gain";

        // Setting bits 5 to 7 turns 16 into 240, for example. The low five bits are still 16, so
        // this echo must pass on the first attempt.
        BenchWorld highBits(withFault({REPLY_TO_MODE_FRAMES, 1, ReplyFaultKind::WrongEcho,
                                       static_cast<std::uint8_t>(c.modeByte1 | 0xE0)}));
        highBits.state().gain = c.gain;
        signOn(highBits.session);
        EXPECT_EQ(highBits.state().signOnAttempts, 1);
        EXPECT_EQ(highBits.state().ErrorText, "");
    }
}

// Frame A carries the first mode byte of every gain, running and in standby.
TEST(SignOn, FrameACarriesTheGainCodeInBitsTwoToFourAndStandbyInBitZero) {
    struct Case {
        std::int16_t gain;
        std::uint8_t running;
    };
    // The gain is 2 to the power n and n sits in bits 2 to 4, which makes the byte 4 * n: gain 32
    // has n = 5 and gives 20.
    const Case cases[] = {{1, 0}, {2, 4}, {4, 8}, {8, 12}, {16, 16}, {32, 20}, {64, 24}, {128, 28}};
    for (const Case& c : cases) {
        for (const std::int16_t standby : {0, 1}) {
            SCOPED_TRACE(std::to_string(c.gain) + (standby != 0 ? " standby" : " running"));
            BenchWorld world;
            world.state().gain = c.gain;
            world.state().standby = standby;
            signOn(world.session);
            const Bytes host = world.hostBytes();
            // The four mode frames are the last twelve bytes sent, so frame A is found from the
            // end whatever came before it.
            const Bytes tail(host.end() - 12, host.end());
            // The running values are multiples of 4, so adding standby sets bit 0 and disturbs
            // nothing else: gain 128 gives 28 running and 29 in standby. The frame's sum, at most
            // 29 + 135 = 164, needs no wrap.
            const std::uint8_t first = static_cast<std::uint8_t>(c.running + standby);
            EXPECT_EQ(Bytes(tail.begin(), tail.begin() + 3),
                      (Bytes{first, 135, static_cast<std::uint8_t>(first + 135)}));
            EXPECT_EQ(world.emulator.setup().gain, c.gain);
            EXPECT_EQ(world.emulator.setup().standby, standby != 0);
        }
    }
}

TEST(SignOn, ScanSignOnSendsZeroAsTheArgumentOfFrameD) {
    BenchWorld world;
    world.state().signOnArgFlag = FALSE_FLAG;
    world.state().spareToken = 5;
    signOn(world.session);
    const Bytes host = world.hostBytes();
    // Frame D is the spare token 5, the argument 0 and their sum 5. With the bench's own flag the
    // argument is 1.
    EXPECT_EQ(Bytes(host.end() - 3, host.end()), (Bytes{5, 0, 5}));
    EXPECT_EQ(world.state().asleep, FALSE_FLAG);
}

TEST(WarmStart, SendsTheTokenWithThePreviousArgumentThenFramesAAndB) {
    BenchWorld world;
    SessionState& s = world.state();
    signOn(world.session);
    const int checksumBefore = s.rxChecksum;
    const int attemptsBefore = s.signOnAttempts;
    s.gain = 8;  // modeByte1 becomes 12
    // The sign-on set this flag. It is cleared here so that the check below can show that a warm
    // start does not ask for the calibration again.
    s.sysCalPending = FALSE_FLAG;
    const std::size_t mark = world.mark();
    warmStart(world.session);
    // Frame D left the argument 1.
    EXPECT_EQ(world.hostBytes(mark), (Bytes{132, 1, 133, 12, 135, 147, 161, 135, 40}));
    EXPECT_EQ(world.moduleBytes(mark), (Bytes{132, 12, 135, 161}));
    // The warm start adds its replies to the running sum and does not start it afresh, as a
    // sign-on does.
    EXPECT_EQ(s.rxChecksum, (checksumBefore + 132 + 12 + 135 + 161) % 256);
    EXPECT_EQ(s.asleep, FALSE_FLAG);
    EXPECT_EQ(s.sysCalPending, FALSE_FLAG);
    EXPECT_EQ(s.signOnAttempts, attemptsBefore);
    EXPECT_EQ(world.port.openCount(), 2);  // the port was not reopened
}

TEST(WarmStart, ErrorCodeInPlaceOfTheTokenIsReported) {
    // The module answers with the code 2 where the echoed token 132 is expected, so the warm start
    // fails before the mode registers are compared.
    BenchWorld world(withFault({TOKEN_WARM_START, 1, ReplyFaultKind::ErrorCode, 2}));
    signOn(world.session);
    EXPECT_TRUE(endsInRestart(world, [&] { warmStart(world.session); }));
    EXPECT_TRUE(screenShows(world.console.screen(), " error    wrong warm start token"));
}

TEST(WarmStart, WrongModeEchoRetriesTheFullSignOnWithTheTrapDisarmed) {
    // The sign-on's mode bytes are the first reply to mode frames, the warm
    // start's the second.
    BenchWorld world(withFault({REPLY_TO_MODE_FRAMES, 2, ReplyFaultKind::WrongEcho, 4}));
    SessionState& s = world.state();
    signOn(world.session);
    const std::size_t mark = world.mark();
    warmStart(world.session);
    EXPECT_EQ(s.ErrorText, " Mode registers wrong ");
    // One attempt from the first sign-on and one from the retry: the warm start itself does not
    // count, and the counter is not cleared between them.
    EXPECT_EQ(s.signOnAttempts, 2);
    EXPECT_EQ(s.signOnTrapArmed, FALSE_FLAG);
    EXPECT_EQ(s.asleep, FALSE_FLAG);
    EXPECT_EQ(world.device().beepCount(), 1);
    const Bytes host = world.hostBytes(mark);
    // A warm start sends frames A and B only. Finding all four frames at the end shows that the
    // retry was a full sign-on.
    EXPECT_EQ(Bytes(host.end() - 12, host.end()), MODE_FRAMES_AT_SIGN_ON);
    EXPECT_TRUE(world.emulator.signedOn());
}

TEST(WarmStart, WrongModeEchoAfterAllAttemptsUsedGivesUpAtOnce) {
    BenchWorld world(withFault({REPLY_TO_MODE_FRAMES, 2, ReplyFaultKind::WrongEcho, 4}));
    signOn(world.session);
    // A retry would raise the counter to 50, past the limit, so the wrong echo must be reported
    // under its own text and no wake-up may begin.
    world.state().signOnAttempts = 49;  // as a sign-on that needed all of them
    const std::size_t mark = world.mark();
    EXPECT_TRUE(endsInRestart(world, [&] { warmStart(world.session); }));
    EXPECT_TRUE(screenShows(world.console.screen(), " error    Mode registers wrong "));
    EXPECT_EQ(count(world.hostBytes(mark), 136), 0);  // no new wake-up attempt
}

}  // namespace
}  // namespace kvtool::testing
