// Faults from the module, through the whole program in virtual time: every
// exchange that reads a reply, and the scan's start, records, end token and
// checksum, with the reply left out, wrong, replaced by an error code, late
// (just inside and just past its time-out or delay), followed by an extra
// byte or cut short. A reply that arrives in time is taken and the program
// goes on; otherwise the error report names the failure (and the error code's
// text where the reply was one), Q restarts into the serial communication menu
// with the settings of KVTOOL36.CFG, and the file is left as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "link/tokens.h"
#include "shell_fixture.h"
#include "testing/screen_assertions.h"
#include "testing/screen_script.h"
#include "testing/screen_text.h"

namespace kvtool::testing {
namespace {

// Differs from the defaults where the restart must show that it read the
// file: channel 3, external code 2, a 1024-byte buffer, a normal scan of
// code 0 on scan channel 0 alone every 2 s (five bytes a record, so that the
// report's dump of a failed record fits on the screen).
const std::string CONFIG_TEXT =
    "0,135,161,3,2,0\r\n"
    "2,0,\"COM1:\",1024,1,0,1,10.00064,128\r\n"
    "0,16,16,16,16,16\r\n"
    "0\r\n"
    "0,30,131,1.99968,1,0\r\n";

const std::string ESC(KEY_ESC);
const std::string ENTER(KEY_ENTER);
constexpr const char* LIVE_ROW = "Chan= 3     Ext= 2";

struct Step {
    std::string text;
    int row = 0;
    std::vector<std::string> keys;
};

// Where the program is when the faulty reply is due: the key pressed in the
// menu, the steps that lead to the exchange, and the steps that bring it back
// to the menu when the reply is taken.
enum class Route {
    LiveEntry,    // Enter: sign-on, DAC frames, version, calibration, readings
    LiveLeaving,  // Esc during a conversion: the cancel and the master reset
    DigitalIn,    // D on the live screen
    Checksum,     // K on the live screen
    Sleep,        // Z on the live screen
    WarmStart,    // P on the live screen
    SerialCheck,  // 4 in the menu
    ScanStart,    // a scan's start
    ScanRecords,  // its records, read once a key has stopped it
    ScanEnd,      // its end token and checksum, after the table
    SelfCalScan,  // a self-calibration scan's records, once a key has stopped it
};

struct RouteSteps {
    std::string menuKey;
    std::vector<Step> reach;
    std::vector<Step> finish;
    // Keys reach the program only while it idles, in the middle of a wait
    // (otherwise they are there before it reads the keyboard).
    bool keysWhileWaiting = false;
};

const std::vector<Step> BACK_FROM_LIVE = {{LIVE_ROW, 0, {ESC}}};

// From the live screen into a scan of one record, its table, and back.
std::vector<Step> scanSteps(std::size_t from, std::size_t to) {
    const std::vector<Step> steps = {{LIVE_ROW, 0, {"N"}},
                                     {"SCANNING  CONFIGURATION", 1, {ENTER}},
                                     {"Scans completed                    1.00", 18, {"x"}},
                                     {"SCAN      1  of ", 25, {" "}},
                                     {"SCANNING  CONFIGURATION", 1, {ESC}},
                                     {LIVE_ROW, 0, {ESC}}};
    return {steps.begin() + static_cast<long>(from), steps.begin() + static_cast<long>(to)};
}

RouteSteps routeSteps(Route route) {
    switch (route) {
        case Route::LiveEntry:
            return {ENTER, {}, BACK_FROM_LIVE};
        case Route::LiveLeaving:
            return {ENTER, BACK_FROM_LIVE, {}, true};
        case Route::DigitalIn:
            return {ENTER, {{LIVE_ROW, 0, {"D"}}}, {{"Digital input ", 25, {ESC}}}};
        case Route::Checksum:
            return {ENTER, {{LIVE_ROW, 0, {"K"}}}, {{"Checksum ok ", 25, {ESC}}}};
        case Route::Sleep:
            return {ENTER, {{LIVE_ROW, 0, {"Z"}}}, {}};
        case Route::WarmStart:
            // Unipolar after P: the header's polarity field reads "  +  ".
            return {
                ENTER, {{LIVE_ROW, 0, {"P"}}}, {{"EXT   +      1x", 1, {}}, {LIVE_ROW, 0, {ESC}}}};
        case Route::SerialCheck:
            return {"4", {}, {{"BYTES SENT              ERRORS", 10, {" "}}}};
        case Route::ScanStart:
            return {ENTER, scanSteps(0, 2), scanSteps(2, 6)};
        case Route::ScanRecords:
            return {ENTER, scanSteps(0, 3), scanSteps(3, 6)};
        case Route::ScanEnd:
            return {ENTER, scanSteps(0, 4), scanSteps(4, 6)};
        case Route::SelfCalScan: {
            // The table shows the record's calibration readings on row 23.
            std::vector<Step> finish = {{"Offset cal ", 23, {}}};
            for (const Step& step : scanSteps(3, 6)) finish.push_back(step);
            return {ENTER,
                    {{LIVE_ROW, 0, {"N"}},
                     {"7) Scan type: Normal", 0, {"7"}},
                     {"7) Scan type: Self-Calibration", 0, {ENTER}},
                     {"Scans completed                    1.00", 18, {"x"}}},
                    finish};
        }
    }
    return {};
}

struct FaultCase {
    const char* name;
    Route route;
    ReplyFault fault;
    // The report's message; nullptr when the reply is taken.
    const char* report = nullptr;
    // The text of the error code the report names as the last byte.
    const char* codeText = nullptr;
    // Steps in place of the route's finish (a notice the scan ends in).
    std::optional<std::vector<Step>> finish = std::nullopt;
    // The sign-on's attempts (0: not counted): reset bytes sent before the
    // first sign-on byte, and sign-on bytes (136 at 300 baud) in the run.
    int wakeUpResets = 0;
    int signOnBytes = 0;
};

void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.name;
}

ReplyFault silent(int replyTo, int occurrence = 1) {
    return {replyTo, occurrence, ReplyFaultKind::Silent};
}
ReplyFault wrong(int replyTo, int occurrence, std::uint8_t value) {
    return {replyTo, occurrence, ReplyFaultKind::WrongEcho, value};
}
ReplyFault code(int replyTo, int occurrence, std::uint8_t errorCode) {
    return {replyTo, occurrence, ReplyFaultKind::ErrorCode, errorCode};
}
ReplyFault late(int replyTo, int occurrence, double seconds) {
    return {replyTo, occurrence, ReplyFaultKind::Late, 0, seconds};
}
ReplyFault extra(int replyTo, int occurrence, std::uint8_t value) {
    return {replyTo, occurrence, ReplyFaultKind::ExtraByte, value};
}
ReplyFault cut(int replyTo, int occurrence, int byteIndex) {
    return {replyTo, occurrence, ReplyFaultKind::LostByte, 0, 0.0, byteIndex};
}

constexpr const char* TIME_OUT = " Serial port time-out";
constexpr const char* MENU_TITLE = "                     SERIAL COMMUNICATION  MENU";

// A row that reads `text` and nothing after it (trailing blanks aside).
bool hasRow(const Screen& screen, std::string text) {
    text.erase(text.find_last_not_of(' ') + 1);
    for (int row = 1; row <= SCREEN_ROWS; ++row) {
        if (trimmedRow(screen, row) == text) return true;
    }
    return false;
}

class ModuleFaultBench : public ShellBench, public ::testing::WithParamInterface<FaultCase> {
  protected:
    static EmulatorOptions withTheFault() {
        EmulatorOptions options;
        options.signal.noiseCounts = 0.0;
        options.faults.replies.push_back(GetParam().fault);
        return options;
    }
    ModuleFaultBench() : ShellBench(withTheFault()) {}
};

TEST_P(ModuleFaultBench, TakesATimelyReplyAndReportsAnyOtherThenRestartsFromTheFile) {
    const FaultCase& c = GetParam();
    writeConfig(CONFIG_TEXT);
    const RouteSteps route = routeSteps(c.route);
    keys().pressKey(route.menuKey);
    ScreenScript script(world);
    if (!route.keysWhileWaiting) script.answerBeforeKeyReads();
    for (const Step& step : route.reach) script.when(step.text, step.row, step.keys);
    const std::size_t reportStep = route.reach.size();
    if (c.report != nullptr) {
        script.when("Press Q to restart.", 0, {"Q"});
    } else {
        for (const Step& step : c.finish ? *c.finish : route.finish) {
            script.when(step.text, step.row, step.keys);
        }
    }

    try {
        EXPECT_EQ(runUntilIdle(), std::nullopt) << "the program ends only from the menu";
    } catch (const VirtualTimeLimit&) {
        // A module left scanning by the restart keeps the clock busy while
        // the menu waits for its key; anywhere else the program hangs.
        ASSERT_TRUE(script.finished() && world.emulator.scanning())
            << "hangs; pending step: " << script.pendingStep() << "\n"
            << screenDump(screen());
    }
    ASSERT_TRUE(script.finished()) << "pending step: " << script.pendingStep() << "\n"
                                   << screenDump(screen());
    EXPECT_TRUE(rowIs(screen(), 6, MENU_TITLE)) << screenDump(screen());

    if (c.report != nullptr) {
        const Screen& report = script.screenAt(reportStep);
        EXPECT_TRUE(hasRow(report, std::string(" error   ") + c.report)) << screenDump(report);
        if (c.codeText != nullptr) {
            const std::string line = " The last byte was  " +
                                     std::to_string(static_cast<int>(c.fault.value)) + "   " +
                                     c.codeText;
            EXPECT_TRUE(hasRow(report, line)) << screenDump(report);
        }
        // The restart read the file again: its settings, not the session's.
        EXPECT_TRUE(
            rowIs(screen(), 14, "                   3) Input buffer           1024  bytes"));
        const SessionState& state = world.state();
        EXPECT_EQ(state.channel, 3);
        EXPECT_EQ(state.extCode, 2);
        EXPECT_EQ(state.polarityCode, 0);
        EXPECT_EQ(state.scanType, 1);
        EXPECT_EQ(state.ErrorText, "");
        EXPECT_EQ(state.signOnTrapArmed, 0);
        EXPECT_FALSE(world.port.isOpen());
    }
    EXPECT_EQ(configText(), CONFIG_TEXT) << "the file on disk is never written";

    if (c.wakeUpResets != 0 || c.signOnBytes != 0) {
        const std::vector<std::uint8_t> sent = world.hostBytes();
        const std::vector<int> speeds = world.hostSpeeds();
        int resets = 0;
        int signOns = 0;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            if (speeds[i] != 300) continue;
            if (sent[i] == TOKEN_SIGN_ON) ++signOns;
            if (sent[i] == TOKEN_RESET && signOns == 0) ++resets;
        }
        EXPECT_EQ(resets, c.wakeUpResets) << "reset bytes before the first sign-on byte";
        EXPECT_EQ(signOns, c.signOnBytes) << "sign-on bytes";
    }
}

