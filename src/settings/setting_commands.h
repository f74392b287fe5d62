// The handlers behind the command letters, and the frame-sending steps that
// other screens share. Settings held in the mode registers only change
// ConverterSettings here; the warm start that the key dispatch sends after
// them loads the module.
#pragma once

#include <string>

#include "core/derived_settings.h"
#include "core/session.h"
#include "module/setting_frames.h"

namespace kvtool {

// Shared steps of the screens: the frame, then its text on the status line.
void sendFilter(Session& session);     // TOKEN_SET_FILTER, label on the status line
void sendAveraging(Session& session);  // TOKEN_SET_AVERAGING, status line cleared

// Key handlers.
void enterChannel(Session& session);         // C
void enterExtCode(Session& session);         // E
void doubleGain(SessionState& state);        // G
void toggleWordLength(SessionState& state);  // W
void togglePolarity(SessionState& state);    // P
void toggleStandby(SessionState& state);     // B
void adjustAveraging(Session& session);      // A
void nextFilter(Session& session);           // T
void readDigitalInputs(Session& session);    // D
void enterOutputCode(Session& session);      // U
void compareChecksum(Session& session);      // K

}  // namespace kvtool
