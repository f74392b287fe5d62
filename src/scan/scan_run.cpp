#include "scan/scan_run.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "console/console.h"
#include "link/report_failure.h"
#include "link/sign_on.h"
#include "link/tokens.h"
#include "link/transport.h"
#include "scan/scan_interval.h"
#include "scan/scan_table.h"
#include "settings/calibration.h"

namespace kvtool {

namespace {

// The buffer-full condition travels in keyText as a text no key can give.
constexpr std::string_view BUFFER_FULL_MARKER = "XX";
// Room that must stay free in the input buffer: one scan plus this.
constexpr std::int32_t BUFFER_RESERVE = 100;
constexpr float PARAMETER_SETTLE_SECONDS = 0.2f;
constexpr float END_SCAN_SECONDS = 0.4f;
constexpr float CANCEL_SECONDS = 0.2f;
constexpr float SECONDS_PER_DAY = 86400.0f;
constexpr double CLOCK_TICK = 0.01;
// While the scan is stopping nothing on the screen moves with the clock: the
// monitor rests until a byte or a key, or this long.
constexpr double STOPPING_IDLE_SECONDS = 1.0;
// How long a rest of the monitor holds off arriving bytes: about the screen's
// redraw interval, so the scans completed move on as often as they can be
// seen; 15 bytes at 9600 baud, well inside the buffer's reserve.
constexpr double BYTE_COUNT_HOLD_OFF_SECONDS = 0.015;

// The five parameter frames: the interval count low, middle and high, the six
// channel codes and a 0, two bytes a frame.
void sendScanParameters(Session& session) {
    const SessionState& state = session.state;
    const auto& count = state.intervalBytes;  // high, middle, low
    const auto& codes = state.channelCodes;
    sendFrame(session, count[2], count[1]);
    sendFrame(session, count[0], codes[0]);
    sendFrame(session, codes[1], codes[2]);
    sendFrame(session, codes[3], codes[4]);
    sendFrame(session, codes[5], 0);
}

// Everything up to the start frame; false when the input buffer cannot hold a
// scan and the refusal has been shown. Returns the start token in `token`.
bool prepareScan(Session& session, int& token) {
    SessionState& state = session.state;
    Console& console = session.console;
    console.clearScreen();
    state.signOnArgFlag = FALSE_FLAG;
    // The interval is checked while the module is still signed on: an
    // averaging reduction sends its frame at once, and a module already reset
    // would take that frame for wake-up bytes. The sign-on below loads the
    // averaging into the mode registers as well.
    state.intervalPromptFlag = FALSE_FLAG;
    scanIntervalDialog(session);
    console.clearScreen();
    masterReset(session);
    state.signOnToken = TOKEN_SIGN_ON;
    signOn(session);
    sendScanParameters(session);
    delaySeconds(session, PARAMETER_SETTLE_SECONDS);
    state.bytesPerScan =
        static_cast<std::int16_t>(state.bytesPerConversion * state.pointsPerScan + 2);
    if (state.scanType != 2 && state.sysCalPending != 0) systemCalibration(session);
    token = TOKEN_SCAN_NORMAL;
    if (state.scanType == 2) {
        state.bytesPerScan += 2.0f * state.bytesPerConversion;
        token = TOKEN_SCAN_SELF_CAL;
    }
    if (state.scanType == 0) {
        state.bytesPerScan = state.bytesPerConversion;
        sendFrame(session, TOKEN_SET_CHANNEL, state.singleChannelCode);
        filterDelayWait(session);
        token = TOKEN_SCAN_SINGLE;
    }
    if (state.bytesPerScan + static_cast<float>(BUFFER_RESERVE) >
        static_cast<float>(state.inputBufferSize)) {
        console.clearScreen();
        console.moveTo(12, 17);
        console.writeLine("Input buffer too small, press any key to continue");
        state.keyText = console.readKey();
        return false;
    }
    return true;
}

// The start frame carries the argument of the frame before it.
void startScan(Session& session, int token) {
    SessionState& state = session.state;
    Console& console = session.console;
    state.frameToken = static_cast<std::int16_t>(token);
    sendFrame(session);
    state.expectedCount = 1;
    waitForBytes(session);
    state.startTimer = console.secondsSinceMidnight();
    state.startTimeText = console.timeText();
    state.startDateText = console.dateText();
    state.midnightOffset = 0.0f;
    receiveByte(session);
    if (state.lastByte != token) reportFailure(session, "Scan start failure");
    state.scanRunning = TRUE_FLAG;
}

void drawProgressScreen(Session& session) {
    const SessionState& state = session.state;
    Console& console = session.console;
    console.clearScreen();
    console.moveTo(SCREEN_ROWS, 10);
    console.writeLine("Press any key to end scan or Esc to quit immediately.");
    console.moveTo(8, 10);
    console.writeLine("Scanning started at              " + state.startTimeText);
    console.moveTo(10, 10);
    console.writeFormatted("Scanning interval, seconds #########.####", state.scanInterval, true);
    console.moveTo(12, 10);
    console.writeFormatted("Bytes expected per scan       ######", state.bytesPerScan, true);
}

void showProgress(Session& session) {
    const SessionState& state = session.state;
    Console& console = session.console;
    console.moveTo(14, 10);
    console.writeFormatted("Elapsed time, seconds       ########", state.elapsedSeconds, true);
    console.moveTo(16, 10);
    const double expected =
        std::floor(static_cast<double>(state.elapsedSeconds) / state.scanInterval) + 1.0;
    console.writeFormatted("Scans expected             #########", expected, true);
    console.moveTo(18, 10);
    console.writeFormatted("Scans completed            #########.##", state.scansCompleted, true);
}

// How long the monitor may rest before the screen would show something new
// that no byte or key brings: the elapsed time rounding to its next second,
// or the next expected scan. Keys end the rest at once, bytes once it has
// held them off for a redraw's interval.
double restSeconds(const SessionState& state) {
    if (state.scanRunning == 0) return STOPPING_IDLE_SECONDS;
    const double elapsed = state.elapsedSeconds;
    const double nextSecond = std::floor(elapsed + 0.5) + 0.5 - elapsed;
    double rest = nextSecond;
    if (state.scanInterval > 0.0) {
        const double nextScan =
            (std::floor(elapsed / state.scanInterval) + 1.0) * state.scanInterval - elapsed;
        rest = std::min(rest, nextScan);
    }
    return std::max(rest, CLOCK_TICK);
}

bool isWholeNumber(float value) {
    return std::floor(value) == value;
}

// Whole scans and no byte for timeoutSeconds: the module has sent all it will.
bool bufferQuiet(Session& session) {
    const std::int32_t before = bytesWaiting(session);
    delaySeconds(session, session.state.timeoutSeconds);
    return bytesWaiting(session) == before;
}

// The cancel: the module stops at once; the scans received so far go to the
// table.
void cancelScan(Session& session) {
    SessionState& state = session.state;
    Console& console = session.console;
    sendByte(session, TOKEN_CANCEL);
    delaySeconds(session, CANCEL_SECONDS);
    if (state.keyText == BUFFER_FULL_MARKER) {
        console.moveTo(20, 10);
        console.writeText("Buffer full. Press space to continue");
        state.keyText = console.readKey();
    }
    retrieveScanData(session);
}

void monitorScan(Session& session) {
    SessionState& state = session.state;
    Console& console = session.console;
    // The monitor counts what comes, down to the end token's single byte.
    wakeForEveryByte(session);
    for (;;) {
        const std::string date = console.dateText();
        if (date != state.startDateText) {
            state.midnightOffset += SECONDS_PER_DAY;
            state.startDateText = date;
        }
        std::int32_t n = bytesWaiting(session);
        if (state.scanRunning != 0) {
            state.elapsedSeconds = static_cast<float>(
                static_cast<long double>(console.secondsSinceMidnight()) +
                (static_cast<long double>(state.midnightOffset) - state.startTimer));
        } else {
            // One byte of a stopping scan is the end token after its last record.
            n -= 1;
        }
        state.scansCompleted = static_cast<float>(static_cast<long double>(n) / state.bytesPerScan);
        showProgress(session);
        if (state.scanRunning == 0 && isWholeNumber(state.scansCompleted) && bufferQuiet(session)) {
            retrieveScanData(session);
            return;
        }
        state.keyText = console.pollKey();
        if (bytesWaiting(session) >
            static_cast<std::int32_t>(state.inputBufferSize) - BUFFER_RESERVE) {
            state.keyText = BUFFER_FULL_MARKER;
            cancelScan(session);
            return;
        }
        if (state.keyText.empty()) {
            // While records stream in, waking for each byte would be a pass
            // a millisecond at 9600 baud for a count the screen shows no
            // faster than it redraws: bytes end a rest only once a redraw's
            // interval has passed. Keys end it at once.
            console.idleHoldingOffBytes(restSeconds(state), BYTE_COUNT_HOLD_OFF_SECONDS);
            continue;
        }
        if (state.scanRunning != 0) {
            state.frameToken = TOKEN_END_SCAN;
            sendFrame(session);
            delaySeconds(session, END_SCAN_SECONDS);
            console.moveTo(SCREEN_ROWS, 10);
            console.writeText("Scanning will stop. Press ESC to truncate scan.       ");
            state.scanRunning = FALSE_FLAG;
        }
        if (state.keyText == KEY_ESC) {
            cancelScan(session);
            return;
        }
    }
}

}  // namespace

void runScan(Session& session) {
    if (session.state.pointsPerScan == 0) return;
    int token = 0;
    if (!prepareScan(session, token)) return;
    startScan(session, token);
    drawProgressScreen(session);
    monitorScan(session);
}

}  // namespace kvtool
