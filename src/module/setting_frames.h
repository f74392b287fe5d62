// The module's setting and query exchanges that the screens, the subcommands
// and the dashboard share: each sends its frame and takes its reply, and
// leaves the drawing to the caller.
#pragma once

#include <cstdint>
#include <string>

#include "core/session.h"

namespace kvtool {

inline constexpr int HIGHEST_CHANNEL = 7;
inline constexpr int HIGHEST_EXT_CODE = 15;
inline constexpr int HIGHEST_OUTPUT_CODE = 255;
inline constexpr int AVERAGING_EXPONENTS = 16;
inline constexpr int FILTER_COUNT = 3;

// The filter's label, or empty text for an index without one.
std::string filterLabelOf(const SessionState& state);

// Sends the frame and waits for its two-byte reply; takes the first byte and
// reports `failure` unless it echoes the token. The caller takes the second.
void sendFrameAndCheckEcho(LineSession& session, int token, int argument,
                           const std::string& failure);

void sendChannelSelect(LineSession& session);  // TOKEN_SET_CHANNEL, channel * 16 + extCode
// TOKEN_SET_FILTER with filterIndex; filterDelay follows it.
void sendFilterFrame(LineSession& session);
// TOKEN_SET_AVERAGING with averagingExponent; the factor and the time-out
// follow it.
void sendAveragingFrame(LineSession& session);
// The averaging as sendAveragingFrame sets it, but to a sleeping module no
// frame: nothing is sent to it until a new sign-on, whose mode frames carry
// the averaging.
void applyAveraging(LineSession& session);
// TOKEN_SET_OUTPUT with outputCode.
void sendOutputCode(LineSession& session);

// The digital inputs into digitalInputs, and returned.
std::int16_t queryDigitalInputs(LineSession& session);
// The firmware version into firmwareVersion.
void queryVersion(LineSession& session);
// Compares the module's checksum of what it sent with the program's; a
// difference is told to the events and reported as " Checksum error".
// Leaves the program's sum in lastChecksum.
void verifyChecksum(LineSession& session);
// Puts the module to sleep (asleep true).
void sleepModule(LineSession& session);

}  // namespace kvtool
