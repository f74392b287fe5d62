// Axis scales with round tick steps (1, 2 or 5 times a power of ten), the
// unit of the time axis chosen by the span, and the texts of both.
#pragma once

#include <string>
#include <vector>

namespace kvtool {

struct AxisScale {
    double low = 0;
    double high = 1;
    double step = 1;
    std::vector<double> ticks;  // from low to high, both included
};

// Covers [minimum, maximum] with about five to ten ticks; a single value
// gets a range around it.
AxisScale niceAxisScale(double minimum, double maximum);

struct TimeUnit {
    const char* symbol;  // "s", "min", "h"
    double seconds;
};

TimeUnit timeUnitForSpan(double spanSeconds);

// A tick label with as many decimals as the step needs and no "-0".
std::string tickLabel(double value, double step);

// "12.345 s", "3 min 04.5 s", "2 h 03 min 04 s".
std::string spanText(double seconds);

}  // namespace kvtool
