// The one volts field of the screens, shared by the live reading screen and
// the scan data table.
#pragma once

#include "console/console.h"

namespace kvtool {

// "   ##.######" (12 characters), no line end.
void printVoltsField(Console& console, float volts);

}  // namespace kvtool
