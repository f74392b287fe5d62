// Live work with the module: the start that every front end makes before its
// first reading, and one conversion.
#pragma once

#include "core/session.h"

namespace kvtool {

// What every start of live work does before the first reading: the sign-on
// with standby off, the DAC outputs, the firmware version and the channel
// selection.
void startLiveWork(LineSession& session);

// One conversion into rawCount. A wait that the events cancel (a key on the
// live screen) returns with cancelled true.
void requestConversion(LineSession& session);

// One conversion, cancelled by nothing: its count (also in rawCount) and its
// volts (also in volts) under the settings in force.
double takeReading(LineSession& session);

}  // namespace kvtool
