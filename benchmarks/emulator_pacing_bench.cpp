// How close 100 conversions through the emulator on a pseudo-terminal come to
// the least time the line and the conversions allow (the goal: within 3%).
#include <cstdio>
#include <exception>

#include "link/posix_serial.h"
#include "sim/pty_host.h"
#include "testing/pacing_probe.h"

// Runs each setting against a fresh emulator host, signing on before the conversions whose time
// goes into the table. A setting that throws gets a failure row and the loop moves on to the next.
// The exit status reports such failures only, so a row far over the goal still ends in 0.
int main() {
    struct Setting {
        const char* what;
        int baudIndex;
        // Divides 19531.25 Hz: 195 gives 100.2 Hz, 1953 gives 10.0 Hz.
        int rateCode;
    };
    const Setting settings[] = {
        {"9600 baud, 100.2 Hz", 0, 195},
        {"9600 baud, 976.6 Hz", 0, 20},
        {"2400 baud, 100.2 Hz", 2, 195},
        {"9600 baud, 10.0 Hz", 0, 1953},
    };
    constexpr int CONVERSIONS = 100;
    std::printf("%-22s %10s %10s %9s\n", "setting", "limit s", "taken s", "over");
    int status = 0;
    for (const Setting& s : settings) {
        try {
            kvtool::PtyHostOptions options;
            options.emulator.signal.noiseCounts = 0.0;
            // Declared before the port, so it is destroyed after it, also when a probe throws.
            kvtool::PtyHost host(options);
            host.start();
            kvtool::PosixSerialPort port;
            kvtool::ProbeSettings probe;
            probe.device = host.devicePath();
            probe.baudIndex = s.baudIndex;
            probe.rateCode = s.rateCode;
            kvtool::probeSignOn(port, probe);
            const kvtool::ProbeRun run = kvtool::probeConversions(port, probe, CONVERSIONS);
            // Excess over the limit in percent: 2.06 s against 2.00 s gives 3.00, and 0 means
            // exactly at the limit.
            const double over = (run.seconds / run.lineLimitSeconds - 1.0) * 100.0;
            std::printf("%-22s %10.4f %10.4f %8.2f%%\n", s.what, run.lineLimitSeconds, run.seconds,
                        over);
        } catch (const std::exception& error) {
            std::printf("%-22s failed: %s\n", s.what, error.what());
            status = 1;
        }
    }
    return status;
}
