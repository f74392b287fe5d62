#include "plot/noise_views.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "plot/plot_axis.h"
#include "plot/svg_plot.h"

namespace kvtool {

namespace {

constexpr double PANEL_WIDTH = 340;
constexpr double PANEL_HEIGHT = 260;
constexpr double ROW_HEIGHT = PANEL_HEIGHT + 40;
constexpr double HEADING_HEIGHT = 40;
constexpr double AREA_LEFT = 62;
constexpr double AREA_TOP = 28;
constexpr double AREA_WIDTH = 258;
constexpr double AREA_HEIGHT = 180;
constexpr const char* LINE_COLOUR = "#1f5fbf";
constexpr const char* MARK_COLOUR = "#d62728";
constexpr const char* GRID_COLOUR = "#dddddd";

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

std::string text(double x, double y, const std::string& content, const char* anchor = "middle",
                 const char* extra = "") {
    return "<text x=\"" + number(x) + "\" y=\"" + number(y) + "\" text-anchor=\"" + anchor + "\"" +
           extra + ">" + escapeXml(content) + "</text>\n";
}

std::string line(double x1, double y1, double x2, double y2, const char* colour,
                 const char* extra = "") {
    return "<line x1=\"" + number(x1) + "\" y1=\"" + number(y1) + "\" x2=\"" + number(x2) +
           "\" y2=\"" + number(y2) + "\" stroke=\"" + colour + "\"" + extra + "/>\n";
}

std::string polyline(const std::vector<std::pair<double, double>>& points, const char* colour,
                     const char* extra = "") {
    std::string svg =
        "<polyline fill=\"none\" stroke=\"" + std::string(colour) + "\"" + extra + " points=\"";
    for (const auto& [x, y] : points) svg += number(x) + "," + number(y) + " ";
    return svg + "\"/>\n";
}

// A log axis over whole decades.
struct LogAxis {
    double lowDecade = 0;
    double highDecade = 1;
    double position(double value, double length) const {
        return (std::log10(value) - lowDecade) / (highDecade - lowDecade) * length;
    }
};

LogAxis logAxis(double low, double high) {
    LogAxis axis;
    axis.lowDecade = std::floor(std::log10(low));
    axis.highDecade = std::ceil(std::log10(high));
    if (axis.highDecade <= axis.lowDecade) axis.highDecade = axis.lowDecade + 1;
    return axis;
}

struct Panel {
    double left = 0;
    double top = 0;
    double x(double share) const { return left + AREA_LEFT + share * AREA_WIDTH; }
    double y(double share) const { return top + AREA_TOP + (1 - share) * AREA_HEIGHT; }
};

std::string frame(const Panel& panel, const std::string& title, const std::string& xLabel,
                  const std::string& yLabel) {
    std::string svg;
    svg += "<rect x=\"" + number(panel.x(0)) + "\" y=\"" + number(panel.y(1)) + "\" width=\"" +
           number(AREA_WIDTH) + "\" height=\"" + number(AREA_HEIGHT) +
           "\" fill=\"none\" stroke=\"#444\"/>\n";
    svg += text(panel.x(0.5), panel.top + 16, title, "middle", " font-weight=\"bold\"");
    svg += text(panel.x(0.5), panel.y(0) + 34, xLabel);
    svg += text(
        panel.left + 14, panel.y(0.5), yLabel, "middle",
        (" transform=\"rotate(-90 " + number(panel.left + 14) + " " + number(panel.y(0.5)) + ")\"")
            .c_str());
    return svg;
}

std::string decadeTicks(const Panel& panel, const LogAxis& axis, bool vertical,
                        const std::string& unit) {
    std::string svg;
    const double span = axis.highDecade - axis.lowDecade;
    for (double decade = axis.lowDecade; decade <= axis.highDecade; ++decade) {
        for (int step = 1; step <= 9; ++step) {
            const double share = (decade + std::log10(step) - axis.lowDecade) / span;
            if (share > 1.0 + 1e-9) break;
            const char* colour = step == 1 ? "#bbbbbb" : GRID_COLOUR;
            if (vertical) {
                svg += line(panel.x(0), panel.y(share), panel.x(1), panel.y(share), colour);
            } else {
                svg += line(panel.x(share), panel.y(0), panel.x(share), panel.y(1), colour);
            }
            if (step != 1) continue;
            const std::string label = engineeringText(std::pow(10.0, decade), unit);
            if (vertical) {
                svg += text(panel.x(0) - 4, panel.y(share) + 4, label, "end");
            } else {
                svg += text(panel.x(share), panel.y(0) + 16, label);
            }
        }
    }
    return svg;
}

std::string histogramPanel(const Panel& panel, const NoiseAnalysis& analysis) {
    std::string svg = frame(panel, "Histogram", "µV from the mean", "readings");
    if (!analysis.histogram || !analysis.stats) {
        return svg + text(panel.x(0.5), panel.y(0.5), "too few readings");
    }
    const NoiseHistogram& histogram = *analysis.histogram;
    const NoiseStats& stats = *analysis.stats;
    const double mean = stats.meanVolts;
    const double sigma = stats.sigmaVolts;
    const double low = (histogram.edgesVolts.front() - mean) * 1e6;
    const double high = (histogram.edgesVolts.back() - mean) * 1e6;
    const double reach = std::max({std::fabs(low), std::fabs(high), 3.0 * sigma * 1e6, 1e-3});
    const AxisScale xScale = niceAxisScale(-reach, reach);
    const std::size_t most = *std::max_element(histogram.counts.begin(), histogram.counts.end());
    const double binVolts = histogram.edgesVolts[1] - histogram.edgesVolts[0];
    const double n = static_cast<double>(analysis.readings);
    const double gaussianPeak = sigma > 0 ? n * binVolts / (sigma * std::sqrt(2 * std::numbers::pi))
                                          : static_cast<double>(most);
    const AxisScale yScale = niceAxisScale(0, std::max(static_cast<double>(most), gaussianPeak));
    const auto xShare = [&](double microvolts) {
        return (microvolts - xScale.low) / (xScale.high - xScale.low);
    };
    const auto yShare = [&](double readings) { return readings / yScale.high; };
    for (const double tick : xScale.ticks) {
        svg +=
            line(panel.x(xShare(tick)), panel.y(0), panel.x(xShare(tick)), panel.y(0) + 4, "#444");
        svg += text(panel.x(xShare(tick)), panel.y(0) + 16, tickLabel(tick, xScale.step));
    }
    for (const double tick : yScale.ticks) {
        svg +=
            line(panel.x(0) - 4, panel.y(yShare(tick)), panel.x(0), panel.y(yShare(tick)), "#444");
        svg += text(panel.x(0) - 6, panel.y(yShare(tick)) + 4, tickLabel(tick, yScale.step), "end");
    }
    for (std::size_t i = 0; i < histogram.counts.size(); ++i) {
        const double x0 = panel.x(xShare((histogram.edgesVolts[i] - mean) * 1e6));
        const double x1 = panel.x(xShare((histogram.edgesVolts[i + 1] - mean) * 1e6));
        const double y = panel.y(yShare(static_cast<double>(histogram.counts[i])));
        svg += "<rect x=\"" + number(x0) + "\" y=\"" + number(y) + "\" width=\"" +
               number(std::max(0.5, x1 - x0)) + "\" height=\"" + number(panel.y(0) - y) +
               "\" fill=\"#9fb8e0\" stroke=\"#5a7fbf\" stroke-width=\"0.5\"/>\n";
    }
    if (sigma > 0) {
        std::vector<std::pair<double, double>> gaussian;
        for (int i = 0; i <= 120; ++i) {
            const double microvolts = xScale.low + (xScale.high - xScale.low) * i / 120.0;
            const double z = microvolts / (sigma * 1e6);
            gaussian.emplace_back(panel.x(xShare(microvolts)),
                                  panel.y(yShare(gaussianPeak * std::exp(-0.5 * z * z))));
        }
        svg += polyline(gaussian, MARK_COLOUR, " stroke-width=\"1.5\"");
    }
    svg += line(panel.x(xShare(0)), panel.y(0), panel.x(xShare(0)), panel.y(1), "#222",
                " stroke-width=\"1.5\"");
    for (const double side : {-1.0, 1.0}) {
        const double at = panel.x(xShare(side * sigma * 1e6));
        svg += line(at, panel.y(0), at, panel.y(1), "#222", " stroke-dasharray=\"4 3\"");
    }
    svg += text(panel.x(1) - 4, panel.y(1) + 14,
                "mean " + engineeringText(mean, "V") + ", σ " + engineeringText(sigma, "V"), "end",
                " font-size=\"10\"");
    return svg;
}

std::string densityPanel(const Panel& panel, const NoiseAnalysis& analysis) {
    std::string svg = frame(panel, "Amplitude spectral density", "Hz", "V/√Hz");
    if (!analysis.density) return svg + text(panel.x(0.5), panel.y(0.5), "too few readings");
    const SpectralDensity& density = *analysis.density;
    double low = INFINITY, high = 0;
    for (std::size_t k = 1; k < density.hz.size(); ++k) {
        if (density.vPerRootHz[k] <= 0) continue;
        low = std::min(low, density.vPerRootHz[k]);
        high = std::max(high, density.vPerRootHz[k]);
    }
    if (!(high > 0)) return svg + text(panel.x(0.5), panel.y(0.5), "no noise");
    const LogAxis xAxis = logAxis(density.hz[1], density.hz.back());
    const LogAxis yAxis = logAxis(low, high);
    const auto xShare = [&](double hz) { return xAxis.position(hz, 1.0); };
    const auto yShare = [&](double value) { return yAxis.position(value, 1.0); };
    if (analysis.foldedFromHz && analysis.aliased) {
        const double from =
            panel.x(std::max(0.0, xShare(std::max(*analysis.foldedFromHz, density.hz[1]))));
        svg += "<rect x=\"" + number(from) + "\" y=\"" + number(panel.y(1)) + "\" width=\"" +
               number(panel.x(std::min(1.0, xShare(density.hz.back()))) - from) + "\" height=\"" +
               number(AREA_HEIGHT) + "\" fill=\"#f4d7c8\"/>\n";
        svg += text(panel.x(0.98), panel.y(0) - 6, "shaded: folded from above the Nyquist", "end",
                    " font-size=\"10\" fill=\"#a04010\"");
    }
    svg += decadeTicks(panel, xAxis, false, "");
    svg += decadeTicks(panel, yAxis, true, "");
    std::vector<std::pair<double, double>> points;
    for (std::size_t k = 1; k < density.hz.size(); ++k) {
        if (density.vPerRootHz[k] <= 0) continue;
        points.emplace_back(panel.x(xShare(density.hz[k])), panel.y(yShare(density.vPerRootHz[k])));
    }
    svg += polyline(points, LINE_COLOUR);
    if (const double floor = analysis.floorVPerRootHz(); floor > 0) {
        const double y = panel.y(std::clamp(yShare(floor), 0.0, 1.0));
        svg += line(panel.x(0), y, panel.x(1), y, "#2ca02c", " stroke-dasharray=\"5 3\"");
        svg += text(panel.x(0) + 4, y - 4, "floor " + engineeringText(floor, "V/√Hz"), "start",
                    " font-size=\"10\" fill=\"#2ca02c\"");
    }
    for (const SpectralPeak& peak : analysis.peaks) {
        if (!(peak.hz > 0) || !(peak.vPerRootHz > 0)) continue;
        const double x = panel.x(std::clamp(xShare(peak.hz), 0.0, 1.0));
        const double y = panel.y(std::clamp(yShare(peak.vPerRootHz), 0.0, 1.0));
        svg += "<circle cx=\"" + number(x) + "\" cy=\"" + number(y) +
               "\" r=\"3\" fill=\"none\" stroke=\"" + MARK_COLOUR + "\"/>\n";
        std::string label = peak.label.empty() ? number(peak.hz) + " Hz" : peak.label;
        label += ", " + engineeringText(peak.amplitudeVolts, "V");
        svg += text(x, y - 6, label, "middle", " font-size=\"9\" fill=\"#d62728\"");
    }
    return svg;
}

std::string allanPanel(const Panel& panel, const NoiseAnalysis& analysis) {
    std::string svg = frame(panel, "Allan deviation", "τ (s)", "V");
    if (!analysis.allan) return svg + text(panel.x(0.5), panel.y(0.5), "too few readings");
    const AllanDeviation& allan = *analysis.allan;
    double low = INFINITY, high = 0;
    for (const double value : allan.adevVolts) {
        if (value <= 0) continue;
        low = std::min(low, value);
        high = std::max(high, value);
    }
    if (!(high > 0)) return svg + text(panel.x(0.5), panel.y(0.5), "no noise");
    const LogAxis xAxis = logAxis(allan.tauSeconds.front(), allan.tauSeconds.back());
    const LogAxis yAxis = logAxis(low, high);
    svg += decadeTicks(panel, xAxis, false, "");
    svg += decadeTicks(panel, yAxis, true, "");
    std::vector<std::pair<double, double>> points;
    for (std::size_t i = 0; i < allan.tauSeconds.size(); ++i) {
        if (allan.adevVolts[i] <= 0) continue;
        const double x = panel.x(xAxis.position(allan.tauSeconds[i], 1.0));
        const double y = panel.y(yAxis.position(allan.adevVolts[i], 1.0));
        points.emplace_back(x, y);
        svg += "<circle cx=\"" + number(x) + "\" cy=\"" + number(y) + "\" r=\"2\" fill=\"" +
               LINE_COLOUR + "\"/>\n";
    }
    svg += polyline(points, LINE_COLOUR);
    return svg;
}

std::string viewRow(const NoiseView& view, double top) {
    std::string svg = text(8, top + 14, view.title, "start", " font-weight=\"bold\"");
    if (view.analysis.aliased) {
        svg += text(PANEL_WIDTH * 3 - 8, top + 14,
                    "set " + number(view.analysis.setRateHz) + " Hz, delivered " +
                        number(view.analysis.deliveredRateHz) + " readings/s: folded spectrum",
                    "end", " fill=\"#a04010\"");
    }
    svg += histogramPanel({0, top + 20}, view.analysis);
    svg += densityPanel({PANEL_WIDTH, top + 20}, view.analysis);
    svg += allanPanel({2 * PANEL_WIDTH, top + 20}, view.analysis);
    return svg;
}

std::string svgDocument(const std::string& heading, const std::vector<NoiseView>& views,
                        bool standalone) {
    const double height = HEADING_HEIGHT + ROW_HEIGHT * static_cast<double>(views.size());
    std::string svg;
    if (standalone) svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(PANEL_WIDTH * 3) +
           "\" height=\"" + number(height) + "\" viewBox=\"0 0 " + number(PANEL_WIDTH * 3) + " " +
           number(height) + "\" font-family=\"sans-serif\" font-size=\"11\">\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    svg += text(8, 24, heading, "start", " font-size=\"16\" font-weight=\"bold\"");
    for (std::size_t i = 0; i < views.size(); ++i)
        svg += viewRow(views[i], HEADING_HEIGHT + ROW_HEIGHT * static_cast<double>(i));
    return svg + "</svg>\n";
}

}  // namespace

