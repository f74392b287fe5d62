#include "plot/plot_axis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kvtool {

namespace {

constexpr double TARGET_TICK_INTERVALS = 6;
// A smaller range is one value: its tick steps would sink into the doubles
// that are too small to hold their digits.
constexpr double SMALLEST_RANGE = 1e-30;

double niceStep(double range) {
    const double rough = range / TARGET_TICK_INTERVALS;
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    const double fraction = rough / power;
    const double nice = fraction < 1.5 ? 1 : fraction < 3.5 ? 2 : fraction < 7.5 ? 5 : 10;
    return nice * power;
}

int decimalsFor(double step) {
    return std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
}

}  // namespace

AxisScale niceAxisScale(double minimum, double maximum) {
    const double magnitude = std::max(std::fabs(minimum), std::fabs(maximum));
    if (!(maximum - minimum > std::max(magnitude * 1e-12, SMALLEST_RANGE))) {
        // One value: a range around it, so that the line lies in the middle.
        const double pad = magnitude * 0.1 > SMALLEST_RANGE ? magnitude * 0.1 : 1.0;
        minimum -= pad;
        maximum += pad;
    }
    AxisScale scale;
    scale.step = niceStep(maximum - minimum);
    const double lowIndex = std::floor(minimum / scale.step + 1e-9);
    const double highIndex = std::ceil(maximum / scale.step - 1e-9);
    scale.low = lowIndex * scale.step;
    scale.high = highIndex * scale.step;
    for (double index = lowIndex; index <= highIndex + 0.5; index += 1) {
        scale.ticks.push_back(index * scale.step);
    }
    return scale;
}

TimeUnit timeUnitForSpan(double spanSeconds) {
    if (spanSeconds < 120) return {"s", 1};
    if (spanSeconds < 2 * 3600) return {"min", 60};
    return {"h", 3600};
}

std::string tickLabel(double value, double step) {
    if (std::fabs(value) < step * 1e-6) value = 0;
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimalsFor(step), value);
    return text;
}

std::string spanText(double seconds) {
    char text[64];
    if (seconds < 60) {
        std::snprintf(text, sizeof text, "%.3f s", seconds);
    } else if (seconds < 3600) {
        // Rounded first, so that 59.96 s into a minute reads as the next one.
        const double tenths = std::round(seconds * 10) / 10;
        const double minutes = std::floor(tenths / 60);
        std::snprintf(text, sizeof text, "%.0f min %04.1f s", minutes, tenths - minutes * 60);
    } else {
        const long long whole = std::llround(seconds);
        std::snprintf(text, sizeof text, "%lld h %02lld min %02lld s", whole / 3600,
                      whole / 60 % 60, whole % 60);
    }
    return text;
}

}  // namespace kvtool
