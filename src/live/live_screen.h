// The live reading screen and the one conversion of counts into volts.
#pragma once

#include "app/session.h"

namespace kvtool {

// Runs until Esc (after a master reset) or until Z has put the module to
// sleep; entered with keyText holding the Enter that opened it.
void liveReadingScreen(Session& session);

}  // namespace kvtool
