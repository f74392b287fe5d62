#include "scan/scan_configuration.h"

#include <cmath>
#include <cstdint>
#include <string>

#include "console/console.h"
#include "console/text_functions.h"
#include "module/scan_codes.h"
#include "scan/scan_interval.h"
#include "scan/scan_run.h"
#include "settings/setting_commands.h"

namespace kvtool {

namespace {

constexpr int SCAN_CHANNELS = 6;
constexpr int FIRST_CHANNEL_ROW = 7;
constexpr int INTERVAL_KEY = 6;
constexpr int SCAN_TYPE_KEY = 7;
constexpr int NO_DIGIT_KEY = 10;
constexpr int REFUSAL_TONE_HZ = 15000;

// The label of the scan type; a type without one (from an edited file) has none.
std::string scanTypeLabel(const Session& session) {
    const int type = session.state.scanType;
    if (type < 0 || type >= static_cast<int>(session.screen.scanTypeLabels.size())) return {};
    return session.screen.scanTypeLabels[static_cast<std::size_t>(type)];
}

void drawChannelRows(Session& session) {
    Console& console = session.console;
    const SessionState& state = session.state;
    console.moveTo(5, 29);
    console.writeLine("FROM           TO        THIS CHANNEL");
    for (int i = 0; i < SCAN_CHANNELS; ++i) {
        const ScanCode code = splitScanCode(state.channelCodes[static_cast<std::size_t>(i)]);
        console.moveTo(FIRST_CHANNEL_ROW + 2 * i, 17);
        console.writeFormatted("#)", static_cast<float>(i));
        console.nextPrintZone();
        console.writeNumber(code.high);
        console.nextPrintZone();
        console.writeNumber(code.low);
        console.nextPrintZone();
        console.writeNumber(state.pointsPerChannel[static_cast<std::size_t>(i)], true);
    }
}

void drawSingleChannelRow(Session& session) {
    Console& console = session.console;
    const ScanCode code = splitScanCode(session.state.singleChannelCode);
    console.moveTo(FIRST_CHANNEL_ROW, 18);
    console.writeNumber(code.high);
    console.writeText(blankText(15));
    console.writeNumber(code.low);
    console.writeLine(blankText(17) + "1");
    console.moveTo(10, 15);
    console.writeLine("   PRESS 0 - 5 FOR CHANNEL");
}

void drawScreen(Session& session) {
    Console& console = session.console;
    SessionState& state = session.state;
    console.clearScreen();
    deriveChannelPoints(state);
    console.moveTo(1, 27);
    console.writeLine("SCANNING  CONFIGURATION");
    console.moveTo(3, 14);
    console.writeLine("CHANNEL      EXTERNAL CONTROL CODE      NUMBER OF");
    console.moveTo(4, 54);
    console.writeLine("DATA POINTS");
    if (state.scanType != 0) {
        drawChannelRows(session);
    } else {
        drawSingleChannelRow(session);
    }
    console.moveTo(19, 17);
    console.writeFormatted("6) Scan Interval  ######.#### seconds", state.scanInterval);
    // A self-calibration scan calibrates at gain 1 only.
    if (state.gain != 1 && state.scanType == 2) state.scanType = 0;
    console.moveTo(21, 17);
    console.writeLine("7) Scan type: " + scanTypeLabel(session));
    console.moveTo(23, 11);
    console.writeLine("  Enter) Perform the scan");
    console.writeAt(SCREEN_ROWS, 15, "Esc) To continue");
    if (state.scanType != 0) {
        console.writeText("       data points per scan");
        console.writeNumber(state.pointsPerScan);
    }
}

// The number of a one-character key: its digit, or 10 for a key that is not
// a digit (Enter and Esc included).
int keyNumber(const std::string& keyText) {
    const auto k = static_cast<int>(std::nearbyint(textValue(keyText)));
    if (k == 0 && keyText != "0") return NO_DIGIT_KEY;
    return k;
}

// Back to the live screen: signed on afresh after a scan that ended badly,
// otherwise with an empty input buffer and the live channel selected again.
void leaveScreen(Session& session) {
    if (session.module.backFromScanning()) return;
    session.console.writeAt(SCREEN_ROWS, 10, "           Clearing serial buffer" + blankText(20));
    session.module.resumeAfterScan();
}

void editSingleChannel(Session& session, int k) {
    Console& console = session.console;
    SessionState& state = session.state;
    console.clearScreen();
    console.writeAt(12, 10, "Channel number:    ");
    console.writeNumber(static_cast<std::int16_t>(k), true);
    console.moveTo(14, 10);
    const auto entry = static_cast<int>(
        console.inputNumber("Enter external control code, 0 - 15 ", NumberKind::Integer, false));
    state.singleChannelCode = joinScanCode(k, codeInRange(entry));
}

void editMultiChannel(Session& session, int k) {
    Console& console = session.console;
    SessionState& state = session.state;
    int start = 0;
    for (;;) {
        console.clearScreen();
        console.moveTo(23, 4);
        console.writeLine("Enter an end code smaller than the start code to skip this channel");
        console.writeAt(12, 1, "Channel number:    ");
        console.writeNumber(static_cast<std::int16_t>(k), true);
        console.writeLine();
        start = static_cast<int>(
            console.inputNumber("Enter starting control code", NumberKind::Integer, true));
        if (start >= 0 && start <= 15) break;
    }
    int end = 0;
    for (;;) {
        console.writeLine();
        end = static_cast<int>(
            console.inputNumber("Enter ending control code", NumberKind::Integer, true));
        if (end >= 0 && end <= 15) break;
    }
    if (end < start) {
        start = SKIPPED_START;
        end = SKIPPED_END;
    }
    state.channelCodes[static_cast<std::size_t>(k)] = joinScanCode(start, end);
}

}  // namespace

void editScanChannel(Session& session, int k) {
    if (session.state.scanType == 0) {
        editSingleChannel(session, k);
    } else {
        editMultiChannel(session, k);
    }
}

void cycleScanType(SessionState& state) {
    state.scanType = static_cast<std::int16_t>((state.scanType + 1) % 3);
    if (state.gain != 1 && state.scanType == 2) state.scanType = 0;
}

void scanConfigurationScreen(Session& session) {
    SessionState& state = session.state;
    session.module.beginScanning();
    showFilter(session);
    for (;;) {
        drawScreen(session);
        session.screen.keyText = session.console.readKey();
        const int k = keyNumber(session.screen.keyText);
        if (k >= 0 && k <= 5) editScanChannel(session, k);
        if (k == INTERVAL_KEY) scanIntervalDialog(session);
        if (k == SCAN_TYPE_KEY) cycleScanType(state);
        if (session.screen.keyText == KEY_ENTER) {
            runScan(session);
        } else if (session.screen.keyText == KEY_ESC) {
            leaveScreen(session);
            return;
        } else if (k > SCAN_TYPE_KEY) {
            session.console.tone(REFUSAL_TONE_HZ, 1);
        }
    }
}

}  // namespace kvtool
