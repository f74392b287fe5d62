/*
 * Fills in the start values and label tables of the session record, and looks up the baud rate its
 * index selects. Fields not named here keep what they held, so a full restart needs a fresh record
 * first.
 */
#include "core/session_state.h"

#include <cstddef>
#include <string>

#include "core/baud_rates.h"

namespace kvtool {

void initialiseSessionState(SessionState& state) {
    state.signOnToken = 136;
    state.statSampleCount = 20;
    state.statIndex = 1;
    // Labels and rates share one index, so baudIndex selects the same speed in both.
    for (std::size_t index = 0; index < BAUD_RATES.size(); ++index) {
        state.baudLabels[index] = std::to_string(BAUD_RATES[index]);
    }
    state.filterLabels = {"  4 Hz", " 40 Hz", "400 Hz"};
    state.scanTypeLabels = {"Single Channel", "Normal", "Self-Calibration"};
    state.outputCode = OUTPUT_CODE_NEVER_SENT;
    state.signOnArgFlag = TRUE_FLAG;
    state.intervalPromptFlag = TRUE_FLAG;
    state.baudIndex = 0;
    state.spareToken = 0;
    state.asleep = FALSE_FLAG;
}

int baudRateOf(const SessionState& state) {
    const int index = state.baudIndex;
    // An index outside the table, such as -1 or 6, gives the last rate, 300.
    return (index >= 0 && index < static_cast<int>(BAUD_RATES.size())) ? BAUD_RATES[index]
                                                                        : BAUD_RATES.back();
}

}  // namespace kvtool
