// A device that is not there, may not be opened or is held ends the sign-on
// at once, on its screen, with the report alone: what to do is for the
// front ends without the report.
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
        world.port.failNextOpens(1000, c.kind);
        const double start = world.clock.now();
        EXPECT_TRUE(endsInRestart(world, [&] { signOn(world.session); }));
        EXPECT_LT(world.clock.now() - start, 0.05);  // not 49 attempts of 0.4 s
        EXPECT_EQ(world.state().signOnAttempts, 0);
        EXPECT_TRUE(world.hostBytes().empty());
        EXPECT_TRUE(rowIs(world.console.screen(), 10, "                             Signing on"));
        const std::vector<std::string> report = rowsFrom(world, " error ");
        ASSERT_EQ(report.size(), 7u);
        EXPECT_EQ(report[0], c.reportLine);
        EXPECT_EQ(report[1].rfind(" at ", 0), 0u) << report[1];
        for (const std::string& line : c.advice) {
            EXPECT_FALSE(findText(world.console.screen(), line.substr(1))) << line;
        }
        for (const std::string& line : report) EXPECT_LE(line.size(), 79u) << line;
    }
}

}  // namespace
}  // namespace kvtool::testing
