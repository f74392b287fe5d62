#include "scan/scan_interval.h"

#include <cmath>
#include <cstdint>

#include "console/console.h"

namespace kvtool {

namespace {

constexpr int BAUD_LIMIT_ROW = 15;
constexpr int BAUD_LIMIT_COLUMN = 17;
constexpr int ENTRY_ROW = 10;
constexpr int ENTRY_COLUMN = 10;
constexpr int OUT_OF_LIMITS_ROW = 15;
constexpr int OUT_OF_LIMITS_COLUMN = 10;

// Shows the reduced averaging factor where the operator reads it: each line
// end written from row 25 scrolls rows 1 to 24, so it stands on row 23.
void reduceAveraging(Session& session) {
    Console& console = session.console;
    // The scan start has reset the module: the sign-on that follows loads it.
    const float factor = session.module.lowerAveraging();
    console.clearStatusLine();
    session.screen.intervalPromptFlag = TRUE_FLAG;
    console.writeLine();
    console.writeText("Reduced averaging to");
    console.writeNumber(factor);
    console.writeText("- Press any key to continue");
    console.writeLine();
    console.readKey();
}

}  // namespace

void scanIntervalDialog(Session& session) {
    SessionState& state = session.state;
    Console& console = session.console;
    for (;;) {
        console.clearScreen();
        if (state.pointsPerScan == 0) {
            console.clearScreen();
            console.writeLine("You must enter control codes first, press any key to continue");
            console.readKey();
            return;
        }
        const ScanIntervalLimits limits = scanIntervalLimits(state);
        if (limits.minInterval > limits.maxInterval) {
            reduceAveraging(session);
            continue;
        }
        if (limits.minInterval == limits.baudMinInterval) {
            console.moveTo(BAUD_LIMIT_ROW, BAUD_LIMIT_COLUMN);
            console.writeLine("minimum interval determined by baud rate");
        }
        console.moveTo(ENTRY_ROW, ENTRY_COLUMN);
        console.writeText("Enter scan interval ");
        const double minInterval = alignedMinInterval(limits);
        console.writeFormatted("#####.####  - ", minInterval);
        const double maxInterval = alignedMaxInterval(limits);
        console.writeFormatted("#######.####  seconds", maxInterval);
        if (session.screen.intervalPromptFlag != 0) {
            state.scanInterval = console.inputNumber("", NumberKind::Double, false);
        } else {
            session.screen.intervalPromptFlag = TRUE_FLAG;
        }
        if (!storeScanInterval(state, state.scanInterval, limits)) {
            console.clearScreen();
            console.moveTo(OUT_OF_LIMITS_ROW, OUT_OF_LIMITS_COLUMN);
            console.writeLine("Scan interval out of limits, press any key to continue");
            session.screen.keyText = console.readKey();
            continue;
        }
        session.screen.intervalPromptFlag = TRUE_FLAG;
        session.screen.keyText.clear();
        return;
    }
}

}  // namespace kvtool
