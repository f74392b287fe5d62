#include "loop/local_clock.h"

#include <time.h>

namespace kvtool {

ClockReading LocalClock::read() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    if (!haveLocalTime_ || now.tv_sec != localTimeSecond_) {
        localtime_r(&now.tv_sec, &localTime_);
        localTimeSecond_ = now.tv_sec;
        haveLocalTime_ = true;
    }
    const struct tm& local = localTime_;
    ClockReading reading;
    reading.year = local.tm_year + 1900;
    reading.month = local.tm_mon + 1;
    reading.day = local.tm_mday;
    // A leap second (tm_sec 60) must not reach 86400.
    const int second = local.tm_sec > 59 ? 59 : local.tm_sec;
    reading.secondsSinceMidnight = local.tm_hour * 3600.0 + local.tm_min * 60.0 + second +
                                   static_cast<double>(now.tv_nsec) / 1e9;
    return reading;
}

}  // namespace kvtool
