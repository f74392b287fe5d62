// Wake-up, sign-on, the mode registers and the warm start.
//
// A choice of our own: an attempt during which the port failed (and was
// recovered, see transport.h) keeps the port's message in ErrorText; the
// missing baud echo or the wrong mode bytes that follow are the port's doing
// and do not replace it with " Baud not echoed " or " Mode registers wrong ".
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
