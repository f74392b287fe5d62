#include "settings/command_menu.h"

#include "console/console.h"
#include "console/log_failure_notice.h"
#include "console/text_functions.h"
#include "dac/dac_dialog.h"
#include "datalog/data_log.h"
#include "settings/sample_rate_entry.h"
#include "settings/setting_commands.h"

namespace kvtool {

namespace {

constexpr int LEFT_COLUMN = 5;
constexpr int RIGHT_COLUMN = 45;

void drawLeftColumn(Console& console, const SessionState& state) {
    console.moveTo(4, LEFT_COLUMN);
    console.writeText("C) A/D input Channel     ");
    console.writeNumber(state.channel, true);
    console.moveTo(6, LEFT_COLUMN);
    console.writeText("E) External control code ");
    console.writeNumber(state.extCode, true);
    console.moveTo(8, LEFT_COLUMN);
    console.writeText("G) Gain setting          ");
    console.writeNumber(state.gain, true);
    console.moveTo(10, LEFT_COLUMN);
    console.writeText("W) Word length           ");
    console.writeNumber(state.wordBits);
    console.writeLine(" bits");
    console.moveTo(12, LEFT_COLUMN);
    console.writeText("R) sample Rate        ");
    console.writeFormatted("####.#", state.sampleRate);
    console.writeLine("  Hz");
    console.moveTo(14, LEFT_COLUMN);
    // The text is written in two pieces, giving "uniPolar mode" or "biPolar mode". The capital
    // inside the word marks the key, as in "filTer" and "oUtput".
    console.writeText(state.polarityCode == POLARITY_UNIPOLAR ? "P) uni" : "P) bi");
    console.writeText("Polar mode");
    console.moveTo(16, LEFT_COLUMN);
    console.writeText("A) Averaging factor    ");
    console.writeFormatted("#####", state.averagingFactor, true);
    console.moveTo(18, LEFT_COLUMN);
    console.writeText("T) filTer                ");
    console.writeLine(filterLabelOf(state));
    console.moveTo(20, LEFT_COLUMN);
    console.writeText("V) DAC settings ");
}

// Bits 7 down to 0, each under its number in "76543210".
std::string bitText(int value) {
    std::string bits;
    // The highest bit goes first, so 5 gives "00000101". Bits above 7 are left out.
    for (int bit = 7; bit >= 0; --bit) bits += ((value >> bit) & 1) != 0 ? '1' : '0';
    return bits;
}

void drawRightColumn(Console& console, const SessionState& state, const std::string& key) {
    console.moveTo(4, RIGHT_COLUMN);
    console.writeText("Z) ");
    console.writeText(state.asleep != 0 ? "Asleep (Z)" : "Awake (Z)");
    console.moveTo(6, RIGHT_COLUMN);
    console.writeText("D) Digital inputs   ");
    if (key == "D") {
        console.writeNumber(state.digitalInputs);
        console.moveTo(5, 64);
        console.writeLine("Decimal  76543210");
        console.moveTo(6, 73);
        console.writeText(bitText(state.digitalInputs));
    }
    console.moveTo(8, RIGHT_COLUMN);
    console.writeText("U) digital oUtput   ");
    if (state.outputCode != OUTPUT_CODE_NEVER_SENT) console.writeNumber(state.outputCode, true);
    console.moveTo(10, RIGHT_COLUMN);
    console.writeText("K) checKsum         ");
    if (key == "K") console.writeNumber(state.lastChecksum, true);
    console.moveTo(12, RIGHT_COLUMN);
    console.writeText("B) ");
    console.writeLine(state.standby == 1 ? "in standBy mode" : "out of standBy mode");
    console.moveTo(14, RIGHT_COLUMN);
    console.writeLine("O) Offset calibration ");
    console.moveTo(16, RIGHT_COLUMN);
    console.writeText("F) Full scale calibration ");
    console.moveTo(18, RIGHT_COLUMN);
    console.writeLine("S) System calibration");
}

}  // namespace

void drawCommandMenu(Session& session) {
    Console& console = session.console;
    const SessionState& state = session.state;
    console.clearScreen();
    console.moveTo(2, 30);
    console.writeText("COMMAND  MENU");
    console.writeText(blankText(20));
    console.writeText("version=");
    console.writeNumber(state.firmwareVersion, true);
    drawLeftColumn(console, state);
    drawRightColumn(console, state, session.screen.keyText);
    console.moveTo(22, 1);
    console.writeLine("Enter) Start");
    console.moveTo(20, 43);
    console.writeLine("Esc) To exit");
}

void commandMenu(Session& session) {
    const SessionState& state = session.state;
    std::string& key = session.screen.keyText;
    for (;;) {
        drawCommandMenu(session);
        showLogFailure(session);
        key = upperCase(session.console.readKey());
        if (state.asleep != 0) {
            session.module.signOnAgain();
            // Z on a sleeping module only wakes it.
            if (key == "Z") key.clear();
        }
        if (key == KEY_ESC) {
            session.module.masterReset();
            return;
        }
        if (key == KEY_ENTER) {
            session.console.clearScreen();
            return;
        }
        dispatchSettingKey(session);
    }
}

void dispatchSettingKey(Session& session) {
    const SessionState& state = session.state;
    Module& module = session.module;
    // Each row is tested against keyText as it stands when its turn comes: a
    // handler that leaves another key there (the averaging prompt leaves
    // Enter, the system calibration "O" or "F") matches nothing further down.
    // The settings of the mode registers reach the module with a warm start.
    const std::string& key = session.screen.keyText;
    if (key == "A") adjustAveraging(session);
    if (key == "B") module.setStandby(state.standby != 1);
    if (key == "C") enterChannel(session);
    if (key == "D") readDigitalInputs(session);
    if (key == "E") enterExtCode(session);
    if (key == "F") calibrationKey(session, CalibrationKind::FullScale);
    if (key == "G") module.setGain(doubledGain(state.gain));
    if (key == "K") compareChecksum(session);
    if (key == "V") dacDialog(session);
    if (key == "O") calibrationKey(session, CalibrationKind::Offset);
    if (key == "P") module.setBipolar(state.polarityCode != POLARITY_BIPOLAR);
    if (key == "R") module.setSampleRate(enterSampleRate(session));
    if (key == "S") systemCalibrationKey(session);
    if (key == "T") nextFilter(session);
    if (key == "U") enterOutputCode(session);
    if (key == "W") module.setWordLength(otherWordLength(state.wordBits));
    if (key == "Z" && state.asleep == 0) module.sleep();
    if (key == " ") {
        session.screen.maxVolts = -5.0f;
        session.screen.minVolts = 5.0f;
    }
}

}  // namespace kvtool
