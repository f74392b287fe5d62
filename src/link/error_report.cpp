/*
 * Turns a failed exchange into a report on the console, and runs two exchanges, a reset and a
 * cancel, that end in that report when the reply is not the expected one. The message travels in
 * the session's ErrorText, and the screen is built from it and from lastByte, which the input dump
 * overwrites as it goes. The report does not return, so the code after a failed check runs only
 * when the check has passed.
 */
#include "link/error_report.h"

#include <optional>

#include "app/restart.h"
#include "console/text_functions.h"
#include "link/tokens.h"
#include "link/transport.h"

namespace kvtool {

namespace {

constexpr float MASTER_RESET_DELAY = 0.5f;

// The dump reads the port itself: its bytes are not added to rxChecksum, and
// a port failure here is not reported again from inside the report.
void dumpInputBuffer(Session& session, std::int32_t count) {
    Console& console = session.console;
    SessionState& state = session.state;
    // lastByte follows the dump: after 3 waiting bytes the report names the third as the last one.
    // A position for which the port gives no byte is shown as 0.
    for (std::int32_t i = 1; i <= count; ++i) {
        const std::optional<std::uint8_t> byte = session.port.takeByte();
        state.lastByte = byte ? *byte : 0;
        console.writeText(" byte ");
        console.writeNumber(i);
        console.writeText("=");
        console.writeNumber(state.lastByte);
        console.writeText("( or, in hex) ");
        console.writeLine(hexText(state.lastByte));
    }
    console.writeLine();
}

}  // namespace

void reportFailure(Session& session, const std::string& message) {
    session.state.ErrorText = message;
    showErrorReport(session);
}

void showErrorReport(Session& session) {
    Console& console = session.console;
    SessionState& state = session.state;
    console.beep();
    console.writeLine();
    console.writeLine(" error   " + state.ErrorText);
    console.writeLine(" at " + console.timeText() + " on " + console.dateText());
    // Counted once: bytes that arrive during the dump are not dumped.
    const std::int32_t waiting = session.port.bytesWaiting();
    console.writeNumber(waiting);
    console.writeLine(" byte(s) in input buffer");
    if (waiting != 0) dumpInputBuffer(session, waiting);
    console.writeLine(" Last received byte may have been an error code.");
    console.writeText(" The last byte was ");
    console.writeNumber(state.lastByte);
    console.writeText("  ");
    // A code without a text leaves this row open, and the first writeLine of the prompt loop ends
    // it.
    const std::string_view codeText = errorCodeText(state.lastByte);
    if (!codeText.empty()) console.writeLine(codeText);
    // The loop has no exit of its own: after a key other than Q the prompt is shown again. The key
    // is upper-cased first, so q works too.
    for (;;) {
        console.writeLine();
        console.writeText(" Press Q to restart. ");
        console.writeText(" (Your last-saved .CFG file will be read from the disk.)");
        console.writeLine();
        state.keyText = upperCase(console.readKey());
        if (state.keyText == "Q") restartProgram(session);
    }
}

void masterReset(Session& session) {
    Console& console = session.console;
    SessionState& state = session.state;
    // With asleep already set there is no reset to confirm, and only the port is opened.
    if (state.asleep == 0) {
        console.writeText(blankText(9) + "Reset" + blankText(11));
        sendResetByte(session);
        delaySeconds(session, MASTER_RESET_DELAY);
        console.writeText("Clearing serial buffer" + blankText(20));
        flushInput(session);
        // Judged after the flush, on the value then in lastByte; asleep is set only once this
        // check has passed.
        if (state.lastByte != REPLY_RESET) {
            reportFailure(session, " KV36 did not respond correctly to Master Reset");
        }
        state.asleep = TRUE_FLAG;
    }
    openPortForWakeUp(session);
}

void cancelPending(Session& session) {
    SessionState& state = session.state;
    sendByte(session, TOKEN_CANCEL);
    // In seconds: index 0 waits 0.1, index 4 waits 4 / 20 + 0.1 = 0.3.
    delaySeconds(session, static_cast<float>(state.baudIndex) / 20.0f + 0.1f);
    flushInput(session);
    if (state.lastByte != TOKEN_CANCEL) reportFailure(session, "no response to cancel");
}

}  // namespace kvtool
