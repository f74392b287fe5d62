// The machine's local time as the console reads it: the date and the seconds
// since midnight, for the terminal bindings.
#pragma once

#include <ctime>

#include "loop/clock_reading.h"

namespace kvtool {

class LocalClock {
  public:
    ClockReading read();

  private:
    // Waits read the clock on every pass; the broken-down local time changes
    // only with the second, so it is worked out once for each.
    std::tm localTime_{};
    std::time_t localTimeSecond_ = 0;
    bool haveLocalTime_ = false;
};

}  // namespace kvtool
