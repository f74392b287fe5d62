// Byte and frame transport with the running checksum, flushing, delays and the
// waits with their time-out, spinner and cancel. All waiting polls the clock
// through the console's idle hook.
#pragma once

#include <cstdint>

#include "app/session.h"

namespace kvtool {

// Close the port and open portName at 300 baud / at baudLabels[baudIndex]
// (the latter also recomputes timeoutSeconds).
void openPortForWakeUp(Session& session);
void openPortAtBaud(Session& session);
void closePort(Session& session);

void sendByte(Session& session, int byte);
void sendFrame(Session& session);                           // frameToken, frameArg, checksum
void sendFrame(Session& session, int token, int argument);  // sets both fields first
void sendResetByte(Session& session);
std::int32_t bytesWaiting(Session& session);
void receiveByte(Session& session);
void flushInput(Session& session);
void delaySeconds(Session& session, float seconds);
void waitForBytes(Session& session);
void waitForBytesWithCancel(Session& session);

}  // namespace kvtool
