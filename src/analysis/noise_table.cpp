#include "analysis/noise_table.h"

#include <algorithm>
#include <cstdio>

namespace kvtool {

namespace {

const char* const NO_FIGURE = "-";

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    // No "-0.000" for a figure that rounds to nothing.
    std::string shown = text;
    if (shown.front() == '-' && shown.find_first_not_of("-0.") == std::string::npos)
        shown.erase(0, 1);
    return shown;
}

std::string csvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (const char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

}  // namespace

std::vector<std::string> noiseFigureColumns() {
    return {"readings",       "delivered_hz",    "offset_uV",     "rms_uV", "peak_to_peak_uV",
            "effective_bits", "noise_free_bits", "floor_nV_rtHz", "aliased"};
}

std::vector<std::string> noiseFigureCells(const NoiseAnalysis& analysis) {
    std::vector<std::string> cells = {
        std::to_string(analysis.readings),
        analysis.deliveredRateHz > 0.0 ? fixed(analysis.deliveredRateHz, 2) : NO_FIGURE};
    if (const auto& stats = analysis.stats) {
        cells.push_back(fixed(stats->meanVolts * 1e6, 1));
        cells.push_back(fixed(stats->sigmaVolts * 1e6, 3));
        cells.push_back(fixed(stats->peakToPeakVolts * 1e6, 2));
        cells.push_back(fixed(stats->effectiveBits, 2));
        cells.push_back(fixed(stats->noiseFreeBits, 2));
    } else {
        cells.insert(cells.end(), 5, NO_FIGURE);
    }
    cells.push_back(analysis.density ? fixed(analysis.floorVPerRootHz() * 1e9, 1) : NO_FIGURE);
    cells.push_back(analysis.aliased ? "yes" : "no");
    return cells;
}

std::string noiseTable(const std::vector<std::string>& labelColumns,
                       const std::vector<NoiseTableRow>& rows, NoiseTableFormat format) {
    std::vector<std::string> header = labelColumns;
    for (const std::string& column : noiseFigureColumns()) header.push_back(column);
    std::vector<std::vector<std::string>> body;
    for (const NoiseTableRow& row : rows) {
        std::vector<std::string> cells = row.labels;
        cells.resize(labelColumns.size());
        for (std::string& cell : noiseFigureCells(row.analysis)) cells.push_back(std::move(cell));
        body.push_back(std::move(cells));
    }

    std::string out;
    if (format == NoiseTableFormat::Csv) {
        const auto line = [&out](const std::vector<std::string>& cells) {
            for (std::size_t i = 0; i < cells.size(); ++i)
                out += (i ? "," : "") + csvField(cells[i]);
            out += "\r\n";
        };
        line(header);
        for (const auto& cells : body) line(cells);
        return out;
    }
    std::vector<std::size_t> widths(header.size(), 0);
    for (std::size_t i = 0; i < header.size(); ++i) widths[i] = header[i].size();
    for (const auto& cells : body)
        for (std::size_t i = 0; i < cells.size(); ++i)
            widths[i] = std::max(widths[i], cells[i].size());
    const bool markdown = format == NoiseTableFormat::Markdown;
    const auto line = [&](const std::vector<std::string>& cells) {
        std::string text = markdown ? "|" : "";
        for (std::size_t i = 0; i < cells.size(); ++i) {
            // Labels to the left, figures to the right.
            const std::string pad(widths[i] - cells[i].size(), ' ');
            const bool left = i < labelColumns.size();
            text += (markdown ? " " : (i ? "  " : "")) + (left ? cells[i] + pad : pad + cells[i]) +
                    (markdown ? " |" : "");
        }
        while (!markdown && !text.empty() && text.back() == ' ') text.pop_back();
        out += text + "\n";
    };
    line(header);
    if (markdown) {
        std::string rule = "|";
        for (std::size_t i = 0; i < header.size(); ++i)
            rule += (i < labelColumns.size() ? " :" : " ") + std::string(widths[i] - 1, '-') +
                    (i < labelColumns.size() ? " |" : ": |");
        out += rule + "\n";
    }
    for (const auto& cells : body) line(cells);
    return out;
}

}  // namespace kvtool
