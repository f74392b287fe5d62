// The one conversion of a count into volts and the one volts field, shared by
// the live reading screen and the scan data table.
#pragma once

#include <string>

#include "console/console.h"
#include "core/count_scale.h"
#include "core/session_state.h"

namespace kvtool {

// The count read under the current wordLengthFlag and polarityCode, in volts:
// 0..5 V unipolar, -5..+5 V bipolar.
float countsToVolts(const SessionState& state, double count);

// "   ##.######" (12 characters), no line end.
void printVoltsField(Console& console, float volts);

// The digits printVoltsField shows, without the blanks before them
// ("2.358597", "-5.000000"): the data log's volts.
std::string voltsDigits(float volts);

}  // namespace kvtool
