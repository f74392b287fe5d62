#include "scan/scan_run.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console/console.h"
#include "module/scan_run.h"
#include "scan/scan_interval.h"
#include "scan/scan_table.h"

namespace kvtool {

namespace {

// The buffer-full condition travels in keyText as a text no key can give.
constexpr std::string_view BUFFER_FULL_MARKER = "XX";
constexpr double CLOCK_TICK = 0.01;
// While the scan is stopping nothing on the screen moves with the clock: the
// monitor rests until a byte or a key, or this long.
constexpr double STOPPING_IDLE_SECONDS = 1.0;
// How long a rest of the monitor holds off arriving bytes: about the screen's
// redraw interval, so the scans completed move on as often as they can be
// seen; 15 bytes at 9600 baud, well inside the buffer's reserve.
constexpr double BYTE_COUNT_HOLD_OFF_SECONDS = 0.015;

// The start as the operator enters it: the screen cleared for the reset's
// texts, the interval checked (and asked for) on the screen, and the refusal
// of a buffer too small shown once the scan is loaded. Nothing: refused.
std::optional<ScanRun> startEnteredScan(Session& session) {
    Console& console = session.console;
    console.clearScreen();
    try {
        // The stored interval is checked, and asked for only when outside
        // the limits.
        return std::optional<ScanRun>(session.module.startEnteredScan({[&session] {
            session.screen.intervalPromptFlag = FALSE_FLAG;
            scanIntervalDialog(session);
        }}));
    } catch (const ScanRefused& refused) {
        if (refused.check.refusal != ScanRefusal::InputBufferTooSmall) throw;
        console.clearScreen();
        console.moveTo(12, 17);
        console.writeLine("Input buffer too small, press any key to continue");
        session.screen.keyText = console.readKey();
        return std::nullopt;
    }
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

// The cancel: the module stops at once; the scans the last pass counted go
// to the table.
void cancelScanToTable(Session& session, ScanRun& run) {
    Console& console = session.console;
    const bool bufferFull = session.screen.keyText == BUFFER_FULL_MARKER;
    run.cancelAsCounted(bufferFull);
    if (bufferFull) {
        console.moveTo(20, 10);
        console.writeText("Buffer full. Press space to continue");
        session.screen.keyText = console.readKey();
    }
    retrieveScanData(session);
}

void monitorScan(Session& session, ScanRun& run) {
    const SessionState& state = session.state;
    Console& console = session.console;
    for (;;) {
        run.count();
        showProgress(session);
        if (run.allSent()) {
            retrieveScanData(session);
            return;
        }
        session.screen.keyText = console.pollKey();
        if (run.bufferNearlyFull()) {
            session.screen.keyText = BUFFER_FULL_MARKER;
            cancelScanToTable(session, run);
            return;
        }
        if (session.screen.keyText.empty()) {
            // While records stream in, waking for each byte would be a pass
            // a millisecond at 9600 baud for a count the screen shows no
            // faster than it redraws: bytes end a rest only once a redraw's
            // interval has passed. Keys end it at once.
            console.idleHoldingOffBytes(restSeconds(state), BYTE_COUNT_HOLD_OFF_SECONDS);
            continue;
        }
        if (run.running()) {
            run.stopNow();
            console.moveTo(SCREEN_ROWS, 10);
            console.writeText("Scanning will stop. Press ESC to truncate scan.       ");
        }
        if (session.screen.keyText == KEY_ESC) {
            cancelScanToTable(session, run);
            return;
        }
    }
}

}  // namespace

void runScan(Session& session) {
    if (session.state.pointsPerScan == 0) return;
    std::optional<ScanRun> run = startEnteredScan(session);
    if (!run) return;
    drawProgressScreen(session);
    monitorScan(session, *run);
}

}  // namespace kvtool
