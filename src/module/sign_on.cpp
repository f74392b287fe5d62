#include "module/sign_on.h"

#include <string>
#include <vector>

#include "core/mode_bytes.h"
#include "core/module_events.h"
#include "link/report_failure.h"
#include "link/tokens.h"
#include "link/transport.h"

namespace kvtool {

namespace {

// The attempt with this number is not made: a sign-on makes at most 49.
constexpr int GIVE_UP_AT_ATTEMPT = 50;
constexpr float RESET_ANSWER_DELAY = 0.2f;
constexpr float SIGN_ON_BYTE_DELAY = 0.1f;
constexpr float BAUD_ECHO_TIMEOUT = 1.0f;
constexpr float BAUD_CHANGE_DELAY = 0.1f;
// What the operator can do about a module that never answered (the wrong
// port, no power, no cable, or no --simulate), for the front ends without
// the report.
const std::vector<std::string> NO_ANSWER_ADVICE = {
    " No answer from the module: check that it is switched on and its cable is in.",
    " kvtool36 --list-ports lists the serial ports of this machine; --com1 PATH or",
    " --com2 PATH names the one to use, --simulate the built-in emulator."};
// Only bits 0..4 of the first mode byte are compared.
constexpr int MODE_BYTE_1_MASK = 0x1F;

// Wake-up attempts at 300 baud until the module has answered the reset byte
// and echoed the baud index; gives up through the error report.
void wakeAndAgreeBaud(LineSession& session) {
    SessionState& state = session.state;
    for (;;) {
        ++state.signOnAttempts;
        const std::int16_t recoveriesBefore = state.portRecoveries;
        if (state.signOnAttempts >= GIVE_UP_AT_ATTEMPT) {
            // Nothing answered at all: the advice is about the line, not the module.
            if (!state.ErrorText.empty()) failWithErrorText(session);
            state.ErrorText = " can't wake";
            failWithErrorText(session, NO_ANSWER_ADVICE);
        }
        session.events->wakeAttempt(
            {state.signOnAttempts, state.portName, session.devices.deviceFor(state.portName)});
        delaySeconds(session, RESET_ANSWER_DELAY);
        sendToken(session, TOKEN_RESET);
        delaySeconds(session, RESET_ANSWER_DELAY);
        flushInput(session);
        // Also the value lastByte had before, when nothing was waiting.
        if (state.lastByte != REPLY_RESET) continue;

        delaySeconds(session, RESET_ANSWER_DELAY);
        state.rxChecksum = 0;
        session.events->moduleAnswered();
        sendToken(session, state.signOnToken);
        delaySeconds(session, SIGN_ON_BYTE_DELAY);
        sendByte(session, state.baudIndex);
        state.timeoutSeconds = BAUD_ECHO_TIMEOUT;
        state.expectedCount = 1;
        waitForBytes(session);
        receiveByte(session);
        if (state.lastByte == state.baudIndex) return;
        // After a port failure the missing echo is the port's doing, and its
        // message stays.
        if (state.portRecoveries == recoveriesBefore) state.ErrorText = " Baud not echoed ";
    }
}

void sendModeFrames(LineSession& session, bool all) {
    SessionState& state = session.state;
    sendModeFrame(session, "mode frame A", state.modeByte1, state.modeByte2);
    sendModeFrame(session, "mode frame B", state.rateCodeLow, state.modeByte2);
    if (!all) return;
    sendModeFrame(session, "mode frame C", state.averagingExponent, state.filterIndex);
    sendModeFrame(session, "mode frame D", state.spareToken, state.signOnArgFlag != 0 ? 1 : 0);
}

// Receives the three mode bytes and compares them; a mismatch beeps and
// leaves its message, unless a port failure since `recoveriesBefore` left one.
bool modeEchoAgrees(LineSession& session, std::int16_t recoveriesBefore) {
    SessionState& state = session.state;
    state.expectedCount = 3;
    waitForBytes(session);
    receiveByte(session);
    const bool first = (state.lastByte & MODE_BYTE_1_MASK) == (state.modeByte1 & MODE_BYTE_1_MASK);
    receiveByte(session);
    const bool second = state.lastByte == state.modeByte2;
    receiveByte(session);
    const bool third = state.lastByte == state.rateCodeLow;
    if (first && second && third) {
        state.asleep = FALSE_FLAG;
        state.signOnTrapArmed = FALSE_FLAG;
        return true;
    }
    session.events->modeRegistersWrong();
    if (state.portRecoveries == recoveriesBefore) state.ErrorText = " Mode registers wrong ";
    return false;
}

// The attempts from the retry point on, until the mode registers agree.
void attemptFromRetryPoint(LineSession& session) {
    SessionState& state = session.state;
    for (;;) {
        openPortForWakeUp(session);
        session.events->signingOn();
        wakeAndAgreeBaud(session);
        const std::int16_t recoveriesBefore = state.portRecoveries;
        openPortAtBaud(session);
        delaySeconds(session, BAUD_CHANGE_DELAY);
        if (state.serialCheckOnSignOn != 0) session.events->lineCheck();
        sendToken(session, TOKEN_RESET);
        buildModeBytes(state);
        sendModeFrames(session, true);
        if (modeEchoAgrees(session, recoveriesBefore)) return;
    }
}

// From the retry point on: the attempt count, sysCalPending and the trap
// carry on as they are. A port that no attempt can open ends the sign-on at
// once, where its attempts would have ended: on the sign-on screen of the
// retry point, with the report below it.
void signOnFromRetryPoint(LineSession& session) {
    try {
        attemptFromRetryPoint(session);
    } catch (const PortRefused&) {
        session.events->signingOn();
        throw;
    }
}

}  // namespace

void signOn(LineSession& session) {
    SessionState& state = session.state;
    state.sysCalPending = TRUE_FLAG;
    state.signOnAttempts = 0;
    state.ErrorText.clear();
    state.signOnTrapArmed = TRUE_FLAG;
    signOnFromRetryPoint(session);
}

void checkModeEcho(LineSession& session) {
    if (!modeEchoAgrees(session, session.state.portRecoveries)) signOnFromRetryPoint(session);
}

void warmStart(LineSession& session) {
    SessionState& state = session.state;
    state.frameToken = TOKEN_WARM_START;  // with the previous argument
    sendFrame(session);
    state.expectedCount = 1;
    waitForBytes(session);
    buildModeBytes(state);
    sendModeFrames(session, false);
    receiveByte(session);
    if (state.lastByte != TOKEN_WARM_START) reportFailure(session, " wrong warm start token");
    checkModeEcho(session);
}

}  // namespace kvtool
