#include "live/screen_events.h"

#include "console/console.h"
#include "console/screen_session.h"
#include "console/text_functions.h"
#include "live/serial_check.h"

namespace kvtool {

namespace {

constexpr int SIGN_ON_ROW = 10;
constexpr int SIGN_ON_COLUMN = 30;
constexpr int CALIBRATION_TEXT_COLUMN = 27;

}  // namespace

void ScreenEvents::attach(Session& session) {
    session_ = &session;
    session.events = this;
}

void ScreenEvents::signingOn() {
    Session& session = *session_;
    Console& console = session.console;
    console.clearScreen();
    console.moveTo(SIGN_ON_ROW, SIGN_ON_COLUMN);
    console.writeLine("Signing on ");
}

void ScreenEvents::moduleAnswered() {
    Session& session = *session_;
    session.console.clearScreen();
}

void ScreenEvents::modeRegistersWrong() {
    Session& session = *session_;
    session.console.beep();
}

void ScreenEvents::lineCheck() {
    Session& session = *session_;
    serialCheck(session);
}

bool ScreenEvents::cancelRequested() {
    Session& session = *session_;
    ScreenState& screen = session.screen;
    Console& console = session.console;
    screen.spinnerText = screen.spinnerText == "*" ? " " : "*";
    console.writeText(screen.spinnerText);
    console.moveToColumn(1);
    screen.keyText = upperCase(console.pollKey());
    return !screen.keyText.empty();
}

void ScreenEvents::replyIncomplete(std::int32_t received, std::int16_t expected) {
    Session& session = *session_;
    Console& console = session.console;
    console.clearScreen();
    console.writeText("only ");
    console.writeNumber(received);
    console.writeText(" out of ");
    console.writeNumber(expected);
    console.writeLine(" chars received");
}

void ScreenEvents::resetting() {
    Session& session = *session_;
    session.console.writeText(blankText(9) + "Reset" + blankText(11));
}

void ScreenEvents::clearingBuffer() {
    Session& session = *session_;
    session.console.writeText("Clearing serial buffer" + blankText(20));
}

void ScreenEvents::calibrating(bool offset) {
    Session& session = *session_;
    Console& console = session.console;
    console.clearStatusLine();
    console.moveTo(SCREEN_ROWS, CALIBRATION_TEXT_COLUMN);
    console.writeText(offset ? "Offset Calibration" : "Full scale Calibration");
}

void ScreenEvents::filterSettling() {
    Session& session = *session_;
    Console& console = session.console;
    console.moveTo(SCREEN_ROWS, 1);
    console.writeText(blankText(26) + "Filter delay" + blankText(32));
}

void ScreenEvents::checksumMismatch(int moduleChecksum, int hostChecksum) {
    Session& session = *session_;
    Console& console = session.console;
    console.writeText("KV36 checksum (HEX) ");
    console.writeText(hexText(moduleChecksum));
    console.nextPrintZone();
    console.writeText(" HOST checksum (HEX) ");
    console.writeText(hexText(hostChecksum));
    console.writeLine();
}

}  // namespace kvtool
