#include "module/conversion.h"

#include "link/report_failure.h"
#include "link/tokens.h"
#include "link/transport.h"
#include "module/counts_to_volts.h"
#include "module/dac_table.h"
#include "module/setting_frames.h"
#include "module/sign_on.h"

namespace kvtool {

void startLiveWork(LineSession& session) {
    SessionState& state = session.state;
    state.signOnArgFlag = TRUE_FLAG;
    // The sign-on loads the mode registers with standby off.
    if (state.standby == 1) state.standby = 0;
    signOn(session);
    programDacs(session);
    queryVersion(session);
    sendChannelSelect(session);
}

namespace {

void conversion(LineSession& session, bool cancellable) {
    SessionState& state = session.state;
    sendFrame(session, TOKEN_GET_CONV, 0);
    state.expectedCount = static_cast<std::int16_t>(state.bytesPerConversion + 1);
    if (cancellable) {
        waitForBytesWithCancel(session);
        if (state.cancelled != 0) return;
    } else {
        waitForBytes(session);
    }
    receiveByte(session);
    if (state.lastByte != TOKEN_GET_CONV) reportFailure(session, " Get conv token failure");
    receiveByte(session);
    const double low = state.lastByte;
    receiveByte(session);
    const double middle = state.lastByte;
    double high = 0.0;
    if (state.wordLengthFlag != 0) {
        receiveByte(session);
        high = state.lastByte;
    }
    state.rawCount = middle * 256.0 + low + high * 65536.0;
}

}  // namespace

void requestConversion(LineSession& session) {
    conversion(session, true);
}

double takeReading(LineSession& session) {
    SessionState& state = session.state;
    conversion(session, false);
    state.volts = countsToVolts(state, state.rawCount);
    return state.rawCount;
}

}  // namespace kvtool
