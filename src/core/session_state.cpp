#include "core/session_state.h"

#include <cstddef>
#include <string>

#include "core/baud_rates.h"

namespace kvtool {

void initialiseSessionState(SessionState& state) {
    state.signOnToken = 136;
    state.filterLabels = {"  4 Hz", " 40 Hz", "400 Hz"};
    state.outputCode = OUTPUT_CODE_NEVER_SENT;
    state.signOnArgFlag = TRUE_FLAG;
    state.baudIndex = 0;
    state.spareToken = 0;
    state.asleep = FALSE_FLAG;
}

void initialiseNoiseStatistics(NoiseStatistics& statistics) {
    statistics.statSampleCount = 20;
    statistics.statIndex = 1;
}

void initialiseScreenState(ScreenState& screen) {
    initialiseNoiseStatistics(screen);
    for (std::size_t index = 0; index < BAUD_RATES.size(); ++index) {
        screen.baudLabels[index] = std::to_string(BAUD_RATES[index]);
    }
    screen.scanTypeLabels = {"Single Channel", "Normal", "Self-Calibration"};
    screen.intervalPromptFlag = TRUE_FLAG;
}

int baudRateOf(const SessionState& state) {
    const int index = state.baudIndex;
    return (index >= 0 && index < static_cast<int>(BAUD_RATES.size())) ? BAUD_RATES[index]
                                                                       : BAUD_RATES.back();
}

}  // namespace kvtool
