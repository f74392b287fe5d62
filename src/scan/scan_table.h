// The buffered scan records, read one scan at a time into a table of volts,
// and the checks of how the scan ended.
#pragma once

#include "console/screen_session.h"

namespace kvtool {

void retrieveScanData(Session& session);

// Reads one reading and writes its volts in the cell of scan channel i, code c.
void showScanPoint(Session& session, int i, int c);

void checkScanEnd(Session& session);

}  // namespace kvtool
