// The defaults of a failed read, apart from the file and console code so that
// the pure pieces link on their own.
#include "config/configuration.h"
#include "core/session_state.h"

namespace kvtool {

void applyReadFailureDefaults(SessionState& state) {
    state.portName = "COM1:";
    state.channel = 7;
    state.inputBufferSize = 512;
    state.filterIndex = 2;
    state.gain = 1;
    state.averagingFactor = 1.0f;
    state.sampleRate = 10.0f;
    state.wordLengthFlag = WORD_LENGTH_24_FLAG;
    state.scanInterval = 1.0;
}

}  // namespace kvtool
