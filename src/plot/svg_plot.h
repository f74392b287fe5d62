// Writes a plot as one self-contained SVG document: no scripts, no external
// fonts, images or links, so any browser opens it on its own.
#pragma once

#include <string>
#include <string_view>

#include "plot/plot_series.h"

namespace kvtool {

std::string renderPlotSvg(const PlotData& data);

// Text made safe for XML character data and attribute values: the five
// markup characters escaped, bytes that are not UTF-8, control characters
// and the two that XML leaves out (U+FFFE, U+FFFF) replaced, since any of
// them would make the document unreadable.
std::string escapeXml(std::string_view text);

}  // namespace kvtool
