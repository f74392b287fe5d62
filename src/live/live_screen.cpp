#include "live/live_screen.h"

#include "console/log_failure_notice.h"
#include "console/text_functions.h"
#include "console/volts_field.h"
#include "datalog/data_log.h"
#include "link/tokens.h"
#include "live/noise_statistics.h"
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
    session.module.signOn();
    session.console.clearScreen();
    session.screen.displayRow = FIRST_DATA_ROW;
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

void printDataRow(Session& session, const Reading& reading) {
    Console& console = session.console;
    ScreenState& screen = session.screen;
    console.writeFormatted(" ##,###,###", reading.count);
    printVoltsField(console, reading.volts);
    if (screen.maxVolts < reading.volts) screen.maxVolts = reading.volts;
    if (screen.minVolts > reading.volts) screen.minVolts = reading.volts;
    // The spread is shown as computed, not rounded to a single first.
    console.writeFormatted("   ###.######",
                           static_cast<double>(static_cast<long double>(screen.maxVolts) -
                                               static_cast<long double>(screen.minVolts)));
    updateStatistics(screen, reading.count);
    computeNoiseBits(screen);
    console.writeFormatted("       ## ",
                           static_cast<double>(reading.settings.wordBits - screen.noiseBits));
    console.writeText("       Chan=");
    console.writeNumber(reading.channel);
    console.writeText("    Ext=");
    console.writeNumber(reading.extCode);
    console.writeLine("       ");
    if (console.cursorRow() == ROW_AFTER_DATA) console.moveTo(FIRST_DATA_ROW, 1);
    screen.displayRow = static_cast<std::int16_t>(console.cursorRow());
}

// The next key to act on: the one that cancelled a conversion, or one read
// without waiting. In standby nothing else can happen, so the loop idles
// until a key comes instead of spinning.
void takeKey(Session& session, bool idleUntilKey) {
    std::string& key = session.screen.keyText;
    if (!key.empty()) return;
    key = upperCase(session.console.pollKey());
    if (key.empty() && idleUntilKey) {
        session.console.idle(WAIT_FOREVER);
        key = upperCase(session.console.pollKey());
    }
}

}  // namespace

void liveReadingScreen(Session& session) {
    const SessionState& state = session.state;
    std::string& key = session.screen.keyText;
    Console& console = session.console;
    enterLiveScreen(session);
    for (;;) {
        if (session.module.calibrationDue()) systemCalibrationKey(session);
        if (!key.empty()) {
            drawFrame(session);
            key.clear();
        }
        console.moveTo(session.screen.displayRow, 1);
        const bool inStandby = state.standby == 1;
        if (inStandby) {
            console.writeText(STANDBY_TEXT);
            console.nextPrintZone();
        } else if (const std::optional<Reading> reading = session.module.readCancellable()) {
            printDataRow(session, *reading);
            recordLogRow(session, [&] { return liveReadingRow(session); });
        }
        showLogFailure(session);
        takeKey(session, inStandby);
        dispatchSettingKey(session);
        if (key == "M") commandMenu(session);
        if (key == "N") {
            // Back from the scanning screens with Esc in keyText: a fresh
            // screen, and the frame is redrawn at the top of the loop.
            scanConfigurationScreen(session);
            console.clearScreen();
            continue;
        }
        if (key == KEY_ESC) {
            // After Esc in the command menu the module is already reset; this
            // reset then finds it asleep and only reopens the port.
            session.module.masterReset();
            return;
        }
        if (state.asleep != 0) return;
    }
}

}  // namespace kvtool
