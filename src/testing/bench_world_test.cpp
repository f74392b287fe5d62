/*
 * Checks the bench fixture itself: its start settings, a whole exchange between the program's link
 * code and the emulator, and its view of the screen. The exchange has a fixed order, since the
 * module must be signed on before frames are sent, and the checksum comparison comes last, after
 * the conversions.
 */
#include "testing/bench_world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "link/tokens.h"
#include "link/transport.h"
#include "module/sign_on.h"

namespace kvtool::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(BenchWorld, StartsWithTheSettingsOfAStartWithoutConfigurationFile) {
    BenchWorld world;
    const SessionState& s = world.state();
    EXPECT_EQ(s.portName, "COM1:");
    EXPECT_EQ(baudRateOf(s), 9600);
    EXPECT_EQ(s.inputBufferSize, 512);
    EXPECT_EQ(s.channel, 7);
    EXPECT_EQ(s.filterIndex, 2);
    EXPECT_EQ(s.gain, 1);
    EXPECT_FLOAT_EQ(s.sampleRate, 19531.25f / 1953);
    EXPECT_EQ(s.bytesPerConversion, 3);
    EXPECT_EQ(s.modeByte1, 0);
    EXPECT_EQ(s.modeByte2, 135);
    // The rate divisor 1953 is 7 * 256 + 161, so its low byte is 161.
    EXPECT_EQ(s.rateCodeLow, 161);
    EXPECT_EQ(s.signOnToken, 136);
    EXPECT_FALSE(std::filesystem::exists(world.session.configPath));
    // The second world lives only for this comparison; a counter in the file name keeps the two
    // paths apart.
    EXPECT_NE(world.session.configPath, BenchWorld().session.configPath);
}

TEST(BenchWorld, ProgramSignsOnReadsAndAgreesOnTheChecksum) {
    BenchWorld world;
    Session& session = world.session;
    signOn(session);
    EXPECT_TRUE(world.emulator.signedOn());
    EXPECT_EQ(world.emulator.baud(), 9600);
    EXPECT_EQ(world.hostBytes(),
              (Bytes{0, 136, 0, 0, 0, 135, 135, 161, 135, 40, 0, 2, 2, 0, 1, 1}));
    const std::vector<int> speeds = world.hostSpeeds();
    // The first three bytes go out at 300 baud, and by the last one the host has changed to 9600.
    EXPECT_EQ(std::vector<int>(speeds.begin(), speeds.begin() + 3), (std::vector<int>(3, 300)));
    EXPECT_EQ(speeds.back(), 9600);

    // Two conversions of channel 7 (0 V): counts about mid-scale.
    sendFrame(session, TOKEN_SET_CHANNEL, 7 * 16);
    for (int i = 0; i < 2; ++i) {
        const std::size_t mark = world.mark();
        sendFrame(session, TOKEN_GET_CONV, 0);
        // Four bytes are due: the token 129 and the three bytes of a 24-bit count, least
        // significant first.
        session.state.expectedCount = 4;
        waitForBytes(session);
        receiveByte(session);
        EXPECT_EQ(session.state.lastByte, 129);
        double count = 0;
        for (int b = 0; b < 3; ++b) {
            receiveByte(session);
            count += session.state.lastByte * std::pow(256.0, b);
        }
        EXPECT_NEAR(count, 8388608, 100);
        // The frame's third byte is the sum of the first two, 0 + 129.
        EXPECT_EQ(world.hostBytes(mark), (Bytes{129, 0, 129}));
    }

    // The checksum comparison's exchange: the module's byte is the host's sum.
    sendFrame(session, TOKEN_CHECKSUM, 1);
    session.state.expectedCount = 2;
    waitForBytes(session);
    receiveByte(session);
    ASSERT_EQ(session.state.lastByte, 135);
    // Taken before the next receiveByte, so that the module's checksum byte cannot enter the sum
    // it is compared with.
    const int hostSum = session.state.rxChecksum;
    receiveByte(session);
    EXPECT_EQ(session.state.lastByte, hostSum);
}

TEST(BenchWorld, ScreenRowsAreTheConsoleGrid) {
    BenchWorld world;
    world.console.moveTo(3, 5);
    world.console.writeText("KV36");
    // Screen columns count from 1 and string positions from 0, so column 5 is position 4.
    EXPECT_EQ(world.row(3).substr(4, 4), "KV36");
    EXPECT_EQ(world.rows().size(), 25u);
    EXPECT_EQ(world.rows()[2], world.row(3));
}

}  // namespace
}  // namespace kvtool::testing
