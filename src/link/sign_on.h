// Wake-up, sign-on, the mode registers and the warm start.
#pragma once

#include "app/session.h"

namespace kvtool {

struct SessionState;

// Pure: rate code (through computeRateCode), gain code, modeByte1, modeByte2
// and rateCodeLow from the converter settings.
void buildModeBytes(SessionState& state);
int gainCodeOf(int gain);

void signOn(Session& session);
void warmStart(Session& session);
void checkModeEcho(Session& session);

}  // namespace kvtool
