#include "loop/clock_text.h"

#include <cmath>
#include <cstdio>

namespace kvtool {

namespace {
constexpr long HUNDREDTHS_PER_DAY = 8640000;
}

long hundredthsSinceMidnight(const ClockReading& reading) {
    // The small allowance keeps a reading such as 1.23 s, held in binary as
    // 1.2299999..., from losing a hundredth it really has.
    const long hundredths =
        static_cast<long>(std::floor(reading.secondsSinceMidnight * 100.0 + 1e-6));
    if (hundredths < 0) return 0;
    return hundredths < HUNDREDTHS_PER_DAY ? hundredths : HUNDREDTHS_PER_DAY - 1;
}

float secondsSinceMidnightOf(const ClockReading& reading) {
    return static_cast<float>(static_cast<double>(hundredthsSinceMidnight(reading)) / 100.0);
}

std::string timeTextOf(const ClockReading& reading) {
    const long seconds = (hundredthsSinceMidnight(reading) + 50) / 100;
    // Room for any long, so the compiler can see nothing is cut; the clock
    // never gives more than 24:00:00.
    char text[72];
    std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
    return text;
}

std::string dateTextOf(const ClockReading& reading) {
    char text[24];
    std::snprintf(text, sizeof text, "%02d-%02d-%04d", reading.month, reading.day, reading.year);
    return text;
}

}  // namespace kvtool
