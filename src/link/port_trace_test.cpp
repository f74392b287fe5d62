/*
 * Drives the link's own send, receive and open functions through a trace over a scripted port and
 * compares the lines written. Time comes from the test world's clock, so the times can be checked
 * without real waiting. Most comparisons strip the times and keep event and details; one test
 * reads the times themselves, and another reads the trace back from a file. Failures are scripted
 * on the inner port, to check both the line and what the program still receives.
 */
#include "link/port_trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/exchange_failure.h"
#include "link/transport.h"
#include "testing/link_test_world.h"

namespace kvtool::testing {
namespace {

// The trace's lines without their times: "event details".
std::vector<std::string> events(const std::string& trace) {
    std::vector<std::string> lines;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        // The heading starts with # and has no time to parse.
        if (line.rfind('#', 0) == 0) continue;
        std::istringstream fields(line);
        long long micros = 0;
        std::string event;
        fields >> micros >> event;
        std::string rest;
        std::getline(fields, rest);
        // Removes the padding after the event and before a short speed; the spacing further in is
        // kept, so the expected strings contain it.
        rest.erase(0, rest.find_first_not_of(' '));
        lines.push_back(event + " " + rest);
    }
    return lines;
}

// A traced session over the link's scripted port, opened through the trace
// at 9600 baud as the program opens it.
struct TracedLink {
    TracedLink() {
        // The world's port is closed first, so that the trace begins with an open and not a
        // reopen.
        world.port.close();
        trace.open("/dev/ttyS0", 9600, 512);
    }
    // The order of the members matters: the trace refers to the port and the stream and reads the
    // clock while it is built, and the session refers to the trace.
    LinkTestWorld world;
    std::ostringstream out;
    // The clock captures this, so a copied or moved TracedLink would still read the clock of the
    // first one.
    PortTrace trace{world.port, out, [this] { return world.clock.now(); }};
    Session session{world.state(),         world.console,  trace,
                    world.session.devices, "KVTOOL36.CFG", nullptr,
                    world.session.events};
};

// The line that the constructor of TracedLink causes, and so the first event of each trace that
// uses it.
const std::string OPENED = "open /dev/ttyS0 at 9600 baud, buffer 512";

TEST(PortTrace, NamesTokensAndModeFramesWhereTheLinkSaysWhatTheyAre) {
    // The value 0 is sent as a token, as the start of a mode frame and as a plain byte, and the
    // three lines differ: the name comes from the sending function and not from the value.
    TracedLink link;
    sendToken(link.session, 0);
    // The third byte of each frame here is the sum of the other two: 129 + 0 = 129, 0 + 135 = 135
    // and 200 + 1 = 201. Only the first byte carries a name.
    sendFrame(link.session, 129, 0);                      // TOKEN_GET_CONV
    sendModeFrame(link.session, "mode frame A", 0, 135);  // begins with 0, but no reset
    sendByte(link.session, 0);                            // a plain byte: no name
    sendFrame(link.session, 200, 1);                      // no token
    EXPECT_EQ(events(link.out.str()), (std::vector<std::string>{
                                          OPENED,
                                          "sent 9600 baud    0 0x00  TOKEN_RESET",
                                          "sent 9600 baud  129 0x81  TOKEN_GET_CONV",
                                          "sent 9600 baud    0 0x00",
                                          "sent 9600 baud  129 0x81",
                                          "sent 9600 baud    0 0x00  mode frame A",
                                          "sent 9600 baud  135 0x87",
                                          "sent 9600 baud  135 0x87",
                                          "sent 9600 baud    0 0x00",
                                          "sent 9600 baud  200 0xC8",
                                          "sent 9600 baud    1 0x01",
                                          "sent 9600 baud  201 0xC9",
                                      }));
}

TEST(PortTrace, WritesOpensSpeedChangesClosesAndReceivedBytesWithTheirTimes) {
    TracedLink link;
    closePort(link.session);
    link.world.clock.advance(0.25);
    link.session.state.baudIndex = 0;  // 9600
    // Opens at 300 baud although the index selects 9600, which sets up the speed change further
    // down.
    openPortForWakeUp(link.session);
    // The byte is due half a second later on the test clock, and waitForBytes has to let that time
    // pass before receiveByte can take it.
    link.world.port.arrive({3}, 0.5);
    link.session.state.expectedCount = 1;
    waitForBytes(link.session);
    receiveByte(link.session);
    // The first call changes 300 to 9600 and is written as speed; the second finds the same device
    // at the same speed and is written as reopen.
    openPortAtBaud(link.session);
    openPortAtBaud(link.session);
    closePort(link.session);
    closePort(link.session);  // already closed: nothing to write
    const std::string trace = link.out.str();
    EXPECT_EQ(events(trace), (std::vector<std::string>{
                                 OPENED,
                                 "close /dev/ttyS0",
                                 "open /dev/ttyS0 at 300 baud, buffer 512",
                                 "recv 300 baud    3 0x03",
                                 "speed /dev/ttyS0 300 -> 9600 baud, buffer 512",
                                 "reopen /dev/ttyS0 at 9600 baud, buffer 512",
                                 "close /dev/ttyS0",
                             }));
    // Microseconds since the trace began: the open 0.25 s in, the byte 0.5 s
    // after it.
    std::istringstream lines(trace);
    // The lines are read in order down to the received byte. The first two only have to be
    // skipped, and stoll reads the leading number and stops at the space after it.
    std::string header, opened, closed, open, recv;
    std::getline(lines, header);
    std::getline(lines, opened);
    std::getline(lines, closed);
    std::getline(lines, open);
    std::getline(lines, recv);
    // The clock stood at 0.25 s for the open, so the time is exact. The byte follows at 0.25 + 0.5
    // = 0.75 s, with 100 microseconds allowed for the wait.
    EXPECT_EQ(std::stoll(open), 250000);
    EXPECT_NEAR(static_cast<double>(std::stoll(recv)), 750000.0, 100.0);
}

TEST(PortTrace, WritesEveryPortFailureAndStillHandsItToTheProgram) {
    TracedLink link;
    link.world.port.recordFailure(PortFailureKind::LineError, "framing error");
    const std::optional<PortFailure> lineError = link.trace.takeFailure();
    ASSERT_TRUE(lineError.has_value());
    EXPECT_EQ(lineError->kind, PortFailureKind::LineError);
    // Handing a failure out clears it, so a second request finds none.
    EXPECT_FALSE(link.trace.takeFailure().has_value());

    // A failed open: written at once, and still there for the program.
    link.world.port.failNextOpens(1, "Permission denied", PortFailureKind::NoAccess);
    // The port was open on another device, so this is written as a reopen and not as a speed
    // change, although the speed differs as well.
    EXPECT_FALSE(link.trace.open("/dev/ttyUSB3", 300, 512));
    const std::optional<PortFailure> refused = link.trace.takeFailure();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->kind, PortFailureKind::NoAccess);
    EXPECT_EQ(refused->detail, "Permission denied");

