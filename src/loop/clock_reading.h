// One reading of the clock: the date and the seconds since midnight at full
// precision, as the terminal, the subcommands' clock and the test world give it.
#pragma once

namespace kvtool {

struct ClockReading {
    int year = 2000;
    int month = 1;
    int day = 1;
    double secondsSinceMidnight = 0.0;  // 0 <= value < 86400, full precision
};

}  // namespace kvtool
