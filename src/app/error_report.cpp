#include "app/error_report.h"

#include <optional>

#include "app/restart.h"
#include "console/console.h"
#include "console/text_functions.h"
#include "link/tokens.h"

namespace kvtool {

namespace {

// The dump reads the port itself: its bytes are not added to rxChecksum, and
// a port failure here is not reported again from inside the report.
void dumpInputBuffer(Session& session, std::int32_t count) {
    Console& console = session.console;
    for (std::int32_t i = 1; i <= count; ++i) {
        const int byte = session.module.takeWaitingByte().value_or(0);
        console.writeText(" byte ");
        console.writeNumber(i);
        console.writeText("=");
        console.writeNumber(byte);
        console.writeText("( or, in hex) ");
        console.writeLine(hexText(byte));
    }
    console.writeLine();
}

}  // namespace

void showErrorReport(Session& session, const ExchangeFailure& failure) {
    Console& console = session.console;
    const SessionState& state = session.state;
    // ErrorText as the failure left it, and nothing under it: the advice
    // for the operator is said where the report is not (standard error, the
    // manual).
    std::string& errorText = session.screen.ErrorText;
    errorText = failure.errorText.empty() ? failure.message : failure.errorText;
    console.beep();
    console.writeLine();
    console.writeLine(" error   " + errorText);
    console.writeLine(" at " + console.timeText() + " on " + console.dateText());
    // Counted once, at the failure: bytes that arrive later are not dumped.
    const std::int32_t waiting = failure.bytesWaiting;
    console.writeNumber(waiting);
    console.writeLine(" byte(s) in input buffer");
    if (waiting != 0) dumpInputBuffer(session, waiting);
    console.writeLine(" Last received byte may have been an error code.");
    console.writeText(" The last byte was ");
    console.writeNumber(state.lastByte);
    console.writeText("  ");
    // The last byte the dump read, or the one received before the failure.
    const std::string_view codeText = errorCodeText(state.lastByte);
    if (!codeText.empty()) console.writeLine(codeText);
    for (;;) {
        console.writeLine();
        console.writeText(" Press Q to restart. ");
        console.writeText(" (Your last-saved .CFG file will be read from the disk.)");
        console.writeLine();
        session.screen.keyText = upperCase(console.readKey());
        if (session.screen.keyText == "Q") restartProgram(session);
    }
}

void runWithErrorReport(Session& session, const std::function<void()>& step) {
    try {
        step();
    } catch (const ExchangeFailure& failure) {
        showErrorReport(session, failure);
    }
}

}  // namespace kvtool