// The time-outs of the waits: 2.1 s (averaging 1 at 10 Hz, 9600 baud), 1 s for
// the baud echo and the echo test, 2.1 + 0.036 + 2 s for a calibration; the
// flushes come 0.2 s (wake-up), 0.5 s (reset, sleep) and 0.1 s (cancel at
// 9600 baud) after the byte.
const FaultCase CASES[] = {
    // The wake-up's reset answer: never reported, the next attempt follows.
    {"WakeUpResetSilent", Route::LiveEntry, silent(TOKEN_RESET), nullptr, nullptr, std::nullopt, 2,
     1},
    {"WakeUpResetWrong", Route::LiveEntry, wrong(TOKEN_RESET, 1, 77), nullptr, nullptr,
     std::nullopt, 2, 1},
    {"WakeUpResetErrorCode", Route::LiveEntry, code(TOKEN_RESET, 1, 5), nullptr, nullptr,
     std::nullopt, 2, 1},
    {"WakeUpResetInsideItsDelay", Route::LiveEntry, late(TOKEN_RESET, 1, 0.1), nullptr, nullptr,
     std::nullopt, 1, 1},
    {"WakeUpResetPastItsDelay", Route::LiveEntry, late(TOKEN_RESET, 1, 0.3), nullptr, nullptr,
     std::nullopt, 2, 1},
    {"WakeUpResetExtraByte", Route::LiveEntry, extra(TOKEN_RESET, 1, 77), nullptr, nullptr,
     std::nullopt, 2, 1},
    {"WakeUpResetEveryOneSilent", Route::LiveEntry, silent(TOKEN_RESET, 0), " can't wake", nullptr,
     std::nullopt, 49, 0},

    // The baud echo: a wrong one is another attempt, a missing one the end.
    {"BaudEchoSilent", Route::LiveEntry, silent(REPLY_TO_BAUD_INDEX), TIME_OUT, nullptr,
     std::nullopt, 1, 1},
    {"BaudEchoWrong", Route::LiveEntry, wrong(REPLY_TO_BAUD_INDEX, 1, 4), nullptr, nullptr,
     std::nullopt, 1, 2},
    {"BaudEchoErrorCode", Route::LiveEntry, code(REPLY_TO_BAUD_INDEX, 1, 6), nullptr, nullptr,
     std::nullopt, 1, 2},
    {"BaudEchoEveryOneWrong", Route::LiveEntry, wrong(REPLY_TO_BAUD_INDEX, 0, 4),
     " Baud not echoed ", nullptr, std::nullopt, 1, 49},
    {"BaudEchoInsideItsTimeOut", Route::LiveEntry, late(REPLY_TO_BAUD_INDEX, 1, 0.85)},
    {"BaudEchoPastItsTimeOut", Route::LiveEntry, late(REPLY_TO_BAUD_INDEX, 1, 1.0), TIME_OUT},
    {"BaudEchoExtraByte", Route::LiveEntry, extra(REPLY_TO_BAUD_INDEX, 1, 77)},

    // The three mode bytes of the sign-on.
    {"ModeEchoSilent", Route::LiveEntry, silent(REPLY_TO_MODE_FRAMES), TIME_OUT, nullptr,
     std::nullopt, 1, 1},
    {"ModeEchoWrong", Route::LiveEntry, wrong(REPLY_TO_MODE_FRAMES, 1, 4), nullptr, nullptr,
     std::nullopt, 1, 2},
    {"ModeEchoErrorCode", Route::LiveEntry, code(REPLY_TO_MODE_FRAMES, 1, 2), TIME_OUT,
     "CmdPending error"},
    {"ModeEchoEveryOneWrong", Route::LiveEntry, wrong(REPLY_TO_MODE_FRAMES, 0, 4),
     " Mode registers wrong ", nullptr, std::nullopt, 1, 49},
    {"ModeEchoInsideItsTimeOut", Route::LiveEntry, late(REPLY_TO_MODE_FRAMES, 1, 2.0)},
    {"ModeEchoPastItsTimeOut", Route::LiveEntry, late(REPLY_TO_MODE_FRAMES, 1, 2.15), TIME_OUT},
    // The stray byte is read as the version's echo.
    {"ModeEchoExtraByte", Route::LiveEntry, extra(REPLY_TO_MODE_FRAMES, 1, 77),
     "version command failure"},
    {"ModeEchoCut", Route::LiveEntry, cut(REPLY_TO_MODE_FRAMES, 1, 1), TIME_OUT},

    // The version.
    {"VersionSilent", Route::LiveEntry, silent(TOKEN_VERSION), TIME_OUT},
    {"VersionWrong", Route::LiveEntry, wrong(TOKEN_VERSION, 1, 77), "version command failure"},
    {"VersionErrorCode", Route::LiveEntry, code(TOKEN_VERSION, 1, 9), TIME_OUT,
     "Data request error"},
    {"VersionInsideItsTimeOut", Route::LiveEntry, late(TOKEN_VERSION, 1, 2.0)},
    {"VersionPastItsTimeOut", Route::LiveEntry, late(TOKEN_VERSION, 1, 2.2), TIME_OUT},
    {"VersionExtraByte", Route::LiveEntry, extra(TOKEN_VERSION, 1, 77), " Get conv token failure"},
    {"VersionCut", Route::LiveEntry, cut(TOKEN_VERSION, 1, 1), TIME_OUT},

    // The offset calibration of the system calibration: nothing compared.
    {"OffsetCalSilent", Route::LiveEntry, silent(TOKEN_OFFSET_CAL), TIME_OUT},
    {"OffsetCalWrong", Route::LiveEntry, wrong(TOKEN_OFFSET_CAL, 1, 77)},
    {"OffsetCalErrorCode", Route::LiveEntry, code(TOKEN_OFFSET_CAL, 1, 4), TIME_OUT, "Drdy error"},
    {"OffsetCalInsideItsTimeOut", Route::LiveEntry, late(TOKEN_OFFSET_CAL, 1, 3.6)},
    {"OffsetCalPastItsTimeOut", Route::LiveEntry, late(TOKEN_OFFSET_CAL, 1, 3.9), TIME_OUT},
    {"OffsetCalExtraByte", Route::LiveEntry, extra(TOKEN_OFFSET_CAL, 1, 77),
     " Get conv token failure"},
    {"OffsetCalCut", Route::LiveEntry, cut(TOKEN_OFFSET_CAL, 1, 2), TIME_OUT},

    // The full-scale calibration that follows it.
    {"FullScaleCalSilent", Route::LiveEntry, silent(TOKEN_FULL_SCALE_CAL), TIME_OUT},
    {"FullScaleCalErrorCode", Route::LiveEntry, code(TOKEN_FULL_SCALE_CAL, 1, 4), TIME_OUT,
     "Drdy error"},
    {"FullScaleCalCut", Route::LiveEntry, cut(TOKEN_FULL_SCALE_CAL, 1, 1), TIME_OUT},

    // The first conversion, waited for with the spinner and cancel.
    {"ConversionSilent", Route::LiveEntry, silent(TOKEN_GET_CONV), TIME_OUT},
    {"ConversionWrong", Route::LiveEntry, wrong(TOKEN_GET_CONV, 1, 77), " Get conv token failure"},
    {"ConversionErrorCode", Route::LiveEntry, code(TOKEN_GET_CONV, 1, 4), TIME_OUT, "Drdy error"},
    {"ConversionInsideItsTimeOut", Route::LiveEntry, late(TOKEN_GET_CONV, 1, 1.85)},
    {"ConversionPastItsTimeOut", Route::LiveEntry, late(TOKEN_GET_CONV, 1, 2.05), TIME_OUT},
    // The stray byte is read as the next conversion's echo.
    {"ConversionExtraByte", Route::LiveEntry, extra(TOKEN_GET_CONV, 1, 77),
     " Get conv token failure"},
    {"ConversionCut", Route::LiveEntry, cut(TOKEN_GET_CONV, 1, 2), TIME_OUT},

    // The cancel that Esc sends into the pending conversion.
    {"CancelSilent", Route::LiveLeaving, silent(TOKEN_CANCEL), "no response to cancel"},
    {"CancelWrong", Route::LiveLeaving, wrong(TOKEN_CANCEL, 1, 77), "no response to cancel"},
    {"CancelErrorCode", Route::LiveLeaving, code(TOKEN_CANCEL, 1, 2), "no response to cancel",
     "CmdPending error"},
    {"CancelInsideItsDelay", Route::LiveLeaving, late(TOKEN_CANCEL, 1, 0.05)},
    {"CancelPastItsDelay", Route::LiveLeaving, late(TOKEN_CANCEL, 1, 0.15),
     "no response to cancel"},
    {"CancelExtraByte", Route::LiveLeaving, extra(TOKEN_CANCEL, 1, 77), "no response to cancel"},

    // The master reset after it (the second reset answer of the run).
    {"MasterResetSilent", Route::LiveLeaving, silent(TOKEN_RESET, 2),
     " KV36 did not respond correctly to Master Reset"},
    {"MasterResetWrong", Route::LiveLeaving, wrong(TOKEN_RESET, 2, 77),
     " KV36 did not respond correctly to Master Reset"},
    {"MasterResetErrorCode", Route::LiveLeaving, code(TOKEN_RESET, 2, 0),
     " KV36 did not respond correctly to Master Reset", "Communication check error"},
    {"MasterResetInsideItsDelay", Route::LiveLeaving, late(TOKEN_RESET, 2, 0.4)},
    {"MasterResetPastItsDelay", Route::LiveLeaving, late(TOKEN_RESET, 2, 0.6),
     " KV36 did not respond correctly to Master Reset"},
    {"MasterResetExtraByte", Route::LiveLeaving, extra(TOKEN_RESET, 2, 77),
     " KV36 did not respond correctly to Master Reset"},

    // The digital inputs.
    {"DigitalInSilent", Route::DigitalIn, silent(TOKEN_DIGITAL_IN), TIME_OUT},
    {"DigitalInWrong", Route::DigitalIn, wrong(TOKEN_DIGITAL_IN, 1, 77),
     " Digital In token wrong "},
    {"DigitalInErrorCode", Route::DigitalIn, code(TOKEN_DIGITAL_IN, 1, 2), TIME_OUT,
     "CmdPending error"},
    {"DigitalInInsideItsTimeOut", Route::DigitalIn, late(TOKEN_DIGITAL_IN, 1, 2.0)},
    {"DigitalInPastItsTimeOut", Route::DigitalIn, late(TOKEN_DIGITAL_IN, 1, 2.2), TIME_OUT},
    {"DigitalInExtraByte", Route::DigitalIn, extra(TOKEN_DIGITAL_IN, 1, 77),
     " Get conv token failure"},
    {"DigitalInCut", Route::DigitalIn, cut(TOKEN_DIGITAL_IN, 1, 1), TIME_OUT},

    // The checksum command.
    {"ChecksumSilent", Route::Checksum, silent(TOKEN_CHECKSUM), TIME_OUT},
    {"ChecksumWrong", Route::Checksum, wrong(TOKEN_CHECKSUM, 1, 77), " Checksum token wrong "},
    {"ChecksumErrorCode", Route::Checksum, code(TOKEN_CHECKSUM, 1, 1), TIME_OUT, "ChkSum error"},
    {"ChecksumInsideItsTimeOut", Route::Checksum, late(TOKEN_CHECKSUM, 1, 2.0)},
    {"ChecksumPastItsTimeOut", Route::Checksum, late(TOKEN_CHECKSUM, 1, 2.2), TIME_OUT},
    {"ChecksumExtraByte", Route::Checksum, extra(TOKEN_CHECKSUM, 1, 77), " Get conv token failure"},
    {"ChecksumCut", Route::Checksum, cut(TOKEN_CHECKSUM, 1, 1), TIME_OUT},

    // Sleep: delay and flush, so every fault but a timely reply is the same.
    {"SleepSilent", Route::Sleep, silent(TOKEN_SLEEP), "sleep token not received"},
    {"SleepWrong", Route::Sleep, wrong(TOKEN_SLEEP, 1, 77), "sleep token not received"},
    {"SleepErrorCode", Route::Sleep, code(TOKEN_SLEEP, 1, 2), "sleep token not received",
     "CmdPending error"},
    {"SleepInsideItsDelay", Route::Sleep, late(TOKEN_SLEEP, 1, 0.4)},
    {"SleepPastItsDelay", Route::Sleep, late(TOKEN_SLEEP, 1, 0.6), "sleep token not received"},
    {"SleepExtraByte", Route::Sleep, extra(TOKEN_SLEEP, 1, 77), "sleep token not received"},

    // The warm start's token, and its mode bytes (the second mode echo).
    {"WarmStartSilent", Route::WarmStart, silent(TOKEN_WARM_START), TIME_OUT},
    {"WarmStartWrong", Route::WarmStart, wrong(TOKEN_WARM_START, 1, 77), " wrong warm start token"},
    {"WarmStartErrorCode", Route::WarmStart, code(TOKEN_WARM_START, 1, 2),
     " wrong warm start token"},
    {"WarmStartInsideItsTimeOut", Route::WarmStart, late(TOKEN_WARM_START, 1, 2.0)},
    {"WarmStartPastItsTimeOut", Route::WarmStart, late(TOKEN_WARM_START, 1, 2.2), TIME_OUT},
    // The stray byte spoils the mode echo: a new sign-on puts it right.
    {"WarmStartExtraByte", Route::WarmStart, extra(TOKEN_WARM_START, 1, 77)},
    {"WarmStartModeEchoWrong", Route::WarmStart, wrong(REPLY_TO_MODE_FRAMES, 2, 4)},
    {"WarmStartModeEchoSilent", Route::WarmStart, silent(REPLY_TO_MODE_FRAMES, 2), TIME_OUT},
    {"WarmStartModeEchoCut", Route::WarmStart, cut(REPLY_TO_MODE_FRAMES, 2, 1), TIME_OUT},

    // The echo test: a wrong echo is counted, a missing one ends the check.
    {"TestEchoSilent", Route::SerialCheck, silent(REPLY_TO_TEST_BYTE, 3), TIME_OUT},
    {"TestEchoWrong", Route::SerialCheck, wrong(REPLY_TO_TEST_BYTE, 3, 77)},
    {"TestEchoErrorCode", Route::SerialCheck, code(REPLY_TO_TEST_BYTE, 3, 0)},
    {"TestEchoInsideItsTimeOut", Route::SerialCheck, late(REPLY_TO_TEST_BYTE, 3, 0.9)},
    {"TestEchoPastItsTimeOut", Route::SerialCheck, late(REPLY_TO_TEST_BYTE, 3, 1.1), TIME_OUT},
    {"TestEchoExtraByte", Route::SerialCheck, extra(REPLY_TO_TEST_BYTE, 3, 77)},

    // The scan's start echo.
    // Without its echo the record that follows is taken for it.
    {"ScanStartSilent", Route::ScanStart, silent(TOKEN_SCAN_NORMAL), "Scan start failure"},
    {"ScanStartWrong", Route::ScanStart, wrong(TOKEN_SCAN_NORMAL, 1, 77), "Scan start failure"},
    {"ScanStartErrorCode", Route::ScanStart, code(TOKEN_SCAN_NORMAL, 1, 10), "Scan start failure",
     "Scan error"},
    // The records queue behind the late echo: the table is left with Esc. The
    // monitor counts in rests of a redraw's interval, so it may skip a fraction.
    {"ScanStartInsideItsTimeOut", Route::ScanStart, late(TOKEN_SCAN_NORMAL, 1, 2.0), nullptr,
     nullptr,
     std::vector<Step>{{"Scans completed                    2.00", 18, {"x"}},
                       {"SCAN      1  of ", 25, {ESC}},
                       {"SCANNING  CONFIGURATION", 1, {ESC}},
                       {LIVE_ROW, 0, {ESC}}}},
    {"ScanStartPastItsTimeOut", Route::ScanStart, late(TOKEN_SCAN_NORMAL, 1, 2.2), TIME_OUT},

    // The scan's records: a record that does not open with 240 or close with 15.
    {"RecordStartWrong", Route::ScanRecords, wrong(REPLY_TO_RECORD_START, 1, 77),
     "Scan framing failure"},
    {"RecordEndWrong", Route::ScanRecords, wrong(REPLY_TO_RECORD_END, 1, 77),
     "Scan framing failure"},
    {"RecordEndErrorCode", Route::ScanRecords, code(REPLY_TO_RECORD_END, 1, 10),
     "Scan framing failure"},

    // A record cut short or followed by a stray byte never makes the count a
    // whole number of scans: the monitor waits for the operator's Esc, and
    // the table ends in the notice, not in a failure.
    {"RecordEndSilent", Route::ScanStart, silent(REPLY_TO_RECORD_END), nullptr, nullptr,
     std::vector<Step>{{"Scans completed                    0.80", 18, {"x"}},
                       {"Scanning will stop. Press ESC to truncate scan.", 25, {ESC}},
                       {"Last scan was incomplete, press any key to continue", 10, {"x"}},
                       {"SCANNING  CONFIGURATION", 1, {ESC}},
                       {LIVE_ROW, 0, {ESC}}}},
    {"RecordEndExtraByte", Route::ScanStart, extra(REPLY_TO_RECORD_END, 1, 77), nullptr, nullptr,
     std::vector<Step>{{"Scans completed                    1.20", 18, {"x"}},
                       {"Scanning will stop. Press ESC to truncate scan.", 25, {ESC}},
                       {"SCAN      1  of 1 ", 25, {" "}},
                       {"Last scan was incomplete, press any key to continue", 10, {"x"}},
                       {"SCANNING  CONFIGURATION", 1, {ESC}},
                       {LIVE_ROW, 0, {ESC}}}},
    // Without the end token the count stays a byte short of a whole scan.
    {"EndTokenSilent", Route::ScanRecords, silent(TOKEN_END_SCAN), nullptr, nullptr,
     std::vector<Step>{{"Scanning will stop. Press ESC to truncate scan.", 25, {ESC}},
                       {"Last scan was incomplete, press any key to continue", 10, {"x"}},
                       {"SCANNING  CONFIGURATION", 1, {ESC}},
                       {LIVE_ROW, 0, {ESC}}}},

    // A self-calibration scan's records carry two calibration readings first.
    {"SelfCalScanTaken", Route::SelfCalScan, late(TOKEN_SCAN_SELF_CAL, 1, 0.5)},
    {"SelfCalRecordStartWrong", Route::SelfCalScan, wrong(REPLY_TO_RECORD_START, 1, 77),
     "Scan framing failure"},
    {"SelfCalRecordEndWrong", Route::SelfCalScan, wrong(REPLY_TO_RECORD_END, 1, 77),
     "Scan framing failure"},

    // The end token: a wrong one is a notice, not a failure.
    {"EndTokenWrong", Route::ScanEnd, wrong(TOKEN_END_SCAN, 1, 77), nullptr, nullptr,
     std::vector<Step>{{"No end scan token, press any key to continue", 1, {"x"}},
                       {"SCANNING  CONFIGURATION", 1, {ESC}},
                       {LIVE_ROW, 0, {ESC}}}},

    // The checksum that ends a clean scan.
    {"ScanChecksumSilent", Route::ScanEnd, silent(TOKEN_CHECKSUM), TIME_OUT},
    {"ScanChecksumWrong", Route::ScanEnd, wrong(TOKEN_CHECKSUM, 1, 77), " Checksum token wrong "},
    {"ScanChecksumErrorCode", Route::ScanEnd, code(TOKEN_CHECKSUM, 1, 1), TIME_OUT, "ChkSum error"},
    {"ScanChecksumInsideItsTimeOut", Route::ScanEnd, late(TOKEN_CHECKSUM, 1, 2.0)},
    {"ScanChecksumPastItsTimeOut", Route::ScanEnd, late(TOKEN_CHECKSUM, 1, 2.2), TIME_OUT},
    {"ScanChecksumCut", Route::ScanEnd, cut(TOKEN_CHECKSUM, 1, 1), TIME_OUT},
};

