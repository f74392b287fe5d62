// The overlapping Allan deviation of evenly spaced readings at octave-spaced
// averaging times: how much the mean over tau moves from one tau to the
// next. White noise falls as 1/sqrt(tau); drift makes it rise again.
#pragma once

#include <vector>

namespace kvtool {

struct AllanDeviation {
    std::vector<double> tauSeconds;
    std::vector<double> adevVolts;
};

// tau = m / sampleRateHz for m = 1, 2, 4 ... while 2m < the number of
// readings; empty for fewer than three readings.
AllanDeviation overlappingAllanDeviation(const std::vector<double>& values, double sampleRateHz);

}  // namespace kvtool
