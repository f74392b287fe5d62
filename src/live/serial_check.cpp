#include "live/serial_check.h"

#include "console/console.h"

namespace kvtool {

namespace {

// 1, 2, ..., 254, then 1 again: 0 and 255 are never sent.
int nextTestByte(int byte) {
    const int next = (byte + 1) % 255;
    return next == 0 ? 1 : next;
}

}  // namespace

void serialCheck(Session& session) {
    Console& console = session.console;
    console.clearScreen();
    console.moveTo(10, 20);
    console.writeLine("BYTES SENT              ERRORS");
    console.moveTo(12, 46);
    console.writeLine("0");
    console.moveTo(25, 20);
    console.writeText("Press any key to continue");

    int testByte = 1;
    float bytesSentCount = 1.0f;
    float echoErrorCount = 0.0f;
    for (;;) {
        const int echo = session.module.echoByte(testByte);
        console.moveTo(12, 20);
        console.writeFormatted("##########               ", bytesSentCount);
        if (echo != testByte) {
            console.beep();
            echoErrorCount += 1.0f;
            console.writeNumber(echoErrorCount, true);
        }
        bytesSentCount += 1.0f;
        testByte = nextTestByte(testByte);
        // The key ends the check and goes no further.
        if (!console.pollKey().empty()) return;
    }
}

}  // namespace kvtool
