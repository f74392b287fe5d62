#include "dac/dac_dialog.h"

#include <cstddef>

#include "console/console.h"

namespace kvtool {

namespace {

constexpr int REFUSAL_TONE_HZ = 40;
constexpr int REFUSAL_TONE_DURATION = 2;
constexpr int DIALOG_COLUMN = 25;

}  // namespace

void dacDialog(Session& session) {
    Console& console = session.console;
    const SessionState& state = session.state;
    int number = 0;
    for (;;) {
        console.clearStatusLine();
        console.moveToColumn(DIALOG_COLUMN);
        console.writeText("Enter Dac number ");
        number = static_cast<int>(console.inputNumber("", NumberKind::Integer, false));
        // The table has six rows; a dacCount beyond them never reaches past it.
        const int highest = state.dacCount < 5 ? state.dacCount : 5;
        if (number >= 1 && number <= highest) break;
        console.tone(REFUSAL_TONE_HZ, REFUSAL_TONE_DURATION);
    }
    console.writeText("       Enter Volts ");
    const auto volts = static_cast<float>(console.inputNumber("", NumberKind::Single, false));
    session.module.setDacHeld(number, volts);
    console.clearStatusLine();
}

}  // namespace kvtool