std::string engineeringText(double value, const std::string& unit) {
    static const std::pair<double, const char*> PREFIXES[] = {
        {1e9, "G"},  {1e6, "M"},  {1e3, "k"},   {1, ""},     {1e-3, "m"},
        {1e-6, "µ"}, {1e-9, "n"}, {1e-12, "p"}, {1e-15, "f"}};
    if (value == 0 || !std::isfinite(value)) return "0" + (unit.empty() ? "" : " " + unit);
    const double magnitude = std::fabs(value);
    for (const auto& [scale, prefix] : PREFIXES) {
        if (magnitude >= scale * 0.9995 || scale == 1e-15) {
            const double scaled = value / scale;
            const double size = std::fabs(scaled);
            const int decimals = size >= 99.95 ? 0 : size >= 9.995 ? 1 : 2;
            char text[48];
            std::snprintf(text, sizeof text, "%.*f", decimals, scaled);
            std::string shown = text;
            // A decade label reads 10, not 10.0.
            if (shown.find('.') != std::string::npos) {
                while (shown.back() == '0') shown.pop_back();
                if (shown.back() == '.') shown.pop_back();
            }
            const std::string suffix = std::string(prefix) + unit;
            return suffix.empty() ? shown : shown + " " + suffix;
        }
    }
    return std::to_string(value);
}

