// The live reading screen: one conversion after another, one data row each,
// with every setting key of the command menu at hand.
#pragma once

#include "console/screen_session.h"

namespace kvtool {

// Runs until Esc (after a master reset) or until Z has put the module to
// sleep; entered with keyText holding the Enter that opened it.
void liveReadingScreen(Session& session);

}  // namespace kvtool
