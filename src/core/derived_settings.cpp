#include "core/derived_settings.h"

#include "core/mode_bytes.h"
#include "core/session_state.h"

namespace kvtool {

float filterDelayOf(int filterIndex) {
    if (filterIndex == 0) return 4.5f;
    if (filterIndex == 1) return 0.56f;
    // Every index other than 0 and 1, negative ones included, ends here.
    return 0.036f;
}

void applyWordLength(ConverterSettings& state) {
    if (state.wordLengthFlag != 0) {
        state.bytesPerConversion = 3;
        state.wordBits = 24;
    } else {
        state.bytesPerConversion = 2;
        state.wordBits = 16;
    }
}

void applyDerivedSettings(SessionState& state) {
    // The same rules as the word-length and filter commands.
    applyWordLength(state);
    state.filterDelay = filterDelayOf(state.filterIndex);
    buildModeBytes(state);
}

}  // namespace kvtool
