// The lines of a plot: the log's readings grouped by channel and source, on
// one time line in seconds from the first row. A reconnect is a gap: every
// line breaks there, so no line is drawn across readings that were never
// taken.
#pragma once

#include <string>
#include <vector>

#include "plot/log_reader.h"

namespace kvtool {

struct PlotPoint {
    double seconds = 0;  // since the first row
    double volts = 0;
};

struct PlotSeries {
    std::string label;  // "channel 2, scan"
    // Unbroken stretches of the line, each in time order.
    std::vector<std::vector<PlotPoint>> runs;
};

struct PlotData {
    std::string title;
    std::string startText;  // the first row's time as the log wrote it
    double spanSeconds = 0;
    std::vector<PlotSeries> series;  // by channel, then source
    std::vector<double> reconnectSeconds;
    std::size_t pointCount = 0;
};

// Rows without volts other than reconnects are left out.
PlotData buildPlotData(std::vector<LoggedRow> rows, const std::string& title);

}  // namespace kvtool
