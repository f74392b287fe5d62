// The noise figures of several runs as one table, the way a data sheet
// tabulates them: offset, RMS and peak-to-peak noise in microvolts, the
// effective and noise-free resolution, the density floor; as aligned text,
// Markdown or CSV. The runs' own columns (the setting, the channel) come
// first.
#pragma once

#include <string>
#include <vector>

#include "analysis/noise_analysis.h"

namespace kvtool {

enum class NoiseTableFormat { Text, Markdown, Csv };

struct NoiseTableRow {
    std::vector<std::string> labels;  // one per label column
    NoiseAnalysis analysis;
};

// The figure columns' names, after the label columns.
std::vector<std::string> noiseFigureColumns();

// One row's figure cells, as every format writes them ("-" for a figure too
// few readings cannot give).
std::vector<std::string> noiseFigureCells(const NoiseAnalysis& analysis);

std::string noiseTable(const std::vector<std::string>& labelColumns,
                       const std::vector<NoiseTableRow>& rows, NoiseTableFormat format);

}  // namespace kvtool
