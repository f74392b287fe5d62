// The handlers behind the command letters, and the frame-sending steps that
// other screens share. Settings held in the mode registers only change
// ConverterSettings here; the warm start that the key dispatch sends after
// them loads the module.
#pragma once

#include <string>

#include "core/derived_settings.h"
#include "core/session.h"

namespace kvtool {

// The filter's label, or empty text for an index without one.
std::string filterLabelOf(const SessionState& state);

// Shared steps.
void sendChannelSelect(Session& session);  // TOKEN_SET_CHANNEL, channel * 16 + extCode
void sendFilter(Session& session);         // TOKEN_SET_FILTER, label on the status line
void sendAveraging(Session& session);      // TOKEN_SET_AVERAGING, new time-out
// Sends the frame and waits for its two-byte reply; takes the first byte and
// reports `failure` unless it echoes the token. The caller takes the second.
void sendFrameAndCheckEcho(Session& session, int token, int argument, const std::string& failure);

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
void sleepModule(Session& session);          // Z

}  // namespace kvtool
