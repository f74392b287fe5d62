#include "scan/scan_table.h"

#include <array>
#include <cmath>
#include <cstdint>

#include "console/console.h"
#include "link/exchange_failure.h"
#include "link/tokens.h"
#include "link/transport.h"
#include "live/counts_to_volts.h"
#include "scan/scan_record.h"
#include "settings/setting_commands.h"

namespace kvtool {

namespace {

constexpr int FIRST_CODE_ROW = 3;
constexpr int CONTROL_CODES = 16;
constexpr int CELL_WIDTH = 13;
constexpr int FIRST_CELL_COLUMN = 4;
constexpr int CALIBRATION_ROW = 23;
constexpr int FULL_SCALE_COLUMN = 25;
constexpr int INCOMPLETE_ROW = 10;
constexpr int INCOMPLETE_COLUMN = 10;

// One reading as it stands in the buffer. A byte that is not there reads as 0.
double readCount(Session& session) {
    std::array<std::uint8_t, 3> bytes{};
    const std::size_t count = readingBytes(scanRecordLayout(session.state));
    for (std::size_t b = 0; b < count; ++b) {
        receiveByte(session);
        bytes[b] = static_cast<std::uint8_t>(session.state.lastByte);
    }
    return readingCount({bytes.data(), count});
}

void expectRecordByte(Session& session, int value) {
    receiveByte(session);
    if (session.state.lastByte != value) reportFailure(session, "Scan framing failure");
}

void showCalibrationReading(Session& session, int column, const char* label) {
    SessionState& state = session.state;
    Console& console = session.console;
    waitForBytes(session);
    state.rawCount = readCount(session);
    console.writeAt(CALIBRATION_ROW, column, label);
    state.volts = countsToVolts(state, state.rawCount);
    printVoltsField(console, state.volts);
}

void drawTableFrame(Console& console) {
    console.clearScreen();
    console.writeText(" CC     chan 0       chan 1       chan 2      ");
    console.writeLine(" chan 3       chan 4       chan 5");
    console.writeLine();
    for (std::int16_t code = 0; code < CONTROL_CODES; ++code) console.writeNumber(code, true);
}

void showOneScan(Session& session) {
    for (const ScanField& field : scanRecordFields(scanRecordLayout(session.state))) {
        switch (field.kind) {
            case ScanFieldKind::Start:
                expectRecordByte(session, SCAN_RECORD_START);
                break;
            case ScanFieldKind::OffsetCalibration:
                showCalibrationReading(session, 1, "Offset cal ");
                break;
            case ScanFieldKind::FullScaleCalibration:
                showCalibrationReading(session, FULL_SCALE_COLUMN, "Full scale cal ");
                break;
            case ScanFieldKind::Reading:
                showScanPoint(session, field.channel, field.code);
                break;
            case ScanFieldKind::End:
                session.console.writeLine();
                expectRecordByte(session, SCAN_RECORD_END);
                break;
        }
    }
}

bool isWholeNumber(float value) {
    return std::floor(value) == value;
}

}  // namespace

void retrieveScanData(Session& session) {
    SessionState& state = session.state;
    Console& console = session.console;
    while (!console.pollKey().empty()) {
    }
    drawTableFrame(console);
    state.scanNumber = 1.0f;
    state.expectedCount = state.bytesPerConversion;
    for (;;) {
        const float scansInBuffer = std::floor(state.scansCompleted);
        if (scansInBuffer < state.scanNumber) {
            checkScanEnd(session);
            return;
        }
        showOneScan(session);
        console.moveTo(SCREEN_ROWS, 1);
        console.writeFormatted("SCAN ######  of", state.scanNumber);
        console.writeNumber(scansInBuffer);
        state.scanNumber += 1.0f;
        console.writeText("  Press any key to continue, ESC to quit          ");
        state.keyText = console.readKey();
        if (state.keyText == KEY_ESC) return;
    }
}

void showScanPoint(Session& session, int i, int c) {
    SessionState& state = session.state;
    Console& console = session.console;
    state.rawCount = readCount(session);
    state.volts = countsToVolts(state, state.rawCount);
    // A hand-edited configuration can name a channel or code without a cell
    // (a single channel 6 or 7): its reading is taken, as the record holds it,
    // but shown nowhere rather than placed off the screen.
    const int row = c + FIRST_CODE_ROW;
    if (i < 0 || i > 5 || row < FIRST_CODE_ROW || row > FIRST_CODE_ROW + 15) return;
    console.moveTo(row, CELL_WIDTH * i + FIRST_CELL_COLUMN);
    printVoltsField(console, state.volts);
}

void checkScanEnd(Session& session) {
    SessionState& state = session.state;
    Console& console = session.console;
    console.clearScreen();
    state.scanFault = FALSE_FLAG;
    if (state.scansCompleted == 0.0f || !isWholeNumber(state.scansCompleted)) {
        console.moveTo(INCOMPLETE_ROW, INCOMPLETE_COLUMN);
        console.writeLine("Last scan was incomplete, press any key to continue");
        state.keyText = console.readKey();
        state.scanFault = TRUE_FLAG;
    } else {
        receiveByte(session);
        if (state.lastByte != TOKEN_END_SCAN) {
            console.writeLine("No end scan token, press any key to continue");
            state.keyText = console.readKey();
            state.scanFault = TRUE_FLAG;
        }
    }
    flushInput(session);
    if (state.scanFault != 0) {
        state.sysCalPending = TRUE_FLAG;
    } else {
        compareChecksum(session);
    }
}

}  // namespace kvtool
