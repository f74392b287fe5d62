// A minimal host for the emulator on a real line: signs the module on over a
// SerialPort in real time and times a run of conversions, for the pty test and
// the pacing benchmark. Waits block on the port's wake-up descriptor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link/serial_port.h"

namespace kvtool {

struct ProbeSettings {
    std::string device;
    int baudIndex = 0;   // 0 = 9600 .. 5 = 300
    int rateCode = 195;  // about 100 Hz
    int averagingExponent = 0;
};

struct ProbeRun {
    std::vector<std::uint32_t> counts;  // 24-bit readings
    double seconds = 0.0;               // from the first request to the last byte
    double lineLimitSeconds = 0.0;      // what the line and the conversions allow
};

// Each throws std::runtime_error with a clear message when an answer is
// missing or wrong.
void probeSignOn(SerialPort& port, const ProbeSettings& settings);
ProbeRun probeConversions(SerialPort& port, const ProbeSettings& settings, int count);

// The least time `count` conversion exchanges can take: each request frame
// (3 bytes) reaches the module, the echo goes out during the conversion, and
// the three data bytes follow the conversion.
double conversionLineLimit(const ProbeSettings& settings, int count);

}  // namespace kvtool
