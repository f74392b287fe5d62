#include "scan/scan_table.h"

#include <array>
#include <cmath>
#include <cstdint>

#include "console/console.h"
#include "console/log_failure_notice.h"
#include "console/volts_field.h"
#include "datalog/data_log.h"
#include "link/tokens.h"
#include "module/scan_record.h"
#include "module/scan_rows.h"

namespace kvtool {

namespace {

// Codes 0 to 15 take rows 3 to 18, and the calibration readings stand below them on row 23. Cells
// are 13 columns apart from column 4, which puts channel 5 at column 69.
constexpr int FIRST_CODE_ROW = 3;
constexpr int CONTROL_CODES = 16;
constexpr int CELL_WIDTH = 13;
constexpr int FIRST_CELL_COLUMN = 4;
constexpr int CALIBRATION_ROW = 23;
constexpr int FULL_SCALE_COLUMN = 25;
constexpr int INCOMPLETE_ROW = 10;
constexpr int INCOMPLETE_COLUMN = 10;

std::int32_t shownScanNumber(const Session& session) {
    return static_cast<std::int32_t>(session.screen.scanNumber);
}

void showCalibrationReading(Session& session, int column, const char* label,
                            std::string_view logSource) {
    Console& console = session.console;
    const Module::ScanValue value = session.module.waitForScanValue();
    console.writeAt(CALIBRATION_ROW, column, label);
    printVoltsField(console, value.volts);
    recordLogRow(session, [&] {
        return scanReadingRow(session, shownScanNumber(session), logSource, std::nullopt,
                              std::nullopt, value.count);
    });
}

// Esc leaves the scans not yet shown in the buffer, for the configuration
// screen to flush; with a log open they are read into it first, unseen.
void recordScansNotShown(Session& session) {
    const SessionState& state = session.state;
    const auto scansInBuffer = static_cast<std::int32_t>(std::floor(state.scansCompleted));
    for (std::int32_t number = shownScanNumber(session); number <= scansInBuffer; ++number) {
        const std::optional<std::vector<LogRow>> rows = session.module.readScanRows(number);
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
    // The heading takes row 1 and the empty line row 2, so code 0 lands on FIRST_CODE_ROW. Another
    // line above would part the labels from the cells that showScanPoint places by row number.
    for (std::int16_t code = 0; code < CONTROL_CODES; ++code) console.writeNumber(code, true);
}

void showOneScan(Session& session) {
    for (const ScanField& field : scanRecordFields(scanRecordLayout(session.state))) {
        switch (field.kind) {
            case ScanFieldKind::Start:
                session.module.expectScanMark(SCAN_RECORD_START);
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
                session.module.expectScanMark(SCAN_RECORD_END);
                break;
        }
    }
}

}  // namespace

void retrieveScanData(Session& session) {
    const SessionState& state = session.state;
    Console& console = session.console;
    while (!console.pollKey().empty()) {
    }
    drawTableFrame(console);
    session.screen.scanNumber = 1.0f;
    for (;;) {
        const float scansInBuffer = std::floor(state.scansCompleted);
        if (scansInBuffer < session.screen.scanNumber) {
            checkScanEnd(session);
            return;
        }
        showOneScan(session);
        console.moveTo(SCREEN_ROWS, 1);
        console.writeFormatted("SCAN ######  of", session.screen.scanNumber);
        console.writeNumber(scansInBuffer);
        session.screen.scanNumber += 1.0f;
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
    Console& console = session.console;
    const Module::ScanValue value = session.module.readScanValue();
    recordLogRow(session, [&] {
        return scanReadingRow(session, shownScanNumber(session), LOG_SOURCE_SCAN,
                              static_cast<std::int16_t>(i), static_cast<std::int16_t>(c),
                              value.count);
    });
    // A hand-edited configuration can name a channel or code without a cell
    // (a single channel 6 or 7): its reading is taken, as the record holds it,
    // but shown nowhere rather than placed off the screen.
    const int row = c + FIRST_CODE_ROW;
    if (i < 0 || i > 5 || row < FIRST_CODE_ROW || row > FIRST_CODE_ROW + 15) return;
    console.moveTo(row, CELL_WIDTH * i + FIRST_CELL_COLUMN);
    printVoltsField(console, value.volts);
}

void checkScanEnd(Session& session) {
    Console& console = session.console;
    console.clearScreen();
    const ScanEnd end = session.module.takeScanEnd();
    if (end == ScanEnd::Incomplete) {
        console.moveTo(INCOMPLETE_ROW, INCOMPLETE_COLUMN);
        console.writeLine("Last scan was incomplete, press any key to continue");
        session.screen.keyText = console.readKey();
    } else if (end == ScanEnd::NoEndToken) {
        console.writeLine("No end scan token, press any key to continue");
        session.screen.keyText = console.readKey();
    }
    session.module.finishScanRetrieval(end);
    if (end == ScanEnd::Complete) {
        console.clearStatusLine();
        console.writeText("Checksum ok ");
    }
}

}  // namespace kvtool
