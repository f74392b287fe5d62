// The scan interval: its limits for the scan type and line speed, and its
// 24-bit count in the module's interval clock.
//
// The arithmetic is carried out in long double and rounded only where a value
// is stored, to the width of its field; the factors are single-precision
// constants, as the module's own timing figures are.
#pragma once

#include <string>

#include "core/session.h"

namespace kvtool {

struct ScanIntervalLimits {
    double minInterval = 0.0;      // seconds, before it is put on the clock grid
    float baudMinInterval = 0.0f;  // seconds to send one scan's bytes
    double maxInterval = 0.0;      // seconds, before it is put on the clock grid
    float intervalClock = 0.0f;    // counts per second: 3906.25 / 2^baudIndex
};

// The limits for the scan type, data points, word length, filter, averaging,
// sample rate and line speed; minInterval is already raised to the baud minimum.
ScanIntervalLimits scanIntervalLimits(const SessionState& state);

// The limits aligned down to the clock grid, as the dialog shows them.
double alignedMinInterval(const ScanIntervalLimits& limits);
double alignedMaxInterval(const ScanIntervalLimits& limits);

// An interval in seconds with every digit it holds and no more: the shortest
// text that reads back as the same double, so that a value printed can be
// given back unchanged ("4232.999936", "0.100352").
std::string intervalText(double seconds);

// "from 0.100352 to 4232.999936 seconds for this scan": the limits an entry
// is checked against, the grid values themselves. An entry is first put on
// the clock's grid (the tick at or below it, with 0.00005 s of tolerance
// upward), so each limit printed is accepted and the next tick beyond it is
// not.
std::string scanIntervalRangeText(const ScanIntervalLimits& limits);

// The count of an interval. The three parts are whole numbers of any range
// (an entry far outside the limits gives parts outside 0..255); interval is
// the time the count stands for: (count + 1) clock periods.
struct ScanIntervalCount {
    long double high = 0.0L;
    long double middle = 0.0L;
    long double low = 0.0L;
    double interval = 0.0;
};

ScanIntervalCount encodeScanInterval(double scanInterval, float intervalClock);

// An interval within the limits of the settings in force, put on the clock
// grid and stored with its count (scanInterval, intervalBytes,
// intervalCount): true. Outside them, an entry whose arithmetic leaves the
// finite range included, nothing is stored: false.
bool storeScanInterval(SessionState& state, double interval, const ScanIntervalLimits& limits);

}  // namespace kvtool
