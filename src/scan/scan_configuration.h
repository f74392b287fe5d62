// The scanning configuration screen: scan channels and their control codes,
// the single channel, the interval and the scan type; Enter runs a scan.
#pragma once

#include "console/screen_session.h"
#include "module/scan_engine.h"

namespace kvtool {

// Runs the screen until Esc; returns with Esc in keyText.
void scanConfigurationScreen(Session& session);

// The entry dialog of scan channel k (0..5), or of input channel k for a
// single-channel scan.
void editScanChannel(Session& session, int k);

// scanType to the next type allowed at the current gain.
void cycleScanType(SessionState& state);

}  // namespace kvtool
