// The noise of a run drawn as a data sheet draws it, as self-contained SVG:
// the histogram with its mean, +/- sigma and the Gaussian of the same mean
// and sigma; the amplitude spectral density on log-log axes with a decade
// grid, its floor, the lines marked and named, and the folded part shaded
// when the line could not deliver the set rate; the Allan deviation on
// log-log axes. One row of the three per run.
#pragma once

#include <string>
#include <vector>

#include "analysis/noise_analysis.h"
#include "analysis/noise_table.h"

namespace kvtool {

struct NoiseView {
    std::string title;  // what the run was: its setting or its channel
    NoiseAnalysis analysis;
};

// One SVG document, a row of views per run under the heading.
std::string noiseReportSvg(const std::string& heading, const std::vector<NoiseView>& views);

// One HTML document: the heading, the table of figures and each run's row of
// views inline (no scripts, no links).
std::string noiseReportHtml(const std::string& heading,
                            const std::vector<std::string>& labelColumns,
                            const std::vector<NoiseTableRow>& rows,
                            const std::vector<NoiseView>& views);

// "3.21 µV", "499.770 mV", "1.50 nV/√Hz": three significant digits and an
// SI prefix.
std::string engineeringText(double value, const std::string& unit);

}  // namespace kvtool
