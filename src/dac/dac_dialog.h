// The V key: set one DAC output to a voltage, on the status line.
#pragma once

#include "core/session.h"

namespace kvtool {

// The output value for an entered voltage: (volts + dacOffsetVolts) * dacScale
// as a single, held to 1..dacMaxValue.
float dacValueForVolts(const SessionState& state, float volts);

// Asks for a DAC number (1..dacCount, a low tone and the question again
// otherwise) and a voltage, then loads the new value.
void dacDialog(Session& session);

}  // namespace kvtool
