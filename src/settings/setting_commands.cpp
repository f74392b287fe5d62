/*
 * Carries out the setting keys. The toggles and the gain change only SessionState, while the other
 * handlers also talk to the module through the frame functions and use the status line. Entries
 * are repeated until they are in range, and only then is a frame sent.
 */
#include "settings/setting_commands.h"

#include <cmath>
#include <cstddef>

#include "console/console.h"
#include "console/text_functions.h"
#include "core/rate_arithmetic.h"
#include "link/report_failure.h"
#include "link/tokens.h"
#include "link/transport.h"
#include "module/setting_frames.h"

namespace kvtool {

namespace {

constexpr std::string_view AVERAGING_PROMPT =
    "Press + increase, - decrease averaging, Enter to continue ";

// An integer entry on the status line, asked again until it lies in low..high.
void enterInRange(Console& console, std::string_view prompt, int low, int high,
                  std::int16_t& field) {
    for (;;) {
        console.clearStatusLine();
        // The answer is stored before it is tested, so a refused number stays in field until the
        // next one overwrites it.
        field = static_cast<std::int16_t>(console.inputNumber(prompt, NumberKind::Integer, false));
        if (field >= low && field <= high) return;
    }
}

}  // namespace

void sendFilter(Session& session) {
    sendFilterFrame(session);
    session.console.clearStatusLine();
    session.console.writeText("filTer ");
    session.console.writeText(filterLabelOf(session.state));
}

void sendAveraging(Session& session) {
    sendAveragingFrame(session);
    session.console.clearStatusLine();
}

void enterChannel(Session& session) {
    enterInRange(session.console, "Enter Channel", 0, HIGHEST_CHANNEL, session.state.channel);
    session.console.clearStatusLine();
    // The select frame is the same one that enterExtCode sends, since channel and external code go
    // to the module together.
    sendChannelSelect(session);
}

void enterExtCode(Session& session) {
    enterInRange(session.console, "Ext control code ", 0, HIGHEST_EXT_CODE, session.state.extCode);
    session.console.clearStatusLine();
    sendChannelSelect(session);
}

void doubleGain(SessionState& state) {
    // 128 doubles to 256, which wraps to 1.
    state.gain = static_cast<std::int16_t>((state.gain * 2) % 255);
}

void toggleWordLength(SessionState& state) {
    state.wordLengthFlag =
        state.wordLengthFlag == WORD_LENGTH_24_FLAG ? WORD_LENGTH_16_FLAG : WORD_LENGTH_24_FLAG;
    // Must follow the change of the flag, because bytesPerConversion and wordBits are derived from
    // it.
    applyWordLength(state);
}

void togglePolarity(SessionState& state) {
    state.polarityCode =
        state.polarityCode == POLARITY_BIPOLAR ? POLARITY_UNIPOLAR : POLARITY_BIPOLAR;
    // The calibration does not hold for the other polarity.
    state.sysCalPending = TRUE_FLAG;
}

void toggleStandby(SessionState& state) {
    state.standby = state.standby == 0 ? 1 : 0;
}

void adjustAveraging(Session& session) {
    Console& console = session.console;
    SessionState& state = session.state;
    for (;;) {
        console.moveTo(SCREEN_ROWS, 1);
        console.writeText(AVERAGING_PROMPT);
        console.writeFormatted("#####              ", state.averagingFactor);
        // pollKey may return empty text, so each pass first redraws the prompt with the present
        // factor and waits in idle only when no key was there.
        state.keyText = console.pollKey();
        if (state.keyText == "+") {
            // Going up from the highest exponent wraps to 0. Going down needs its own test below,
            // because -1 % n stays -1 in C++.
            state.averagingExponent =
                static_cast<std::int16_t>((state.averagingExponent + 1) % AVERAGING_EXPONENTS);
        } else if (state.keyText == "-") {
            --state.averagingExponent;
            if (state.averagingExponent < 0) state.averagingExponent = AVERAGING_EXPONENTS - 1;
        }
        // The factor is 2 to the exponent: exponent 3 gives 8.
        state.averagingFactor = std::ldexp(1.0f, state.averagingExponent);
        if (state.keyText == KEY_ENTER) break;
        // Nothing changes on the prompt until a key comes.
        if (state.keyText.empty()) console.idle(WAIT_FOREVER);
    }
    // The module gets one frame, for the factor at which Enter was pressed, not one for each step.
    sendAveraging(session);
}

void nextFilter(Session& session) {
    SessionState& state = session.state;
    state.filterIndex = static_cast<std::int16_t>((state.filterIndex + 1) % FILTER_COUNT);
    sendFilter(session);
}

void readDigitalInputs(Session& session) {
    const std::int16_t inputs = queryDigitalInputs(session);
    session.console.clearStatusLine();
    session.console.writeText("Digital input ");
    session.console.writeNumber(inputs);
}

void enterOutputCode(Session& session) {
    SessionState& state = session.state;
    state.frameToken = TOKEN_SET_OUTPUT;
    for (;;) {
        session.console.clearStatusLine();
        state.frameArg = static_cast<std::int16_t>(
            session.console.inputNumber("Enter Output Code", NumberKind::Integer, false));
        session.console.clearStatusLine();
        if (state.frameArg >= 0 && state.frameArg <= HIGHEST_OUTPUT_CODE) break;
    }
    // Set only after the range test, so the menu does not show a refused code; until then the
    // entry lives in frameArg.
    state.outputCode = state.frameArg;
    sendOutputCode(session);
}

void compareChecksum(Session& session) {
    verifyChecksum(session);
    session.console.clearStatusLine();
    // Reached only when verifyChecksum returns normally; no result is tested here.
    session.console.writeText("Checksum ok ");
}

}  // namespace kvtool
