// The clock as the program sees it: seconds since midnight in hundredths, and
// the time of day and date as text.
#pragma once

#include <string>

#include "loop/clock_reading.h"

namespace kvtool {

// Whole hundredths since midnight (the clock truncated to hundredths).
long hundredthsSinceMidnight(const ClockReading& reading);

// hours x 3600 + minutes x 60 + seconds + hundredths / 100, as a single.
float secondsSinceMidnightOf(const ClockReading& reading);

// "hh:mm:ss", seconds rounded to the nearest (50 hundredths and more round
// up, carrying into minutes and hours): 23:59:59.60 gives "24:00:00".
std::string timeTextOf(const ClockReading& reading);

// "mm-dd-yyyy".
std::string dateTextOf(const ClockReading& reading);

}  // namespace kvtool
