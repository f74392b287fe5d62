#include "module/scan_engine.h"

#include <cmath>

#include "core/time_of_day.h"
#include "link/report_failure.h"
#include "link/tokens.h"
#include "link/transport.h"
#include "loop/line_clock.h"
#include "module/calibration.h"
#include "module/scan_codes.h"
#include "module/setting_frames.h"
#include "module/sign_on.h"

namespace kvtool {

namespace {

constexpr float PARAMETER_SETTLE_SECONDS = 0.2f;
constexpr float END_SCAN_SECONDS = 0.4f;
constexpr float CANCEL_SECONDS = 0.2f;

// The five parameter frames: the interval count low, middle and high, the six
// channel codes and a 0, two bytes a frame.
void sendScanParameters(LineSession& session) {
    const SessionState& state = session.state;
    const auto& count = state.intervalBytes;  // high, middle, low
    const auto& codes = state.channelCodes;
    sendFrame(session, count[2], count[1]);
    sendFrame(session, count[0], codes[0]);
    sendFrame(session, codes[1], codes[2]);
    sendFrame(session, codes[3], codes[4]);
    sendFrame(session, codes[5], 0);
}

bool isWholeNumber(float value) {
    return std::floor(value) == value;
}

}  // namespace

void deriveChannelPoints(ScanSettings& state) {
    state.pointsPerScan = 0;
    for (std::size_t i = 0; i < state.channelCodes.size(); ++i) {
        const ScanCode code = splitScanCode(state.channelCodes[i]);
        state.pointsPerChannel[i] = static_cast<std::int16_t>(code.low - code.high + 1);
        state.pointsPerScan =
            static_cast<std::int16_t>(state.pointsPerScan + state.pointsPerChannel[i]);
    }
}

int loadScan(LineSession& session) {
    SessionState& state = session.state;
    state.signOnToken = TOKEN_SIGN_ON;
    signOn(session);
    sendScanParameters(session);
    delaySeconds(session, PARAMETER_SETTLE_SECONDS);
    state.bytesPerScan = bytesPerScanOf(state);
    if (state.scanType != 2 && state.sysCalPending != 0) systemCalibration(session);
    int token = TOKEN_SCAN_NORMAL;
    if (state.scanType == 2) token = TOKEN_SCAN_SELF_CAL;
    if (state.scanType == 0) {
        sendFrame(session, TOKEN_SET_CHANNEL, state.singleChannelCode);
        filterDelayWait(session);
        token = TOKEN_SCAN_SINGLE;
    }
    return token;
}

float bytesPerScanOf(const SessionState& state) {
    // A single-channel record has no start or end byte, so nothing is added to the reading.
    if (state.scanType == 0) return state.bytesPerConversion;
    // Computed as a 16-bit integer, then stored as a single.
    float bytes = static_cast<std::int16_t>(state.bytesPerConversion * state.pointsPerScan + 2);
    // The two extra readings are the offset and full-scale calibrations. With 2-byte readings and
    // one data point the record is 2 + 2 + 4 = 8 bytes.
    if (state.scanType == 2) bytes += 2.0f * state.bytesPerConversion;
    return bytes;
}

std::int32_t scanBufferNeeded(const SessionState& state) {
    return static_cast<std::int32_t>(std::ceil(bytesPerScanOf(state))) + SCAN_BUFFER_RESERVE;
}

bool scanFitsBuffer(const SessionState& state) {
    // An exact fit is accepted: 14 bytes per scan need a buffer of 114.
    return !(state.bytesPerScan + static_cast<float>(SCAN_BUFFER_RESERVE) >
             static_cast<float>(state.inputBufferSize));
}

void startScan(LineSession& session, int token) {
    SessionState& state = session.state;
    LineClock& clock = session.clock;
    state.frameToken = static_cast<std::int16_t>(token);
    sendFrame(session);
    state.expectedCount = 1;
    waitForBytes(session);
    state.startTimer = clock.secondsSinceMidnight();
    state.startTimeText = clock.timeText();
    state.startDateText = clock.dateText();
    state.midnightOffset = 0.0f;
    receiveByte(session);
    if (state.lastByte != token) reportFailure(session, "Scan start failure");
    state.scanRunning = TRUE_FLAG;
}

float countScans(LineSession& session) {
    SessionState& state = session.state;
    LineClock& clock = session.clock;
    const std::string date = clock.dateText();
    if (date != state.startDateText) {
        state.midnightOffset += SECONDS_PER_DAY;
        state.startDateText = date;
    }
    std::int32_t n = bytesWaiting(session);
    if (state.scanRunning != 0) {
        state.elapsedSeconds =
            static_cast<float>(static_cast<long double>(clock.secondsSinceMidnight()) +
                               (static_cast<long double>(state.midnightOffset) - state.startTimer));
    } else {
        // One byte of a stopping scan is the end token after its last record.
        n -= 1;
    }
    state.scansCompleted = static_cast<float>(static_cast<long double>(n) / state.bytesPerScan);
    return state.scansCompleted;
}

bool scanBufferNearlyFull(LineSession& session) {
    return bytesWaiting(session) >
           static_cast<std::int32_t>(session.state.inputBufferSize) - SCAN_BUFFER_RESERVE;
}

bool scanBufferQuiet(LineSession& session) {
    if (session.state.scanRunning != 0 || !isWholeNumber(session.state.scansCompleted))
        return false;
    const std::int32_t before = bytesWaiting(session);
    delaySeconds(session, session.state.timeoutSeconds);
    return bytesWaiting(session) == before;
}

void endScan(LineSession& session) {
    session.state.frameToken = TOKEN_END_SCAN;
    sendFrame(session);
    delaySeconds(session, END_SCAN_SECONDS);
    session.state.scanRunning = FALSE_FLAG;
}

void cancelScan(LineSession& session) {
    sendByte(session, TOKEN_CANCEL);
    delaySeconds(session, CANCEL_SECONDS);
}

ScanEnd takeScanEnd(LineSession& session) {
    SessionState& state = session.state;
    state.scanFault = FALSE_FLAG;
    if (state.scansCompleted == 0.0f || !isWholeNumber(state.scansCompleted)) {
        state.scanFault = TRUE_FLAG;
        return ScanEnd::Incomplete;
    }
    receiveByte(session);
    if (state.lastByte != TOKEN_END_SCAN) {
        state.scanFault = TRUE_FLAG;
        return ScanEnd::NoEndToken;
    }
    return ScanEnd::Complete;
}

void finishScanRetrieval(LineSession& session, ScanEnd end) {
    flushInput(session);
    if (end != ScanEnd::Complete) {
        session.state.sysCalPending = TRUE_FLAG;
    } else {
        verifyChecksum(session);
    }
}

}  // namespace kvtool
