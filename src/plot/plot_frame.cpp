#include "plot/plot_frame.h"

#include <algorithm>
#include <cmath>

namespace kvtool {

std::size_t PlotFrame::column(double x) {
    // Every reading lies inside the area; the bounds only guard the memory
    // a column's entry takes.
    const double column = std::floor(x - PLOT_AREA_LEFT);
    return static_cast<std::size_t>(std::clamp(column, 0.0, static_cast<double>(PLOT_COLUMNS - 1)));
}

PlotFrame plotFrameFor(double spanSeconds, double lowestVolts, double highestVolts) {
    PlotFrame frame;
    frame.unit = timeUnitForSpan(spanSeconds);
    const double span = spanSeconds / frame.unit.seconds;
    frame.time = niceAxisScale(0, span > 0 ? span : 1);
    frame.volts = niceAxisScale(lowestVolts, highestVolts);
    return frame;
}

}  // namespace kvtool
