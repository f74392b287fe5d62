// The day as the program's clock counts it: seconds since midnight, in
// single precision, back to 0 at midnight.
#pragma once

namespace kvtool {

// A scan adds it to midnightOffset for every date change it sees, and the
// waits measure what is left of the day against it. A single, as the clock
// and the scan's times are.
inline constexpr float SECONDS_PER_DAY = 86400.0f;

}  // namespace kvtool