std::string noiseReportSvg(const std::string& heading, const std::vector<NoiseView>& views) {
    return svgDocument(heading, views, true);
}

std::string noiseReportHtml(const std::string& heading,
                            const std::vector<std::string>& labelColumns,
                            const std::vector<NoiseTableRow>& rows,
                            const std::vector<NoiseView>& views) {
    std::string html = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
                       escapeXml(heading) +
                       "</title><style>body{font-family:sans-serif}table{border-collapse:collapse}"
                       "td,th{border:1px solid #ccc;padding:2px 6px;text-align:right}"
                       "svg{max-width:100%;height:auto}</style></head><body>\n<h1>" +
                       escapeXml(heading) + "</h1>\n<table>\n<tr>";
    for (const std::string& column : labelColumns) html += "<th>" + escapeXml(column) + "</th>";
    for (const std::string& column : noiseFigureColumns())
        html += "<th>" + escapeXml(column) + "</th>";
    html += "</tr>\n";
    for (const NoiseTableRow& row : rows) {
        html += "<tr>";
        for (const std::string& cell : row.labels) html += "<td>" + escapeXml(cell) + "</td>";
        for (const std::string& cell : noiseFigureCells(row.analysis))
            html += "<td>" + escapeXml(cell) + "</td>";
        html += "</tr>\n";
    }
    html += "</table>\n";
    for (const NoiseView& view : views) html += svgDocument("", {view}, false);
    return html + "</body></html>\n";
}

}  // namespace kvtool
