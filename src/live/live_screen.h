// The live reading screen: one conversion after another, one data row each,
// with every setting key of the command menu at hand.
#pragma once

#include "core/session.h"

namespace kvtool {

// Runs until Esc (after a master reset) or until Z has put the module to
// sleep; entered with keyText holding the Enter that opened it.
void liveReadingScreen(Session& session);

// What every start of live work does before the first reading: the sign-on
// with standby off, the DAC outputs, the firmware version and the channel
// selection. The screen and the subcommands share it.
void startLiveWork(Session& session);

// One conversion into rawCount. A key pressed while it is awaited cancels it:
// it returns with cancelled true and the key in keyText.
void requestConversion(Session& session);

}  // namespace kvtool
