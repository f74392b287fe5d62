#include "settings/setting_commands.h"

#include <cmath>
#include <cstddef>

#include "console/console.h"
#include "console/text_functions.h"
#include "core/rate_arithmetic.h"
#include "link/tokens.h"
#include "module/setting_frames.h"

namespace kvtool {

namespace {

constexpr std::string_view AVERAGING_PROMPT =
    "Press + increase, - decrease averaging, Enter to continue ";

// An integer entry on the status line, asked again until it lies in low..high.
int enterInRange(Console& console, std::string_view prompt, int low, int high) {
    for (;;) {
        console.clearStatusLine();
        const auto entry =
            static_cast<std::int16_t>(console.inputNumber(prompt, NumberKind::Integer, false));
        if (entry >= low && entry <= high) return entry;
    }
}

// The key a calibration leaves for the screens' dispatch: "O" after an
// offset calibration, "F" after a full-scale one.
std::string keyOf(CalibrationKind kind) {
    return kind == CalibrationKind::Offset ? "O" : "F";
}

}  // namespace

void showFilter(Session& session) {
    session.console.clearStatusLine();
    session.console.writeText("filTer ");
    session.console.writeText(filterLabelOf(session.state));
}

void enterChannel(Session& session) {
    const int channel = enterInRange(session.console, "Enter Channel", 0, HIGHEST_CHANNEL);
    session.console.clearStatusLine();
    session.module.setChannel(channel);
}

void enterExtCode(Session& session) {
    const int extCode = enterInRange(session.console, "Ext control code ", 0, HIGHEST_EXT_CODE);
    session.console.clearStatusLine();
    session.module.setExtCode(extCode);
}

int doubledGain(int gain) {
    // 128 doubles to 256, which wraps to 1.
    return (gain * 2) % 255;
}

int otherWordLength(int bits) {
    return bits == 24 ? 16 : 24;
}

void adjustAveraging(Session& session) {
    Console& console = session.console;
    std::string& key = session.screen.keyText;
    int exponent = session.state.averagingExponent;
    float factor = session.state.averagingFactor;
    for (;;) {
        console.moveTo(SCREEN_ROWS, 1);
        console.writeText(AVERAGING_PROMPT);
        console.writeFormatted("#####              ", factor);
        key = console.pollKey();
        if (key == "+") {
            exponent = (exponent + 1) % AVERAGING_EXPONENTS;
        } else if (key == "-") {
            --exponent;
            if (exponent < 0) exponent = AVERAGING_EXPONENTS - 1;
        }
        factor = std::ldexp(1.0f, exponent);
        if (key == KEY_ENTER) break;
        // Nothing changes on the prompt until a key comes.
        if (key.empty()) console.idle(WAIT_FOREVER);
    }
    session.module.setAveraging(1 << exponent);
    console.clearStatusLine();
}

void nextFilter(Session& session) {
    session.module.setFilter((session.state.filterIndex + 1) % FILTER_COUNT);
    showFilter(session);
}

void readDigitalInputs(Session& session) {
    const int inputs = session.module.readInputs();
    session.console.clearStatusLine();
    session.console.writeText("Digital input ");
    session.console.writeNumber(inputs);
}

void enterOutputCode(Session& session) {
    int code = 0;
    for (;;) {
        session.console.clearStatusLine();
        code = static_cast<std::int16_t>(
            session.console.inputNumber("Enter Output Code", NumberKind::Integer, false));
        session.console.clearStatusLine();
        if (code >= 0 && code <= HIGHEST_OUTPUT_CODE) break;
    }
    session.module.setOutput(code);
}

void compareChecksum(Session& session) {
    session.module.compareChecksum();
    session.console.clearStatusLine();
    session.console.writeText("Checksum ok ");
}

void calibrationKey(Session& session, CalibrationKind kind) {
    const CalibrationResult result = session.module.calibrate(kind);
    session.screen.keyText = keyOf(result.last);
}

void systemCalibrationKey(Session& session) {
    calibrationKey(session, CalibrationKind::System);
}

}  // namespace kvtool
