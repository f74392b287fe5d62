// Byte and frame transport with the running checksum, flushing, delays and the
// waits with their time-out, spinner and cancel. All waiting polls the clock
// through the line clock's idle hook.
//
// Choices of our own:
// - A time-out on a bare UART would restart its interrupt handling through the
//   interrupt-enable register; behind a serial driver there is nothing to
//   restart, so that step is left out.
// - Outside the sign-on's trap a port failure (a port that cannot be opened or
//   is held by another program, a line error, lost bytes, a vanished device,
//   a failed write) ends in reportFailure with " Serial port failure: ", the
//   device and the failure, e.g. " Serial port failure: /dev/ttyUSB0: device
//   disconnected". A vanished device ends a wait at once.
// - Inside the trap the failure is recovered from as the sign-on expects, and
//   its message is left in ErrorText as a failed attempt's is (" can't open
//   COM1: /dev/ttyS0: No such file or directory" for a port that will not
//   open), so that a sign-on that runs out of attempts says why.
// - When the recovery's own reopen fails the port stays closed; the next port
//   operation recovers again. A byte of a frame that could not be sent
//   abandons the rest of that frame.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/session.h"

namespace kvtool {

// Close the port and open portName at 300 baud / at baudLabels[baudIndex]
// (the latter also recomputes timeoutSeconds).
void openPortForWakeUp(LineSession& session);
void openPortAtBaud(LineSession& session);
void closePort(LineSession& session);

void sendByte(LineSession& session, int byte);
void sendFrame(LineSession& session);                           // frameToken, frameArg, checksum
void sendFrame(LineSession& session, int token, int argument);  // sets both fields first
// A single-byte token (TOKEN_RESET, TOKEN_CANCEL, TOKEN_SIGN_ON): sendByte
// that also names the token for a trace of the line.
void sendToken(LineSession& session, int token);
// A frame of mode register bytes: sendFrame(session, first, second) named
// `name` ("mode frame A") for a trace of the line in place of a token name.
void sendModeFrame(LineSession& session, std::string_view name, int first, int second);
void sendResetByte(LineSession& session);
std::int32_t bytesWaiting(LineSession& session);
void receiveByte(LineSession& session);
void flushInput(LineSession& session);
void delaySeconds(LineSession& session, float seconds);
void waitForBytes(LineSession& session);
void waitForBytesWithCancel(LineSession& session);
// A wait for a whole reply lets the port wake the program once for all of
// it; a loop that watches the bytes as they come asks for every byte again.
void wakeForEveryByte(LineSession& session);

// When the module is awake: writes the reset texts, sends the reset byte,
// checks the reply and marks it asleep. Always reopens the port at 300 baud.
void masterReset(LineSession& session);

// TOKEN_CANCEL, a wait for the line, flush; the last byte must echo the cancel.
void cancelPending(LineSession& session);

}  // namespace kvtool
