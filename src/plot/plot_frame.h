// Where a plot's readings stand in the drawing: the plot area's place in the
// SVG, the axes' scales for the readings' ranges, and the mapping from a
// reading (seconds since the first row, volts) to a point of the area.
#pragma once

#include <cstddef>

#include "plot/plot_axis.h"

namespace kvtool {

inline constexpr double PLOT_AREA_LEFT = 100;  // room for ten-character volts labels
inline constexpr double PLOT_AREA_TOP = 50;
inline constexpr double PLOT_AREA_WIDTH = 650;
inline constexpr double PLOT_AREA_HEIGHT = 400;
// The pixel columns of the area, its right edge included.
inline constexpr std::size_t PLOT_COLUMNS = static_cast<std::size_t>(PLOT_AREA_WIDTH) + 1;

struct PlotFrame {
    AxisScale time;  // in `unit`s
    AxisScale volts;
    TimeUnit unit{"s", 1};

    double x(double seconds) const {
        return PLOT_AREA_LEFT +
               (seconds / unit.seconds - time.low) / (time.high - time.low) * PLOT_AREA_WIDTH;
    }
    double y(double volts) const {
        return PLOT_AREA_TOP +
               (this->volts.high - volts) / (this->volts.high - this->volts.low) * PLOT_AREA_HEIGHT;
    }
    // The pixel column of x, from 0 at the area's left edge.
    static std::size_t column(double x);
};

// The time axis runs from the first row to the last, spanSeconds later; the
// volts axis covers the lowest and highest reading.
PlotFrame plotFrameFor(double spanSeconds, double lowestVolts, double highestVolts);

}  // namespace kvtool