INSTANTIATE_TEST_SUITE_P(Replies, ModuleFaultBench, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             return std::string(info.param.name);
                         });

// A failed scan start leaves the module scanning at 9600 baud while the
// restart calls at 300: the wake-up's reset byte, a break at 9600, stops the
// scan, and the next sign-on goes through.
class RestartAfterAFailedScanStart : public ShellBench {
  protected:
    static EmulatorOptions startEchoWrong() {
        EmulatorOptions options;
        options.faults.replies.push_back(wrong(TOKEN_SCAN_NORMAL, 1, 77));
        return options;
    }
    RestartAfterAFailedScanStart() : ShellBench(startEchoWrong()) {}
};

TEST_F(RestartAfterAFailedScanStart, WakesTheModuleLeftScanningAndReadsAgain) {
    writeConfig(CONFIG_TEXT);
    keys().pressKey(ENTER);
    bool scanningAtTheReport = false;
    ScreenScript script(world);
    script.answerBeforeKeyReads();
    script.when(LIVE_ROW, 0, {"N"});
    script.when("SCANNING  CONFIGURATION", 1, {ENTER});
    script.whenDo(
        shows("Press Q to restart."), [&] { scanningAtTheReport = world.emulator.scanning(); },
        "the report");
    script.when("Press Q to restart.", 0, {"Q"});
    script.when(MENU_TITLE, 6, {ENTER});
    script.when(LIVE_ROW, 0, {ESC});
    EXPECT_EQ(runUntilIdle(), std::nullopt);
    ASSERT_TRUE(script.finished()) << "pending step: " << script.pendingStep() << "\n"
                                   << screenDump(screen());
    EXPECT_TRUE(hasRow(script.screenAt(2), " error   Scan start failure"));
    EXPECT_TRUE(scanningAtTheReport);
    EXPECT_FALSE(world.emulator.scanning());
    EXPECT_TRUE(world.emulator.asleep()) << "left through the master reset";
    EXPECT_EQ(world.state().signOnAttempts, 1);
    EXPECT_EQ(configText(), CONFIG_TEXT);
}

