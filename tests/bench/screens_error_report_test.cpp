// The error report as the operator sees it, whole: every row of the screen
// at the report's prompt, from the serial communication menu's keys that
// reach the module (4 and Enter) to each way a sign-on or its first
// exchanges can fail. The report's lines stand in their order with nothing
// between them, under the screen the failure left: the sign-on screen for a
// sign-on that gives up or a port that no attempt can open, the cleared
// screen after the module answered, the time-out's count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "link/tokens.h"
#include "screens_fixture.h"
#include "shell_fixture.h"
#include "testing/screen_assertions.h"
#include "testing/screen_script.h"

namespace kvtool::testing {
namespace {

using Rows = std::vector<std::string>;

const std::string ENTER(KEY_ENTER);
constexpr const char* PROMPT =
    " Press Q to restart.  (Your last-saved .CFG file will be read from the disk.)";
constexpr int ERROR_ROW_WIDTH = 80;

// The screen the failure leaves above the report.
enum class Above {
    SignOnScreen,  // cleared, "Signing on " at row 10, column 30
    Cleared,       // cleared after the module answered the reset
    TimeOut,       // the time-out's count on row 1
};

struct ReportCase {
    const char* name;
    std::function<void(EmulatorOptions&)> module = [](EmulatorOptions&) {};
    std::function<void(BenchWorld&)> port = [](BenchWorld&) {};
    Above above = Above::SignOnScreen;
    const char* timeOutRow = "";  // for Above::TimeOut
    const char* errorText = "";
    Rows dump = {};               // the " byte " lines of the input buffer
    const char* lastByte = "";    // the last-byte line, trailing blanks aside
    bool lastByteHasText = true;  // an error code with a text closes its line
    // Key 4 runs the serial check inside the sign-on: keys that end it, or
    // false where the sign-on runs it too often to be worth the while.
    bool fromKey4 = true;
    std::vector<std::string> serialCheckKeys = {};
    const char* lastByteAfterCheck = nullptr;  // the check's last echo, when it ran
    const char* config = DEFAULT_CONFIG_TEXT;
};

// The time of day as the report writes it: the clock in hundredths, to the
// nearest second.
std::string clockText(double seconds) {
    const long hundredths = static_cast<long>(std::floor(seconds * 100.0));
    const long whole = (hundredths + 50) / 100 % 86400;
    char text[16];
    std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld", whole / 3600, whole / 60 % 60,
                  whole % 60);
    return text;
}

// The whole screen: what the failure left, then the report from the line
// break that opens it.
Rows expectedScreen(const ReportCase& c, bool serialCheckRan, double reportTime) {
    Rows rows;
    switch (c.above) {
        case Above::SignOnScreen:
            rows.assign(9, "");
            rows.push_back(RowText().at(30, "Signing on").str());
            break;
        case Above::Cleared:
            break;
        case Above::TimeOut:
            rows.push_back(c.timeOutRow);
            break;
    }
    rows.push_back("");
    rows.push_back(std::string(" error   ") + c.errorText);
    rows.push_back(" at " + clockText(reportTime) + " on 03-14-2024");
    rows.push_back(" " + std::to_string(c.dump.size()) + "  byte(s) in input buffer");
    if (!c.dump.empty()) {
        rows.insert(rows.end(), c.dump.begin(), c.dump.end());
        rows.push_back("");
    }
    rows.push_back(" Last received byte may have been an error code.");
    rows.push_back(serialCheckRan && c.lastByteAfterCheck != nullptr ? c.lastByteAfterCheck
                                                                     : c.lastByte);
    if (c.lastByteHasText) rows.push_back("");
    rows.push_back(PROMPT);
    return rows;
}

EmulatorOptions quiet() {
    EmulatorOptions options;
    options.signal.noiseCounts = 0.0;
    return options;
}

void refuseOpens(BenchWorld& world, PortFailureKind kind, std::string detail = {},
                 std::string holder = {}) {
    world.port.failNextOpens(1000, kind, std::move(detail), std::move(holder));
}

const std::vector<ReportCase> CASES = {
    // A port that no attempt can open: at once, on the sign-on screen.
    {.name = "PortHeldByANamedProgram",
     .port = [](BenchWorld& w) { refuseOpens(w, PortFailureKind::Busy, {}, "kv36sim, PID 4242"); },
     .errorText = " can't open COM1: /dev/ttyS0: in use by kv36sim, PID 4242",
     .lastByte = " The last byte was  0   Communication check error"},
    {.name = "PortHeldByAnUnnamedProgram",
     .port = [](BenchWorld& w) { refuseOpens(w, PortFailureKind::Busy); },
     .errorText = " can't open COM1: /dev/ttyS0: in use by another program",
     .lastByte = " The last byte was  0   Communication check error"},
    // A path too long for the row leaves the port's name alone.
    {.name = "PortWithALongPathHeld",
     .port =
         [](BenchWorld& w) {
             w.session.devices.com1 =
                 "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
             refuseOpens(w, PortFailureKind::Busy, {}, "minicom, PID 4194304");
         },
     .errorText = " can't open COM1: in use by minicom, PID 4194304",
     .lastByte = " The last byte was  0   Communication check error"},
    {.name = "NoDeviceBehindTheName",
     .port =
         [](BenchWorld& w) {
             refuseOpens(w, PortFailureKind::NoDevice, "No such device or address");
         },
     .errorText = " can't open COM1: /dev/ttyS0: No such device or address",
     .lastByte = " The last byte was  0   Communication check error"},
    {.name = "NothingByThatName",
     .port = [](BenchWorld& w) { refuseOpens(w, PortFailureKind::NoDevice); },
     .errorText = " can't open COM1: /dev/ttyS0: No such file or directory",
     .lastByte = " The last byte was  0   Communication check error"},
    {.name = "NoPermission",
     .port = [](BenchWorld& w) { refuseOpens(w, PortFailureKind::NoAccess); },
     .errorText = " can't open COM1: /dev/ttyS0: Permission denied",
     .lastByte = " The last byte was  0   Communication check error"},
    {.name = "NoSerialLine",
     .port = [](BenchWorld& w) { refuseOpens(w, PortFailureKind::NotASerialLine); },
     .errorText = " can't open COM1: /dev/ttyS0: not a serial line",
     .lastByte = " The last byte was  0   Communication check error"},

    // A sign-on that runs out of attempts: on the sign-on screen when the
    // last attempt began there.
    {.name = "ModuleThatNeverAnswers",
     .module = [](EmulatorOptions& o) { o.faults.neverAnswerReset(); },
     .errorText = " can't wake",
     .lastByte = " The last byte was  0   Communication check error"},
    {.name = "ModeRegistersWrongEveryTime",
     .module =
         [](EmulatorOptions& o) {
             o.faults.replies.push_back({REPLY_TO_MODE_FRAMES, 0, ReplyFaultKind::WrongEcho, 4});
         },
     .errorText = " Mode registers wrong ",
     .lastByte = " The last byte was  161",  // the third mode byte, no code
     .lastByteHasText = false,
     .fromKey4 = false},
    // Every attempt ends after the screen was cleared for the sign-on byte.
    {.name = "BaudNotEchoedEveryTime",
     .module =
         [](EmulatorOptions& o) {
             o.faults.replies.push_back({REPLY_TO_BAUD_INDEX, 0, ReplyFaultKind::WrongEcho, 4});
         },
     .above = Above::Cleared,
     .errorText = " Baud not echoed ",
     .lastByte = " The last byte was  4   Drdy error"},

    // Time-outs: the count, then the report.
    {.name = "ModeEchoThatNeverComes",
     .module =
         [](EmulatorOptions& o) {
             o.faults.replies.push_back({REPLY_TO_MODE_FRAMES, 1, ReplyFaultKind::Silent});
         },
     .above = Above::TimeOut,
     .timeOutRow = "only  0  out of  3  chars received",
     .errorText = " Serial port time-out",
     .lastByte = " The last byte was  0   Communication check error",
     .serialCheckKeys = {" "},
     .lastByteAfterCheck = " The last byte was  1   ChkSum error"},
    // A reply that cannot fit the receive buffer is waited out as any
    // other that does not come whole: the offset calibration's four bytes
    // in a buffer of three.
    {.name = "ReplyLargerThanTheBuffer",
     .above = Above::TimeOut,
     .timeOutRow = "only  3  out of  4  chars received",
     .errorText = " Serial port time-out",
     .dump = {" byte  1 = 130 ( or, in hex) 82", " byte  2 = 0 ( or, in hex) 0",
              " byte  3 = 0 ( or, in hex) 0"},
     .lastByte = " The last byte was  0   Communication check error",
     .fromKey4 = false,  // key 4 signs on only
     .config = "0,135,161,7,2,0\r\n"
               "0,0,\"COM1:\",3,1,0,1,10.00064,128\r\n"
               "0,0,0,0,0,0\r\n"
               "0\r\n"
               "0,0,0,1,0,0\r\n"},
};

// The same screens whichever key reached the module.
struct KeyedCase {
    ReportCase report;
    std::string menuKey;
};

void PrintTo(const KeyedCase& c, std::ostream* out) {
    *out << c.report.name << (c.menuKey == "4" ? " from key 4" : " from Enter");
}

std::vector<KeyedCase> keyedCases() {
    std::vector<KeyedCase> cases;
    for (const ReportCase& c : CASES) {
        if (c.fromKey4) cases.push_back({c, "4"});
        cases.push_back({c, ENTER});
    }
    return cases;
}

class ErrorReportScreen : public ShellBench, public ::testing::WithParamInterface<KeyedCase> {
  protected:
    static EmulatorOptions options() {
        EmulatorOptions o = quiet();
        GetParam().report.module(o);
        return o;
    }
    ErrorReportScreen() : ShellBench(options()) {}

