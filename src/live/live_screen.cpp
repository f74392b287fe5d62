#include "live/live_screen.h"

#include "console/log_failure_notice.h"
#include "console/text_functions.h"
#include "console/volts_field.h"
#include "datalog/data_log.h"
#include "link/report_failure.h"
#include "link/tokens.h"
#include "link/transport.h"
#include "live/noise_statistics.h"
#include "module/calibration.h"
#include "module/conversion.h"
#include "module/counts_to_volts.h"
#include "module/dac_table.h"
#include "module/live_reading_row.h"
#include "scan/scan_configuration.h"  // climbs: N on the live screen opens the scanning screens
#include "settings/command_menu.h"
#include "settings/setting_commands.h"

namespace kvtool {

namespace {

constexpr int FIRST_DATA_ROW = 3;
constexpr int ROW_AFTER_DATA = 24;

constexpr std::string_view HEADER =
    "    COUNT       VOLTS       MAX-MIN    RESOLUTION    CHANNEL     EXT ";
constexpr std::string_view FOOTER = "SPACE=MAX-MIN, M=command Menu, N=scaN, Esc=serial menu";
constexpr std::string_view STANDBY_TEXT = "   In standBy    ";

void enterLiveScreen(Session& session) {
    startLiveWork(session);
    session.console.clearScreen();
    session.state.displayRow = FIRST_DATA_ROW;
}

// Rows 1, 2, 24 and the footer of row 25; the status messages from column 57
// on stay.
void drawFrame(Session& session) {
    Console& console = session.console;
    const SessionState& state = session.state;
    console.moveTo(1, 1);
    console.writeText(HEADER);
    console.writeText(state.polarityCode == POLARITY_UNIPOLAR ? "  +  " : "  +/-");
    console.writeFormatted("  ###x", static_cast<float>(state.gain));
    console.moveTo(SCREEN_ROWS, 1);
    console.writeText(FOOTER);
    console.moveTo(2, 1);
    console.writeText(blankText(SCREEN_COLUMNS));
    console.moveTo(ROW_AFTER_DATA, 1);
    console.writeText(blankText(SCREEN_COLUMNS));
}

void printDataRow(Session& session) {
    Console& console = session.console;
    SessionState& state = session.state;
    console.writeFormatted(" ##,###,###", state.rawCount);
    state.volts = countsToVolts(state, state.rawCount);
    printVoltsField(console, state.volts);
    if (state.maxVolts < state.volts) state.maxVolts = state.volts;
    if (state.minVolts > state.volts) state.minVolts = state.volts;
    // The spread is shown as computed, not rounded to a single first.
    console.writeFormatted("   ###.######",
                           static_cast<double>(static_cast<long double>(state.maxVolts) -
                                               static_cast<long double>(state.minVolts)));
    updateStatistics(state, state.rawCount);
    computeNoiseBits(state);
    console.writeFormatted("       ## ", static_cast<double>(state.wordBits - state.noiseBits));
    console.writeText("       Chan=");
    console.writeNumber(state.channel);
    console.writeText("    Ext=");
    console.writeNumber(state.extCode);
    console.writeLine("       ");
    if (console.cursorRow() == ROW_AFTER_DATA) console.moveTo(FIRST_DATA_ROW, 1);
    state.displayRow = static_cast<std::int16_t>(console.cursorRow());
}

// The next key to act on: the one that cancelled a conversion, or one read
// without waiting. In standby nothing else can happen, so the loop idles
// until a key comes instead of spinning.
void takeKey(Session& session, bool idleUntilKey) {
    SessionState& state = session.state;
    if (!state.keyText.empty()) return;
    state.keyText = upperCase(session.console.pollKey());
    if (state.keyText.empty() && idleUntilKey) {
        session.console.idle(WAIT_FOREVER);
        state.keyText = upperCase(session.console.pollKey());
    }
}

}  // namespace

void liveReadingScreen(Session& session) {
    SessionState& state = session.state;
    Console& console = session.console;
    enterLiveScreen(session);
    for (;;) {
        if (state.sysCalPending != 0) systemCalibration(session);
        if (!state.keyText.empty()) {
            drawFrame(session);
            state.keyText.clear();
        }
        console.moveTo(state.displayRow, 1);
        const bool inStandby = state.standby == 1;
        if (inStandby) {
            console.writeText(STANDBY_TEXT);
            console.nextPrintZone();
        } else {
            requestConversion(session);
            if (state.cancelled == 0) {
                printDataRow(session);
                recordLogRow(session, [&] { return liveReadingRow(session); });
            }
        }
        showLogFailure(session);
        takeKey(session, inStandby);
        dispatchSettingKey(session);
        if (state.keyText == "M") commandMenu(session);
        if (state.keyText == "N") {
            // Back from the scanning screens with Esc in keyText: a fresh
            // screen, and the frame is redrawn at the top of the loop.
            scanConfigurationScreen(session);
            console.clearScreen();
            continue;
        }
        if (state.keyText == KEY_ESC) {
            // After Esc in the command menu the module is already reset; this
            // reset then finds it asleep and only reopens the port.
            masterReset(session);
            return;
        }
        if (state.asleep != 0) return;
    }
}

}  // namespace kvtool
