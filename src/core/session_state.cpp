#include "core/session_state.h"

namespace kvtool {

void initialiseSessionState(SessionState& state) {
    state.signOnToken = 136;
    state.statSampleCount = 20;
    state.statIndex = 1;
    state.baudLabels = {"9600", "4800", "2400", "1200", "600", "300"};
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
    static constexpr int RATES[6] = {9600, 4800, 2400, 1200, 600, 300};
    const int index = state.baudIndex;
    return (index >= 0 && index < 6) ? RATES[index] : 300;
}

}  // namespace kvtool
