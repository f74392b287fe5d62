// kvtool36 plot --noise LOG.csv: the noise figures of a recorded data log,
// one row per source, channel and setting, as a table on standard output, and with
// --output the noise views as SVG or HTML.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kvtool {

// arguments are those after "plot", --noise among them.
int runNoisePlotCommand(const std::vector<std::string>& arguments, std::ostream& out,
                        std::ostream& err);

}  // namespace kvtool
