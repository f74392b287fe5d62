#include "module/calibration.h"

#include "core/module_events.h"
#include "datalog/data_log.h"
#include "link/tokens.h"
#include "link/transport.h"
#include "module/setting_frames.h"
#include "module/sign_on.h"

namespace kvtool {

namespace {

constexpr long double CALIBRATION_EXTRA_SECONDS = 2.0L;

void runCalibration(LineSession& session, std::int16_t channel, bool offset) {
    session.state.channel = channel;
    calibrate(session, offset);
}

}  // namespace

void calibrate(LineSession& session, bool offset) {
    SessionState& state = session.state;
    if (state.standby != 0) {
        state.standby = 0;
        warmStart(session);
    }
    const int argument = state.channel * 16 + state.extCode;
    const float savedTimeout = state.timeoutSeconds;
    // One rounding, as for every real stored into a field.
    state.timeoutSeconds = static_cast<float>(static_cast<long double>(savedTimeout) +
                                              state.filterDelay + CALIBRATION_EXTRA_SECONDS);
    session.events->calibrating(offset);
    sendFrame(session, offset ? TOKEN_OFFSET_CAL : TOKEN_FULL_SCALE_CAL, argument);
    // The reply is not examined, but every byte enters the running checksum.
    state.expectedCount = static_cast<std::int16_t>(state.bytesPerConversion + 1);
    waitForBytes(session);
    for (int i = 0; i < state.bytesPerConversion + 1; ++i) receiveByte(session);
    state.timeoutSeconds = savedTimeout;
    recordLogRow(session, [&] { return calibrationRow(session, offset); });
}

LogRow calibrationRow(const LineSession& session, bool offset) {
    LogRow row = logRowInForce(
        session, offset ? LOG_SOURCE_OFFSET_CALIBRATION : LOG_SOURCE_FULL_SCALE_CALIBRATION);
    row.channel = session.state.channel;
    row.control = session.state.extCode;
    return row;
}

void systemCalibration(LineSession& session) {
    SessionState& state = session.state;
    const std::int16_t workingGain = state.gain;
    const std::int16_t workingChannel = state.channel;
    if (state.gain != 1) {
        state.gain = 1;
        warmStart(session);
    }
    runCalibration(session, SYSTEM_OFFSET_CHANNEL, true);
    runCalibration(session, SYSTEM_FULL_SCALE_CHANNEL, false);
    if (workingGain != state.gain) {
        state.gain = workingGain;
        warmStart(session);
        runCalibration(session, SYSTEM_OFFSET_CHANNEL, true);
    }
    state.channel = workingChannel;
    sendChannelSelect(session);
    filterDelayWait(session);
    state.sysCalPending = FALSE_FLAG;
}

void filterDelayWait(LineSession& session) {
    session.events->filterSettling();
    delaySeconds(session, session.state.filterDelay * 2.0f + 0.5f);
}

}  // namespace kvtool
