#include "testing/simulated_port.h"

#include <gtest/gtest.h>

#include "sim/kv36_emulator.h"

namespace kvtool::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Lets virtual time pass, stopping at every event on the way.
void runClockFor(VirtualClock& clock, double seconds) {
    const double deadline = clock.now() + seconds;
    while (clock.now() < deadline) clock.idle(deadline - clock.now());
}

struct PortFixture {
    VirtualClock clock{1000.0};
    Kv36Emulator module;
    SimulatedPort port{clock, module};

    void send(const Bytes& bytes) {
        for (const std::uint8_t b : bytes) ASSERT_TRUE(port.sendByte(b));
    }
    // Idles as the program's waits do until `count` bytes wait or `limit` passes.
    void waitFor(int count, double limit) {
        const double deadline = clock.now() + limit;
        while (port.bytesWaiting() < count && clock.now() < deadline) {
            clock.idle(deadline - clock.now());
        }
    }
    void runFor(double seconds) { runClockFor(clock, seconds); }
    Bytes takeAll() {
        Bytes bytes;
        while (const auto b = port.takeByte()) bytes.push_back(*b);
        return bytes;
    }
    void signOnAt9600() {
        ASSERT_TRUE(port.open("/dev/ttyS0", 300, 512));
        send({0});
        waitFor(1, 1.0);
        ASSERT_EQ(takeAll(), Bytes{3});
        send({136, 0});
        waitFor(1, 1.0);
        ASSERT_EQ(takeAll(), Bytes{0});
        ASSERT_TRUE(port.open("/dev/ttyS0", 9600, 512));
        send({0, 0, 135, 135, 161, 135, 40, 0, 2, 2, 0, 1, 1});
        waitFor(3, 1.0);
        ASSERT_EQ(takeAll(), (Bytes{0, 135, 161}));
    }
};

TEST(SimulatedPort, IdleJumpsToEachByteAsItIsDue) {
    PortFixture f;
    ASSERT_TRUE(f.port.open("/dev/ttyS0", 300, 512));
    const double sent = f.clock.now();
    f.send({0});
    // The reset byte reaches the module after one byte time; its answer is due
    // one byte time later.
    f.clock.idle(10.0);
    EXPECT_DOUBLE_EQ(f.clock.now(), sent + 10.0 / 300);
    EXPECT_EQ(f.port.bytesWaiting(), 0);
    f.clock.idle(10.0);
    EXPECT_DOUBLE_EQ(f.clock.now(), sent + 2 * 10.0 / 300);
    EXPECT_EQ(f.port.bytesWaiting(), 1);
    EXPECT_EQ(f.port.takeByte(), std::optional<std::uint8_t>(3));
    EXPECT_EQ(f.port.takeByte(), std::nullopt);
    // Nothing more will happen: the clock goes to the limit.
    f.clock.idle(5.0);
    EXPECT_DOUBLE_EQ(f.clock.now(), sent + 2 * 10.0 / 300 + 5.0);
}

TEST(SimulatedPort, WireLogRecordsBothDirectionsWithTheirSpeeds) {
    PortFixture f;
    const std::size_t mark = f.port.wireMark();
    f.signOnAt9600();
    EXPECT_EQ(f.port.hostBytes(mark),
              (Bytes{0, 136, 0, 0, 0, 135, 135, 161, 135, 40, 0, 2, 2, 0, 1, 1}));
    const std::vector<int> speeds = f.port.hostSpeeds(mark);
    EXPECT_EQ(std::vector<int>(speeds.begin(), speeds.begin() + 3), (std::vector<int>(3, 300)));
    EXPECT_EQ(std::vector<int>(speeds.begin() + 3, speeds.end()), (std::vector<int>(13, 9600)));
    EXPECT_EQ(f.port.moduleBytes(mark), (Bytes{3, 0, 0, 135, 161}));
    // Host bytes leave back to back: 13 bytes at 9600 take 13 byte times.
    const auto& wire = f.port.wireLog();
    std::vector<double> starts;
    for (const WireEntry& e : wire) {
        if (e.direction == WireDirection::HostToModule && e.baud == 9600) starts.push_back(e.time);
    }
    ASSERT_EQ(starts.size(), 13u);
    EXPECT_NEAR(starts.back() - starts.front(), 12 * 10.0 / 9600, 1e-12);
}

TEST(SimulatedPort, BufferHoldsExactlyItsSizeAndReportsLostBytes) {
    PortFixture f;
    f.signOnAt9600();
    ASSERT_TRUE(f.port.open("/dev/ttyS0", 9600, 3));
    f.send({134, 0, 134, 128, 76, 204});  // four bytes of replies
    f.runFor(1.0);
    EXPECT_EQ(f.port.bytesWaiting(), 3);
    const auto failure = f.port.takeFailure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind, PortFailureKind::BytesLost);
    EXPECT_EQ(failure->device, "/dev/ttyS0");
    EXPECT_EQ(f.port.takeFailure(), std::nullopt);  // cleared by reading it
    EXPECT_EQ(f.takeAll(), (Bytes{134, 12, 128}));
}

