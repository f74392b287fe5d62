#include "link/transport.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/module_events.h"
#include "core/rate_arithmetic.h"
#include "core/time_of_day.h"
#include "link/report_failure.h"
#include "link/serial_port.h"
#include "link/tokens.h"
#include "loop/line_clock.h"

namespace kvtool {

namespace {

constexpr int WAKE_UP_BAUD = 300;
constexpr float MASTER_RESET_DELAY = 0.5f;
// A delay or wait that would end after this second of the day first waits
// for the clock to pass midnight.
constexpr float LAST_SECOND_OF_DAY = 86399.0f;
// The clock moves in hundredths: no pass can see it change sooner.
constexpr double CLOCK_TICK = 0.01;

float clockNow(LineSession& session) {
    return session.clock.secondsSinceMidnight();
}

// A wait calls this once it has counted the waiting bytes (a count quiets the
// port's wake-up; before the first one the wake-up may still stand, which
// ends the idle at once), so a byte landing later ends the idle at once.
void idleUpTo(LineSession& session, double seconds) {
    session.clock.idle(std::max(seconds, CLOCK_TICK));
}

// For passes that do not look for bytes (a delay, a wait holding off for
// midnight): bytes that wait unread would keep the wake-up readable and the
// real idle hook from resting, so the count is looked at first to quiet it.
void idleWhileBytesWait(LineSession& session, double seconds) {
    session.port.bytesWaiting();
    idleUpTo(session, seconds);
}

// Keeps testing while a span of `seconds` started now would run past the
// last second of the day.
void waitOutMidnight(LineSession& session, float seconds) {
    for (float now = clockNow(session); now + seconds > LAST_SECOND_OF_DAY;
         now = clockNow(session)) {
        idleWhileBytesWait(session, SECONDS_PER_DAY - static_cast<double>(now));
    }
}

const std::string& deviceOf(LineSession& session) {
    return session.devices.deviceFor(session.state.portName);
}

// What a port failure says: the failure's detail, or its kind's text.
std::string failureWords(const PortFailure& failure) {
    return failure.detail.empty() ? std::string(portFailureKindText(failure.kind)) : failure.detail;
}

// A port failure's ErrorText, which the report writes on one row: `lead`,
// the device, and what went wrong (a busy port's holder named briefly). A
// device path too long for the row gives way to `shortWhere` (the port's
// name, where the lead does not hold it already), a detail too long to the
// kind's text.
std::string fittedPortText(const std::string& lead, const std::string& shortWhere,
                           const PortFailure& failure) {
    const std::string where = failure.device + ": ";
    const std::string words = failure.kind == PortFailureKind::Busy && !failure.holder.empty()
                                  ? "in use by " + failure.holder
                                  : failureWords(failure);
    const std::string kindWords(portFailureKindText(failure.kind));
    const std::string candidates[] = {lead + where + words, lead + shortWhere + words,
                                      lead + where + kindWords, lead + shortWhere + kindWords};
    for (const std::string& text : candidates) {
        if (text.size() <= ERROR_TEXT_WIDTH) return text;
    }
    return candidates[3].substr(0, ERROR_TEXT_WIDTH);
}

// Inside the sign-on a failure leaves its message in ErrorText, so that a
// sign-on that runs out of attempts says why: " can't open COM1: /dev/ttyS0:
// ..." for a port that would not open, the failure itself otherwise.
bool isOpenFailure(const PortFailure& failure) {
    return failure.kind == PortFailureKind::OpenFailed || isPermanentOpenFailure(failure);
}

std::string signOnErrorText(const SessionState& state, const PortFailure& failure) {
    if (!isOpenFailure(failure))
        return fittedPortText(" Serial port failure: ", state.portName + " ", failure);
    return fittedPortText(" can't open " + state.portName + " ", "", failure);
}

// The same in full, for the front ends without the report.
std::string signOnWholeMessage(const SessionState& state, const PortFailure& failure) {
    if (!isOpenFailure(failure)) return describePortFailure(failure);
    return " can't open " + state.portName + " " + failure.device + ": " + failureWords(failure);
}

// What the operator can do about a device that is not there or may not be
// opened; empty for a failure that another attempt may get past. Said where
// the report is not: the subcommands' standard error, the dashboard.
std::vector<std::string> adviceFor(PortFailureKind kind) {
    switch (kind) {
        case PortFailureKind::NoDevice:
            return {" There is no device by that name: kvtool36 --list-ports lists the serial",
                    " ports of this machine; --com1 PATH or --com2 PATH names the one to use."};
        case PortFailureKind::NotASerialLine:
            return {" That is no serial line: kvtool36 --list-ports lists the serial ports",
                    " of this machine; --com1 PATH or --com2 PATH names the one to use."};
        case PortFailureKind::NoAccess:
            return {" You may not open it: join the dialout group (sudo adduser $USER dialout),",
                    " then log in again. kvtool36 --list-ports lists the serial ports."};
        case PortFailureKind::Busy:
            return {" Another program holds the port: end it, or name another port with",
                    " --com1 PATH or --com2 PATH (kvtool36 --list-ports lists them)."};
        default:
            return {};
    }
}

// No attempt can help a device that is not there, is no serial line, may not
// be opened or is held by another program: the sign-on ends at once, with the
// report its last attempt would give.
void failAtOnceIfHopeless(LineSession& session, const std::optional<PortFailure>& failure) {
    if (!failure || !isPermanentOpenFailure(*failure)) return;
    session.state.ErrorText = signOnErrorText(session.state, *failure);
    refusePort(session, adviceFor(failure->kind), signOnWholeMessage(session.state, *failure));
}

// The sign-on's port-failure trap: close, open again at 300 baud, and let the
// caller abandon the failed step. A reopen that fails too leaves the port
// closed; the next port operation tries again.
void recoverPort(LineSession& session, const std::optional<PortFailure>& failure) {
    SessionState& state = session.state;
    failAtOnceIfHopeless(session, failure);
    ++state.portRecoveries;
    if (failure) state.ErrorText = signOnErrorText(state, *failure);
    session.port.close();
    if (!session.port.open(deviceOf(session), WAKE_UP_BAUD, state.inputBufferSize)) {
        if (std::optional<PortFailure> reopen = session.port.takeFailure()) {
            failAtOnceIfHopeless(session, reopen);
            state.ErrorText = signOnErrorText(state, *reopen);
        }
    }
}

// A failure (or a port that is not open) inside the sign-on recovers and
// returns true: the caller abandons its step. Outside it the failure is
// reported and this does not return; a port that no attempt can open is
// refused as in the sign-on, so that a retry of the sign-on (from a warm
// start) ends on its own screen too.
bool handlePortFailure(LineSession& session, std::optional<PortFailure> failure) {
    SessionState& state = session.state;
    if (state.signOnTrapArmed != 0) {
        recoverPort(session, failure);
        return true;
    }
    if (!failure)
        failure = PortFailure{PortFailureKind::OpenFailed, deviceOf(session), "port is not open"};
    state.ErrorText = fittedPortText(" Serial port failure: ", state.portName + " ", *failure);
    std::vector<std::string> advice = adviceFor(failure->kind);
    if (isPermanentOpenFailure(*failure))
        refusePort(session, std::move(advice), describePortFailure(*failure));
    failWithErrorText(session, std::move(advice), describePortFailure(*failure));
}

// Every recorded failure counts: before a byte is sent or taken.
bool portFailed(LineSession& session) {
    std::optional<PortFailure> failure = session.port.takeFailure();
    if (!failure && session.port.isOpen()) return false;
    return handlePortFailure(session, std::move(failure));
}

// Only a port that has gone counts: while counting and waiting. Line errors
// and lost bytes stay recorded for the next receiveByte.
bool portGone(LineSession& session) {
    if (session.port.isOpen()) return false;
    return handlePortFailure(session, session.port.takeFailure());
}

// Opening an open port reopens it: the receive buffer is discarded and the
// speed changes without letting the line go, so DTR does not drop.
void openPort(LineSession& session, int baud) {
    if (!session.port.open(deviceOf(session), baud, session.state.inputBufferSize)) {
        handlePortFailure(session, session.port.takeFailure());
    }
}

// False when the byte could not be sent and the trap recovered. `name`
// tells a trace of the line what the byte is.
bool transmit(LineSession& session, int byte, std::string_view name = {}) {
    if (portGone(session)) return false;
    if (!name.empty()) session.port.nameNextByte(name);
    if (session.port.sendByte(static_cast<std::uint8_t>(byte & 0xFF))) return true;
    return !handlePortFailure(session, session.port.takeFailure());
}

void waitUntilBytes(LineSession& session, bool withSpinner) {
    SessionState& state = session.state;
    state.cancelled = FALSE_FLAG;
    // A reply larger than the receive buffer can never be waited out: where
    // the front end says so, that, not a time-out, is what the operator
    // hears.
    if (state.expectedCount > state.inputBufferSize &&
        session.events->namesRepliesLargerThanTheBuffer()) {
        reportFailure(session, " Receive buffer too small: a reply of " +
                                   std::to_string(state.expectedCount) +
                                   " bytes needs a buffer of at least that, the one set is " +
                                   std::to_string(state.inputBufferSize));
    }
    waitOutMidnight(session, state.timeoutSeconds);
    const float deadline = clockNow(session) + state.timeoutSeconds;
    bool firstPass = true;
    for (;;) {
        if (withSpinner && session.events->cancelRequested()) {
            cancelPending(session);
            state.cancelled = TRUE_FLAG;
            return;
        }
        if (portGone(session)) return;
        const float now = clockNow(session);
        if (!(now < deadline)) break;
        // The first pass takes what the buffer already holds without looking
        // at the line: when that is not enough the idle looks, and ends at
        // once if bytes are there.
        const std::int32_t waiting =
            firstPass ? session.port.bytesAlreadyReceived() : bytesWaiting(session);
        firstPass = false;
        if (waiting >= state.expectedCount) return;
        // A device that the count found gone ends the wait now: its wake-up
        // has gone with it, and the idle would last to the time-out.
        if (portGone(session)) return;
        // The rest of the reply wakes the program once, not byte by byte.
        session.port.setWakeCount(state.expectedCount - waiting);
        idleUpTo(session, static_cast<double>(deadline) - static_cast<double>(now));
    }
    if (bytesWaiting(session) >= state.expectedCount) return;

    // Time-out. The UART interrupt-enable register restart that follows a
    // time-out on a bare UART has no counterpart behind a serial driver.
    session.events->replyIncomplete(bytesWaiting(session), state.expectedCount);
    reportFailure(session, " Serial port time-out");
}

void sendFrameNamed(LineSession& session, std::string_view name) {
    const int token = session.state.frameToken & 0xFF;
    const int argument = session.state.frameArg & 0xFF;
    const std::uint8_t frame[] = {static_cast<std::uint8_t>(token),
                                  static_cast<std::uint8_t>(argument),
                                  static_cast<std::uint8_t>((token + argument) & 0xFF)};
    // A byte that failed inside the sign-on abandons the rest of the frame.
    if (portGone(session)) return;
    if (!name.empty()) session.port.nameNextByte(name);
    if (session.port.sendBytes(frame) == std::size(frame)) return;
    handlePortFailure(session, session.port.takeFailure());
}

void setFrame(LineSession& session, int token, int argument) {
    session.state.frameToken = static_cast<std::int16_t>(token);
    session.state.frameArg = static_cast<std::int16_t>(argument);
}

}  // namespace

void openPortForWakeUp(LineSession& session) {
    openPort(session, WAKE_UP_BAUD);
}

void openPortAtBaud(LineSession& session) {
    openPort(session, baudRateOf(session.state));
    computeTimeout(session.state);
}

void closePort(LineSession& session) {
    session.port.close();
}

void sendByte(LineSession& session, int byte) {
    transmit(session, byte);
}

void sendFrame(LineSession& session) {
    sendFrameNamed(session, frameTokenName(session.state.frameToken & 0xFF));
}

void sendFrame(LineSession& session, int token, int argument) {
    setFrame(session, token, argument);
    sendFrame(session);
}

void sendModeFrame(LineSession& session, std::string_view name, int first, int second) {
    setFrame(session, first, second);
    sendFrameNamed(session, name);
}

void sendToken(LineSession& session, int token) {
    transmit(session, token, singleTokenName(token & 0xFF));
}

void sendResetByte(LineSession& session) {
    session.state.frameToken = 0;
    if (session.state.asleep != TRUE_FLAG) sendToken(session, TOKEN_RESET);
}

std::int32_t bytesWaiting(LineSession& session) {
    if (portGone(session)) return 0;
    return session.port.bytesWaiting();
}

void receiveByte(LineSession& session) {
    SessionState& state = session.state;
    if (portFailed(session)) return;  // abandoned: lastByte unchanged
    const std::optional<std::uint8_t> byte = session.port.takeByte();
    state.lastByte = byte ? *byte : 0;
    state.rxChecksum = static_cast<std::int16_t>((state.rxChecksum + state.lastByte) % 256);
}

void flushInput(LineSession& session) {
    while (bytesWaiting(session) != 0) receiveByte(session);
}

void delaySeconds(LineSession& session, float seconds) {
    waitOutMidnight(session, seconds);
    const float deadline = clockNow(session) + seconds;
    for (float now = clockNow(session); now < deadline; now = clockNow(session)) {
        idleWhileBytesWait(session, static_cast<double>(deadline) - static_cast<double>(now));
    }
}

void waitForBytes(LineSession& session) {
    waitUntilBytes(session, false);
}

void waitForBytesWithCancel(LineSession& session) {
    waitUntilBytes(session, true);
}

void wakeForEveryByte(LineSession& session) {
    session.port.setWakeCount(1);
}

void masterReset(LineSession& session) {
    SessionState& state = session.state;
    if (state.asleep == 0) {
        session.events->resetting();
        sendResetByte(session);
        delaySeconds(session, MASTER_RESET_DELAY);
        session.events->clearingBuffer();
        flushInput(session);
        if (state.lastByte != REPLY_RESET) {
            reportFailure(session, " KV36 did not respond correctly to Master Reset");
        }
        state.asleep = TRUE_FLAG;
    }
    openPortForWakeUp(session);
}

void cancelPending(LineSession& session) {
    SessionState& state = session.state;
    sendToken(session, TOKEN_CANCEL);
    delaySeconds(session, static_cast<float>(state.baudIndex) / 20.0f + 0.1f);
    flushInput(session);
    if (state.lastByte != TOKEN_CANCEL) reportFailure(session, "no response to cancel");
}

}  // namespace kvtool
