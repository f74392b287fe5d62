#include "module/setting_frames.h"

#include <cmath>
#include <cstddef>

#include "core/derived_settings.h"
#include "core/module_events.h"
#include "core/rate_arithmetic.h"
#include "link/report_failure.h"
#include "link/tokens.h"
#include "link/transport.h"

namespace kvtool {

namespace {

constexpr int DIGITAL_IN_ARGUMENT = 76;
constexpr int CHECKSUM_ARGUMENT = 1;
constexpr float SLEEP_REPLY_SECONDS = 0.5f;

}  // namespace

std::string filterLabelOf(const SessionState& state) {
    // A hand-edited configuration may hold an index without a label.
    const int index = state.filterIndex;
    // With three labels the indexes 0 to 2 pass, while -1 and 3 give empty text; so does any index
    // while the list is empty.
    if (index < 0 || index >= static_cast<int>(state.filterLabels.size())) return {};
    return state.filterLabels[static_cast<std::size_t>(index)];
}

void sendFrameAndCheckEcho(LineSession& session, int token, int argument,
                           const std::string& failure) {
    SessionState& state = session.state;
    sendFrame(session, token, argument);
    state.expectedCount = 2;
    waitForBytes(session);
    receiveByte(session);
    if (state.lastByte != token) reportFailure(session, failure);
}

void sendChannelSelect(LineSession& session) {
    const SessionState& state = session.state;
    sendFrame(session, TOKEN_SET_CHANNEL, state.channel * 16 + state.extCode);
}

void sendFilterFrame(LineSession& session) {
    SessionState& state = session.state;
    sendFrame(session, TOKEN_SET_FILTER, state.filterIndex);
    state.filterDelay = filterDelayOf(state.filterIndex);
}

void sendAveragingFrame(LineSession& session) {
    SessionState& state = session.state;
    sendFrame(session, TOKEN_SET_AVERAGING, state.averagingExponent);
    state.averagingFactor = std::ldexp(1.0f, state.averagingExponent);
    // A conversion now takes averagingFactor sample periods.
    computeTimeout(state);
}

void applyAveraging(LineSession& session) {
    SessionState& state = session.state;
    if (state.asleep != TRUE_FLAG) {
        sendAveragingFrame(session);
        return;
    }
    state.averagingFactor = std::ldexp(1.0f, state.averagingExponent);
    computeTimeout(state);
}

void sendOutputCode(LineSession& session) {
    sendFrame(session, TOKEN_SET_OUTPUT, session.state.outputCode);
}

std::int16_t queryDigitalInputs(LineSession& session) {
    SessionState& state = session.state;
    sendFrameAndCheckEcho(session, TOKEN_DIGITAL_IN, DIGITAL_IN_ARGUMENT,
                          " Digital In token wrong ");
    receiveByte(session);
    state.digitalInputs = state.lastByte;
    return state.digitalInputs;
}

void queryVersion(LineSession& session) {
    SessionState& state = session.state;
    sendFrameAndCheckEcho(session, TOKEN_VERSION, 0, "version command failure");
    receiveByte(session);
    state.firmwareVersion = state.lastByte;
}

void verifyChecksum(LineSession& session) {
    SessionState& state = session.state;
    sendFrameAndCheckEcho(session, TOKEN_CHECKSUM, CHECKSUM_ARGUMENT, " Checksum token wrong ");
    state.lastChecksum = state.rxChecksum;
    receiveByte(session);
    const int moduleChecksum = state.lastByte;
    // rxChecksum now holds lastChecksum + the module's byte, so the two sums
    // agree exactly when twice that byte equals it.
    if ((2 * moduleChecksum) % 256 == state.rxChecksum) {
        state.rxChecksum = 0;
        return;
    }
    session.events->checksumMismatch(moduleChecksum, state.rxChecksum);
    reportFailure(session, " Checksum error");
}

void sleepModule(LineSession& session) {
    SessionState& state = session.state;
    // The sleep frame carries the argument of the frame sent before it.
    state.frameToken = TOKEN_SLEEP;
    sendFrame(session);
    delaySeconds(session, SLEEP_REPLY_SECONDS);
    flushInput(session);
    if (state.lastByte != REPLY_SLEEP) reportFailure(session, "sleep token not received");
    state.asleep = TRUE_FLAG;
}

}  // namespace kvtool
