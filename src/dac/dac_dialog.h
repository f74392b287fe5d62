// The V key: set one DAC output to a voltage, on the status line.
#pragma once

#include "console/screen_session.h"

namespace kvtool {

// Asks for a DAC number (1..dacCount, a low tone and the question again
// otherwise) and a voltage, then loads the new value.
void dacDialog(Session& session);

}  // namespace kvtool
