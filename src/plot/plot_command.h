// kvtool36 plot LOG.csv --output FILE.svg: volts against time from a data
// log, drawn as an SVG file.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kvtool {

inline constexpr int PLOT_DONE = 0;
inline constexpr int PLOT_WRITE_FAILED = 1;
inline constexpr int PLOT_REFUSED = 2;  // usage, or a log that cannot be read

// arguments are those after "plot".
int runPlotCommand(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

std::string plotUsageText();

}  // namespace kvtool
