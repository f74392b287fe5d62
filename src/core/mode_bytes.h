// The module's two mode bytes and the rate code's low byte, built from the
// converter settings (pure).
#pragma once

namespace kvtool {

struct SessionState;

// Rate code (through computeRateCode), gain code, modeByte1, modeByte2 and
// rateCodeLow from the converter settings.
void buildModeBytes(SessionState& state);

// 0 for gain 1, one more for every halving down to 1 (ties to even).
int gainCodeOf(int gain);

}  // namespace kvtool
