/*
 * Asks for a sample rate until the answer lies within the limits, then has computeRateCode bring
 * the rate code into line with it.
 */
#include "settings/sample_rate_entry.h"

#include "console/console.h"
#include "core/rate_arithmetic.h"

namespace kvtool {

void enterSampleRate(Session& session) {
    Console& console = session.console;
    SessionState& state = session.state;
    for (;;) {
        // A new rate calls for a system calibration before the next reading.
        state.sysCalPending = TRUE_FLAG;
        console.clearStatusLine();
        console.moveTo(SCREEN_ROWS, 1);
        console.writeFormatted("            Enter sample rate between ## and ", MIN_SAMPLE_RATE);
        console.writeFormatted("#### Hz ", MAX_SAMPLE_RATE);
        // The answer goes straight into the state, so a refused rate stands there until the next
        // answer replaces it.
        state.sampleRate = static_cast<float>(console.inputNumber("", NumberKind::Single, false));
        console.clearStatusLine();
        if (state.sampleRate >= MIN_SAMPLE_RATE && state.sampleRate <= MAX_SAMPLE_RATE) break;
    }
    computeRateCode(state);
}

}  // namespace kvtool
