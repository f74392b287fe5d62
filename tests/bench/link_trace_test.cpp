// The trace of the line (--trace) of a whole sign-on against the emulator, in
// virtual time: the bytes both ways, their speeds, the token names, the speed
// change, and times on the program's clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "link/port_trace.h"
#include "module/sign_on.h"
#include "testing/bench_world.h"

namespace kvtool::testing {
namespace {

struct TraceLine {
    long long micros = 0;
    std::string event;
    int baud = 0;
    int byte = -1;
    std::string name;  // the token or mode frame, for sent bytes
    std::string text;  // everything after the event
};

std::vector<TraceLine> parse(const std::string& trace) {
    std::vector<TraceLine> lines;
    std::istringstream in(trace);
    for (std::string row; std::getline(in, row);) {
        if (row.rfind('#', 0) == 0) continue;
        std::istringstream fields(row);
        TraceLine line;
        fields >> line.micros >> line.event;
        std::getline(fields, line.text);
        line.text.erase(0, line.text.find_first_not_of(' '));
        if (line.event == "sent" || line.event == "recv") {
            std::istringstream bytes(line.text);
            std::string baudWord, hex;
            bytes >> line.baud >> baudWord >> line.byte >> hex;
            std::getline(bytes, line.name);
            line.name.erase(0, line.name.find_first_not_of(' '));
            char expectedHex[8];
            std::snprintf(expectedHex, sizeof expectedHex, "0x%02X",
                          static_cast<unsigned>(line.byte));
            EXPECT_EQ(hex, expectedHex) << row;
        }
        lines.push_back(line);
    }
    return lines;
}

TEST(LineTrace, SignOnShowsTheWakeUpAt300TheSpeedChangeAndTheModeFrames) {
    BenchWorld world;
    std::ostringstream out;
    const double start = world.clock.now();
    PortTrace trace(world.port, out, [&world] { return world.clock.now(); });
    Session session{world.state(),         world.console,  trace,
                    world.session.devices, "KVTOOL36.CFG", nullptr,
                    world.session.events};
    session.state.baudIndex = 2;  // 2400
    session.state.lastByte = 0;
    signOn(session);
    const std::vector<TraceLine> lines = parse(out.str());

    std::vector<std::uint8_t> sent, received;
    std::vector<int> sentSpeeds, receivedSpeeds;
    std::vector<std::string> names, others;
    for (const TraceLine& line : lines) {
        if (line.event == "sent") {
            sent.push_back(static_cast<std::uint8_t>(line.byte));
            sentSpeeds.push_back(line.baud);
            names.push_back(line.name);
        } else if (line.event == "recv") {
            received.push_back(static_cast<std::uint8_t>(line.byte));
            receivedSpeeds.push_back(line.baud);
        } else {
            others.push_back(line.event + " " + line.text);
        }
    }
    // What the wire carried, byte for byte and speed for speed.
    EXPECT_EQ(sent, (std::vector<std::uint8_t>{0, 136, 2, 0, 0, 135, 135, 161, 135, 40, 0, 2, 2, 0,
                                               1, 1}));
    EXPECT_EQ(sent, world.hostBytes());
    EXPECT_EQ(sentSpeeds, world.hostSpeeds());
    EXPECT_EQ(received, (std::vector<std::uint8_t>{3, 2, 0, 135, 161}));
    EXPECT_EQ(receivedSpeeds, (std::vector<int>{300, 300, 2400, 2400, 2400}));
    EXPECT_EQ(names, (std::vector<std::string>{"TOKEN_RESET", "TOKEN_SIGN_ON", "", "TOKEN_RESET",
                                               "mode frame A", "", "", "mode frame B", "", "",
                                               "mode frame C", "", "", "mode frame D", "", ""}));
    EXPECT_EQ(others, (std::vector<std::string>{
                          "open /dev/ttyS0 at 300 baud, buffer 512",
                          "speed /dev/ttyS0 300 -> 2400 baud, buffer 512",
                      }));
    // The speed changes after the baud echo and before the reset at 2400.
    ASSERT_EQ(lines.size(), 23u);
    EXPECT_EQ(lines[5].event, "recv");  // the echo of the baud index
    EXPECT_EQ(lines[6].event, "speed");

    // Times on the program's clock, in microseconds: the reset byte 0.2 s in,
    // the sign-on byte about 0.6 s in and the baud index 0.1 s after it;
    // never going back.
    const auto microsOf = [&](double seconds) { return (seconds - start) * 1e6; };
    EXPECT_NEAR(static_cast<double>(lines[1].micros), microsOf(world.port.wireLog()[0].time), 1.0);
    EXPECT_NEAR(static_cast<double>(lines[1].micros), 200000.0, 11000.0);
    EXPECT_EQ(lines[3].name, "TOKEN_SIGN_ON");
    EXPECT_NEAR(static_cast<double>(lines[3].micros), 600000.0, 21000.0);
    EXPECT_NEAR(static_cast<double>(lines[4].micros - lines[3].micros), 100000.0, 11000.0);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_LE(lines[i - 1].micros, lines[i].micros) << i;
    }
    EXPECT_FALSE(trace.writeFailed());
}

}  // namespace
}  // namespace kvtool::testing
