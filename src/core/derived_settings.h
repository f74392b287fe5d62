// The values that follow from stored settings, shared by the configuration
// file, the setting commands and the sign-on (pure).
#pragma once

namespace kvtool {

struct SessionState;
struct ConverterSettings;

// Seconds the filter of `filterIndex` needs to settle: 4.5, 0.56 or 0.036.
float filterDelayOf(int filterIndex);

// bytesPerConversion and wordBits for the current wordLengthFlag.
void applyWordLength(ConverterSettings& state);

// Everything that follows from the stored settings: bytes and bits per
// conversion, the filter delay, then the rate code, sample rate, time-out and
// mode bytes.
void applyDerivedSettings(SessionState& state);

}  // namespace kvtool
