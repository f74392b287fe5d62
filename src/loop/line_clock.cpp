#include "loop/line_clock.h"

#include "loop/clock_text.h"

namespace kvtool {

float LineClock::secondsSinceMidnight() {
    return secondsSinceMidnightOf(readClock());
}

std::string LineClock::timeText() {
    return timeTextOf(readClock());
}

std::string LineClock::dateText() {
    return dateTextOf(readClock());
}

}  // namespace kvtool
