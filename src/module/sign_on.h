// Wake-up, sign-on, the mode registers and the warm start.
//
// A choice of our own: an attempt during which the port failed (and was
// recovered, see transport.h) keeps the port's message in ErrorText; the
// missing baud echo or the wrong mode bytes that follow are the port's doing
// and do not replace it with " Baud not echoed " or " Mode registers wrong ".
#pragma once

#include "core/session.h"

namespace kvtool {

void signOn(LineSession& session);
void warmStart(LineSession& session);
void checkModeEcho(LineSession& session);

}  // namespace kvtool
