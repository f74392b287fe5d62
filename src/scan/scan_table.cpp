#include "scan/scan_table.h"

#include <array>
#include <cmath>
#include <cstdint>

#include "console/console.h"
#include "console/log_failure_notice.h"
#include "console/volts_field.h"
#include "datalog/data_log.h"
#include "link/report_failure.h"
#include "link/tokens.h"
#include "link/transport.h"
#include "module/counts_to_volts.h"
#include "module/scan_engine.h"
#include "module/scan_record.h"
#include "module/scan_rows.h"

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

void expectRecordByte(Session& session, int value) {
    receiveByte(session);
    if (session.state.lastByte != value) reportFailure(session, "Scan framing failure");
}

std::int32_t shownScanNumber(const SessionState& state) {
    return static_cast<std::int32_t>(state.scanNumber);
}

void showCalibrationReading(Session& session, int column, const char* label,
                            std::string_view logSource) {
    SessionState& state = session.state;
    Console& console = session.console;
    waitForBytes(session);
    state.rawCount = readScanCount(session);
    console.writeAt(CALIBRATION_ROW, column, label);
    state.volts = countsToVolts(state, state.rawCount);
    printVoltsField(console, state.volts);
    recordLogRow(session, [&] {
        return scanReadingRow(session, shownScanNumber(state), logSource, std::nullopt,
                              std::nullopt, state.rawCount);
    });
}

// Esc leaves the scans not yet shown in the buffer, for the configuration
// screen to flush; with a log open they are read into it first, unseen.
void recordScansNotShown(Session& session) {
    const SessionState& state = session.state;
    const auto scansInBuffer = static_cast<std::int32_t>(std::floor(state.scansCompleted));
    for (std::int32_t number = shownScanNumber(state); number <= scansInBuffer; ++number) {
        const std::optional<std::vector<LogRow>> rows = readNextScanRows(session, number);
        // A malformed record ends the reading; the flush takes the rest.
        if (!rows) return;
        for (const LogRow& row : *rows) recordLogRow(session, row);
    }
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
                showCalibrationReading(session, 1, "Offset cal ", LOG_SOURCE_OFFSET_CALIBRATION);
                break;
            case ScanFieldKind::FullScaleCalibration:
                showCalibrationReading(session, FULL_SCALE_COLUMN, "Full scale cal ",
                                       LOG_SOURCE_FULL_SCALE_CALIBRATION);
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
        // The scan line fills row 25 to column 68; the row above is free.
        showLogFailure(session, SCREEN_ROWS - 1);
        session.screen.keyText = console.readKey();
        if (session.screen.keyText == KEY_ESC) {
            if (session.dataLog != nullptr) recordScansNotShown(session);
            return;
        }
    }
}

void showScanPoint(Session& session, int i, int c) {
    SessionState& state = session.state;
    Console& console = session.console;
    state.rawCount = readScanCount(session);
    state.volts = countsToVolts(state, state.rawCount);
    recordLogRow(session, [&] {
        return scanReadingRow(session, shownScanNumber(state), LOG_SOURCE_SCAN,
                              static_cast<std::int16_t>(i), static_cast<std::int16_t>(c),
                              state.rawCount);
    });
    // A hand-edited configuration can name a channel or code without a cell
    // (a single channel 6 or 7): its reading is taken, as the record holds it,
    // but shown nowhere rather than placed off the screen.
    const int row = c + FIRST_CODE_ROW;
    if (i < 0 || i > 5 || row < FIRST_CODE_ROW || row > FIRST_CODE_ROW + 15) return;
    console.moveTo(row, CELL_WIDTH * i + FIRST_CELL_COLUMN);
    printVoltsField(console, state.volts);
}

void checkScanEnd(Session& session) {
    Console& console = session.console;
    console.clearScreen();
    const ScanEnd end = takeScanEnd(session);
    if (end == ScanEnd::Incomplete) {
        console.moveTo(INCOMPLETE_ROW, INCOMPLETE_COLUMN);
        console.writeLine("Last scan was incomplete, press any key to continue");
        session.screen.keyText = console.readKey();
    } else if (end == ScanEnd::NoEndToken) {
        console.writeLine("No end scan token, press any key to continue");
        session.screen.keyText = console.readKey();
    }
    finishScanRetrieval(session, end);
    if (end == ScanEnd::Complete) {
        console.clearStatusLine();
        console.writeText("Checksum ok ");
    }
}

}  // namespace kvtool