    // The port is closed after the failed open, so the byte is refused and its line shows "-" for
    // the speed. The refusal was already taken above, which leaves room for the write failure to
    // be held.
    EXPECT_FALSE(link.trace.sendByte(7));
    EXPECT_EQ(link.trace.takeFailure()->kind, PortFailureKind::WriteFailed);
    EXPECT_EQ(events(link.out.str()), (std::vector<std::string>{
                                          OPENED,
                                          "fail /dev/ttyS0: line error, framing error",
                                          "reopen /dev/ttyUSB3 at 300 baud, buffer 512: failed",
                                          "fail /dev/ttyUSB3: no access, Permission denied",
                                          "sent - baud    7 0x07  (not sent)",
                                          "fail /dev/ttyUSB3: write failed, port is not open",
                                      }));
}

// A frame goes to the port whole; when the line goes after its first byte
// the trace shows that byte sent, the next one not, and nothing after it.
TEST(PortTrace, FrameCutShortByAFailedByteEndsAtThatByte) {
    TracedLink link;
    // Closes the inner port behind the trace's back: no close line is written, and the trace still
    // shows 9600 baud for the byte that fails.
    link.world.port.onSent = [&](std::uint8_t) { link.world.port.close(); };
    link.session.state.signOnTrapArmed = TRUE_FLAG;  // recovered, not reported
    sendFrame(link.session, 129, 0);
    const std::vector<std::string> lines = events(link.out.str());
    // Recovery may add lines of its own after the failure, so only the first four are compared.
    // The length check stops the test before the iterators could run past the end.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
              (std::vector<std::string>{
                  OPENED,
                  "sent 9600 baud  129 0x81  TOKEN_GET_CONV",
                  "sent 9600 baud    0 0x00  (not sent)",
                  "fail /dev/ttyS0: write failed, port is not open",
              }));
    // Neither the rest of the frame nor a second try reached the port.
    EXPECT_EQ(link.world.port.sent.size(), 1u);
}

TEST(PortTrace, IsOnDiskLineByLineSoAFailingExchangeLeavesItWhole) {
    // The inner block closes the file before it is removed at the end.
    const std::string path = ::testing::TempDir() + "kvtool36-trace-test.txt";
    {
        LinkTestWorld world;
        world.port.close();
        std::ofstream file(path, std::ios::trunc);
        PortTrace trace(world.port, file, [&world] { return world.clock.now(); });
        trace.open("/dev/ttyS0", 9600, 512);
        Session session{world.state(),         world.console,  trace,
                        world.session.devices, "KVTOOL36.CFG", nullptr,
                        world.session.events};
        // One byte is awaited and none is scripted to arrive, so the wait ends in an
        // ExchangeFailure.
        session.state.expectedCount = 1;
        sendFrame(session, 134, 0);  // TOKEN_VERSION, never answered
        EXPECT_THROW(waitForBytes(session), ExchangeFailure);
        // Read while the trace and its file are still open.
        std::ifstream reading(path);
        // Finding every line here shows that each was flushed when written, since the file has not
        // been closed yet.
        const std::string onDisk{std::istreambuf_iterator<char>(reading), {}};
        EXPECT_EQ(events(onDisk), (std::vector<std::string>{
                                      OPENED,
                                      "sent 9600 baud  134 0x86  TOKEN_VERSION",
                                      "sent 9600 baud    0 0x00",
                                      "sent 9600 baud  134 0x86",
                                  }));
    }
    std::remove(path.c_str());
}

}  // namespace
}  // namespace kvtool::testing