    // Runs the program from the menu key to the report's prompt; the screen
    // and the time then.
    std::pair<Screen, double> reportOf(const ReportCase& c, const std::string& menuKey) {
        writeConfig(c.config);
        c.port(world);
        keys().pressKey(menuKey);
        ScreenScript script(world);
        script.answerBeforeKeyReads();
        std::size_t reportStep = 0;
        if (menuKey == "4" && !c.serialCheckKeys.empty()) {
            script.when("BYTES SENT              ERRORS", 10, c.serialCheckKeys);
            reportStep = 1;
        }
        script.when("Press Q to restart.", 0, {"Q"});
        EXPECT_EQ(runUntilIdle(), std::nullopt);
        EXPECT_TRUE(script.finished()) << "no report; " << screenDump(screen());
        if (!script.finished()) return {screen(), 0.0};
        return {script.screenAt(reportStep), script.timeAt(reportStep)};
    }
};

TEST_P(ErrorReportScreen, ShowsTheReportsLinesAloneUnderTheScreenTheFailureLeft) {
    const ReportCase& c = GetParam().report;
    const bool fromKey4 = GetParam().menuKey == "4";
    const auto [report, time] = reportOf(c, GetParam().menuKey);
    EXPECT_TRUE(screenIs(report, expectedScreen(c, fromKey4, time)));
    EXPECT_LE(std::string(" error   ").size() + std::string(c.errorText).size(),
              static_cast<std::size_t>(ERROR_ROW_WIDTH));
    // Q restarted into the menu.
    EXPECT_TRUE(screenShows(screen(), "SERIAL COMMUNICATION  MENU"));
    EXPECT_FALSE(world.port.isOpen());
}

INSTANTIATE_TEST_SUITE_P(SignOn, ErrorReportScreen, ::testing::ValuesIn(keyedCases()),
                         [](const ::testing::TestParamInfo<KeyedCase>& info) {
                             return std::string(info.param.report.name) +
                                    (info.param.menuKey == "4" ? "FromKey4" : "FromEnter");
                         });

}  // namespace
}  // namespace kvtool::testing
