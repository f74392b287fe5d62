// The handlers behind the command letters, and the frame-sending steps that
// other screens share.
#pragma once

#include <string>

#include "console/screen_session.h"
#include "core/derived_settings.h"
#include "module/setting_frames.h"

namespace kvtool {

// "filTer " and the filter's label on the status line, after its frame.
void showFilter(Session& session);

// The next value of a setting that a key steps through.
int doubledGain(int gain);      // G: 1, 2, 4 .. 128, then 1 again
int otherWordLength(int bits);  // W: 16 <-> 24

// Key handlers. Each sends what it changes through the module handle.
void enterChannel(Session& session);       // C
void enterExtCode(Session& session);       // E
void adjustAveraging(Session& session);    // A
void nextFilter(Session& session);         // T
void readDigitalInputs(Session& session);  // D
void enterOutputCode(Session& session);    // U
void compareChecksum(Session& session);    // K
// O and F, and S (also run before a reading when a system calibration is
// due): each leaves in keyText the key of the last calibration it ran, as
// the dispatch and the live screen's redraw expect.
void calibrationKey(Session& session, CalibrationKind kind);
void systemCalibrationKey(Session& session);

}  // namespace kvtool