// The device vanishing under the program (the line closed): the report names
// the failure, and once the device is back the restart works as a fresh start.
struct VanishCase {
    const char* name;
    std::vector<Step> reach;  // the last step's screen is where the line goes
    const char* report;
};

void PrintTo(const VanishCase& c, std::ostream* out) {
    *out << c.name;
}

class PortVanishBench : public ShellBench, public ::testing::WithParamInterface<VanishCase> {};

TEST_P(PortVanishBench, ReportsTheFailureByNameAndTheRestartWorksOnceTheDeviceIsBack) {
    const VanishCase& c = GetParam();
    writeConfig(CONFIG_TEXT);
    keys().pressKey(ENTER);
    ScreenScript script(world);
    for (std::size_t i = 0; i + 1 < c.reach.size(); ++i) {
        script.when(c.reach[i].text, c.reach[i].row, c.reach[i].keys);
    }
    script.whenDo(
        shows(c.reach.back().text, c.reach.back().row), [&] { world.port.vanish(); },
        "the line goes");
    const std::size_t reportStep = c.reach.size();
    script.when("Press Q to restart.", 0, {"Q"});
    script.whenDo(
        shows(MENU_TITLE, 6), [&] { world.port.reappear(); }, "the device is back");
    script.when(MENU_TITLE, 6, {ENTER});
    script.when(LIVE_ROW, 0, {ESC});
    try {
        EXPECT_EQ(runUntilIdle(), std::nullopt);
    } catch (const VirtualTimeLimit&) {
        ADD_FAILURE() << "hangs";
    }
    ASSERT_TRUE(script.finished()) << "pending step: " << script.pendingStep() << "\n"
                                   << screenDump(screen());
    const Screen& report = script.screenAt(reportStep);
    EXPECT_TRUE(hasRow(report, std::string(" error   ") + c.report)) << screenDump(report);
    EXPECT_TRUE(rowIs(screen(), 6, MENU_TITLE));
    EXPECT_TRUE(world.emulator.asleep()) << "left through the master reset";
    EXPECT_EQ(configText(), CONFIG_TEXT);
}

const std::vector<VanishCase> VANISH_CASES = {
    {"DuringAReading",
     {{LIVE_ROW, 0, {}}},
     " Serial port failure: /dev/ttyS0: device disconnected"},
    {"DuringTheSignOn",
     {{"Signing on", 10, {}}},
     " can't open COM1: /dev/ttyS0: No such file or directory"},
    {"DuringAScan",
     {{LIVE_ROW, 0, {"N"}}, {"SCANNING  CONFIGURATION", 1, {ENTER}}, {"Scans completed", 18, {}}},
     " Serial port failure: /dev/ttyS0: device disconnected"},
};

INSTANTIATE_TEST_SUITE_P(Line, PortVanishBench, ::testing::ValuesIn(VANISH_CASES),
                         [](const ::testing::TestParamInfo<VanishCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kvtool::testing
