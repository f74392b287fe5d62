#include "analysis/allan_deviation.h"

#include <cmath>
#include <cstddef>

namespace kvtool {

AllanDeviation overlappingAllanDeviation(const std::vector<double>& values, double sampleRateHz) {
    AllanDeviation allan;
    const std::size_t n = values.size();
    if (n < 3 || !(sampleRateHz > 0.0)) return allan;
    // Running sums of the readings less their mean: the mean over m readings
    // from j is (sum[j + m] - sum[j]) / m. Extended precision keeps a million
    // readings' sums exact enough for the differences.
    long double mean = 0.0L;
    for (const double value : values) mean += value;
    mean /= static_cast<long double>(n);
    std::vector<long double> sum(n + 1, 0.0L);
    for (std::size_t i = 0; i < n; ++i) sum[i + 1] = sum[i] + (values[i] - mean);

    for (std::size_t m = 1; 2 * m < n; m *= 2) {
        long double squares = 0.0L;
        const std::size_t terms = n - 2 * m + 1;
        for (std::size_t j = 0; j < terms; ++j) {
            const long double step = sum[j + 2 * m] - 2.0L * sum[j + m] + sum[j];
            squares += step * step;
        }
        const long double m2 = static_cast<long double>(m) * static_cast<long double>(m);
        const long double variance = squares / (2.0L * m2 * static_cast<long double>(terms));
        allan.tauSeconds.push_back(static_cast<double>(m) / sampleRateHz);
        allan.adevVolts.push_back(static_cast<double>(std::sqrt(variance)));
    }
    return allan;
}

}  // namespace kvtool
