// A device that is not there or may not be opened ends the sign-on at once
// with its report and what to do; a busy port keeps the sign-on's attempts.
#include <gtest/gtest.h>

#include "link_bench.h"
#include "module/sign_on.h"
#include "testing/screen_assertions.h"

namespace kvtool::testing {
namespace {

struct HopelessCase {
    PortFailureKind kind;
    const char* reportLine;
    // The rows expected directly below the report line. The comparison in the test counts on
    // exactly two of them for each case.
    std::vector<std::string> advice;
};

TEST(MissingDeviceSignOn, EndsTheSignOnAtOnceWithTheReportAndWhatToDo) {
    const HopelessCase cases[] = {
        {PortFailureKind::NoDevice,
         " error    can't open COM1: /dev/ttyS0: No such file or directory",
         {" There is no device by that name: kvtool36 --list-ports lists the serial",
          " ports of this machine; --com1 PATH or --com2 PATH names the one to use."}},
        {PortFailureKind::NoAccess,
         " error    can't open COM1: /dev/ttyS0: Permission denied",
         {" You may not open it: join the dialout group (sudo adduser $USER dialout),",
          " then log in again. kvtool36 --list-ports lists the serial ports."}},
        {PortFailureKind::Busy,
         " error    can't open COM1: /dev/ttyS0: in use by another program",
         {" Another program holds the port: end it, or name another port with",
          " --com1 PATH or --com2 PATH (kvtool36 --list-ports lists them)."}},
        {PortFailureKind::NotASerialLine,
         " error    can't open COM1: /dev/ttyS0: not a serial line",
         {" That is no serial line: kvtool36 --list-ports lists the serial ports",
          " of this machine; --com1 PATH or --com2 PATH names the one to use."}},
    };
    for (const HopelessCase& c : cases) {
        SCOPED_TRACE(c.reportLine);
        BenchWorld world;
        // 1000 failures are far more than the 49 attempts a sign-on may make, so the port cannot
        // start to open midway. The early end must come from the kind of failure.
        world.port.failNextOpens(1000, c.kind);
        const double start = world.clock.now();
        EXPECT_TRUE(endsInRestart(world, [&] { signOn(world.session); }));
        EXPECT_LT(world.clock.now() - start, 0.05);  // not 49 attempts of 0.4 s
        // The counter stays at 0 because the open fails before a first attempt is counted. With no
        // port there is also no byte on the wire.
        EXPECT_EQ(world.state().signOnAttempts, 0);
        EXPECT_TRUE(world.hostBytes().empty());
        std::vector<std::string> expected = {c.reportLine};
        expected.insert(expected.end(), c.advice.begin(), c.advice.end());
        // The rows start at the report line and run on past the advice, so the list may be longer
        // than what is expected.
        const std::vector<std::string> report = rowsFrom(world, " error ");
        ASSERT_GE(report.size(), expected.size());
        // The 3 is the report line plus two rows of advice. A case with more or fewer advice rows
        // would fail here until this number follows expected.size().
        EXPECT_EQ(std::vector<std::string>(report.begin(), report.begin() + 3), expected);
        // Checks every row from the report down, not just the three compared above, so longer
        // advice must be broken by hand at 79 characters.
        for (const std::string& line : report) EXPECT_LE(line.size(), 79u) << line;
    }
}

}  // namespace
}  // namespace kvtool::testing
