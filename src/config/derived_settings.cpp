// The defaults of a failed read and the derived values, apart from the file
// and console code so that the pure pieces link on their own.
#include "app/session_state.h"
#include "config/configuration.h"
#include "link/sign_on.h"
#include "settings/setting_commands.h"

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

void applyDerivedSettings(SessionState& state) {
    // The same rules as the word-length and filter commands.
    applyWordLength(state);
    state.filterDelay = filterDelayOf(state.filterIndex);
    buildModeBytes(state);
}

}  // namespace kvtool