TEST(SimulatedPort, CountsWhatBecameOfEveryModuleByteAlsoWithTheWireLogOff) {
    PortFixture f;
    f.signOnAt9600();
    const std::size_t logged = f.port.wireMark();
    f.port.keepWireLog(false);
    const ModuleByteCounts before = f.port.moduleByteCounts();
    EXPECT_EQ(before.sent, 5u);
    EXPECT_EQ(before.received, 5u);

    ASSERT_TRUE(f.port.open("/dev/ttyS0", 9600, 3));
    f.send({134, 0, 134, 134, 0, 134});  // four reply bytes for a three-byte buffer
    f.runFor(1.0);
    f.takeAll();
    f.send({134, 0, 134});  // its reply arrives after the port has closed
    f.port.close();
    f.runFor(1.0);
    ASSERT_TRUE(f.port.open("/dev/ttyS0", 9600, 512));
    f.send({134, 0, 134});  // its reply arrives at 9600 on a port listening at 4800
    f.runFor(10 * 3 / 9600.0);
    ASSERT_TRUE(f.port.open("/dev/ttyS0", 4800, 512));
    f.runFor(1.0);

    const ModuleByteCounts& after = f.port.moduleByteCounts();
    EXPECT_EQ(after.sent - before.sent, 8u);
    EXPECT_EQ(after.received - before.received, 3u + after.resampled);
    EXPECT_EQ(after.lostFull, 1u);
    EXPECT_EQ(after.lostClosed, 2u);
    EXPECT_EQ(after.resampled, 2u);
    EXPECT_EQ(f.port.wireMark(), logged) << "nothing more was logged";
}

// As SerialPort promises: an open starts the failure record afresh, and a
// vanished device is the failure reported even when a lesser one waits.
TEST(SimulatedPort, FailureRecordIsClearedByAnOpenAndTakenOverByAVanishedDevice) {
    struct Case {
        const char* name;
        bool vanish;  // else reopen
        std::optional<PortFailureKind> expected;
    };
    const Case cases[] = {
        {"reopened", false, std::nullopt},
        {"vanished", true, PortFailureKind::DeviceGone},
    };
    for (const Case& c : cases) {
        PortFixture f;
        f.signOnAt9600();
        ASSERT_TRUE(f.port.open("/dev/ttyS0", 9600, 1));
        f.send({134, 0, 134});  // two reply bytes for a one-byte buffer
        f.runFor(1.0);
        if (c.vanish) {
            f.port.vanish();
        } else {
            ASSERT_TRUE(f.port.open("/dev/ttyS0", 9600, 512));
        }
        const std::optional<PortFailure> failure = f.port.takeFailure();
        EXPECT_EQ(failure ? std::optional(failure->kind) : std::nullopt, c.expected) << c.name;
    }
}

TEST(SimulatedPort, ReopeningDiscardsAndOtherSpeedsGarble) {
    PortFixture f;
    f.signOnAt9600();
    f.send({134, 0, 134});
    f.runFor(1.0);
    EXPECT_EQ(f.port.bytesWaiting(), 2);
    ASSERT_TRUE(f.port.open("/dev/ttyS0", 9600, 512));
    EXPECT_EQ(f.port.bytesWaiting(), 0);

    // The reading comes at 9600 while the host listens at 300: a 9600-baud
    // byte is a glitch too short for a 300-baud start bit, so nothing arrives.
    f.send({129, 0, 129});
    f.runFor(0.01);
    ASSERT_EQ(f.takeAll(), Bytes{129});
    ASSERT_TRUE(f.port.open("/dev/ttyS0", 300, 512));
    f.runFor(1.0);
    EXPECT_EQ(f.takeAll(), Bytes{});
    EXPECT_EQ(f.port.moduleBytes().size(), 5u + 2 + 4);  // it was sent all the same

    // The other way: the module's 3 at 300 baud reaches a host at 9600 as two
    // zero characters with framing errors.
    PortFixture g;
    g.port.reportLineErrors(true);
    ASSERT_TRUE(g.port.open("/dev/ttyS0", 300, 512));
    g.send({0});
    g.runFor(10.0 / 300);  // the byte is out; the answer is not yet
    ASSERT_TRUE(g.port.open("/dev/ttyS0", 9600, 512));
    g.runFor(1.0);
    EXPECT_EQ(g.takeAll(), (Bytes{0, 0}));
    EXPECT_EQ(g.port.takeFailure()->kind, PortFailureKind::LineError);
}

TEST(SimulatedPort, VanishingLineAndFailingOpens) {
    PortFixture f;
    f.port.failNextOpens(1);
    EXPECT_FALSE(f.port.open("/dev/ttyS0", 300, 512));
    EXPECT_EQ(f.port.takeFailure()->kind, PortFailureKind::OpenFailed);
    EXPECT_TRUE(f.port.open("/dev/ttyS0", 300, 512));
    EXPECT_EQ(f.port.openCount(), 1);

    f.port.vanish();
    EXPECT_FALSE(f.port.isOpen());
    EXPECT_FALSE(f.port.sendByte(0));
    EXPECT_EQ(f.port.takeFailure()->kind, PortFailureKind::DeviceGone);
    EXPECT_FALSE(f.port.open("/dev/ttyS0", 300, 512));

    // The emulator's own vanishing fault closes the port the same way.
    EmulatorOptions options;
    options.faults.vanishAfterExchanges = 1;
    VirtualClock clock;
    Kv36Emulator module(options);
    SimulatedPort port(clock, module);
    ASSERT_TRUE(port.open("/dev/ttyS0", 300, 512));
    port.sendByte(0);
    port.sendByte(0);
    runClockFor(clock, 1.0);
    EXPECT_FALSE(port.isOpen());
    const auto failure = port.takeFailure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind, PortFailureKind::DeviceGone);
}

}  // namespace
}  // namespace kvtool::testing
