#include "plot/svg_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <utility>
#include <vector>

#include "plot/plot_axis.h"

namespace kvtool {

namespace {

constexpr double WIDTH = 1040;  // the legend takes the right 260
constexpr double MIN_HEIGHT = 540;
constexpr double Y_LABEL_X = 16;
constexpr double AREA_LEFT = 100;  // room for ten-character volts labels
constexpr double AREA_TOP = 50;
constexpr double AREA_WIDTH = 650;
constexpr double AREA_HEIGHT = 400;
constexpr double LEGEND_LEFT = AREA_LEFT + AREA_WIDTH + 24;
constexpr double LEGEND_ROW = 18;
constexpr double TICK_LENGTH = 5;
constexpr std::size_t COLUMNS = static_cast<std::size_t>(AREA_WIDTH) + 1;  // the right edge too
constexpr std::size_t DRAWN_POINTS_PER_COLUMN = 4;

// Distinct at a glance; further lines take hues a golden angle apart.
constexpr const char* PALETTE[] = {"#1f5fbf", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                                   "#8c564b", "#e377c2", "#17becf", "#7f7f7f", "#bcbd22"};

std::string colourOf(std::size_t index) {
    if (index < std::size(PALETTE)) return PALETTE[index];
    const double hue = std::fmod(static_cast<double>(index) * 137.508, 360.0) / 60.0;
    const double chroma = 0.65;  // lightness 0.45, saturation 0.72
    const double x = chroma * (1 - std::fabs(std::fmod(hue, 2.0) - 1));
    const double m = 0.45 - chroma / 2;
    double r = 0, g = 0, b = 0;
    switch (static_cast<int>(hue)) {
        case 0:
            r = chroma, g = x;
            break;
        case 1:
            r = x, g = chroma;
            break;
        case 2:
            g = chroma, b = x;
            break;
        case 3:
            g = x, b = chroma;
            break;
        case 4:
            r = x, b = chroma;
            break;
        default:
            r = chroma, b = x;
            break;
    }
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", static_cast<int>(std::lround((r + m) * 255)),
                  static_cast<int>(std::lround((g + m) * 255)),
                  static_cast<int>(std::lround((b + m) * 255)));
    return text;
}

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// The length of the UTF-8 sequence at `at`, or 0 when it is not one.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    unsigned char secondLow = 0x80, secondHigh = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) secondLow = 0xA0;
        if (lead == 0xED) secondHigh = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) secondLow = 0x90;
        if (lead == 0xF4) secondHigh = 0x8F;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < secondLow || byte(at + 1) > secondHigh) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    }
    return length;
}

struct Frame {
    AxisScale time;
    AxisScale volts;
    TimeUnit unit;

    double x(double seconds) const {
        return AREA_LEFT +
               (seconds / unit.seconds - time.low) / (time.high - time.low) * AREA_WIDTH;
    }
    double y(double volts) const {
        return AREA_TOP +
               (this->volts.high - volts) / (this->volts.high - this->volts.low) * AREA_HEIGHT;
    }
};

Frame frameFor(const PlotData& data) {
    double lowest = 0, highest = 0;
    bool any = false;
    for (const PlotSeries& series : data.series) {
        for (const auto& run : series.runs) {
            for (const PlotPoint& point : run) {
                lowest = any ? std::min(lowest, point.volts) : point.volts;
                highest = any ? std::max(highest, point.volts) : point.volts;
                any = true;
            }
        }
    }
    Frame frame;
    frame.unit = timeUnitForSpan(data.spanSeconds);
    const double span = data.spanSeconds / frame.unit.seconds;
    frame.time = niceAxisScale(0, span > 0 ? span : 1);
    frame.volts = niceAxisScale(lowest, highest);
    return frame;
}

void writeAxes(std::string& svg, const Frame& frame, const PlotData& data) {
    const double areaRight = AREA_LEFT + AREA_WIDTH;
    const double areaBottom = AREA_TOP + AREA_HEIGHT;
    svg += "<g class=\"y-axis\">\n";
    for (const double tick : frame.volts.ticks) {
        const std::string y = number(frame.y(tick));
        svg += "<line x1=\"" + number(AREA_LEFT) + "\" y1=\"" + y + "\" x2=\"" + number(areaRight) +
               "\" y2=\"" + y + "\" stroke=\"#e4e4e4\"/>";
        svg += "<line x1=\"" + number(AREA_LEFT - TICK_LENGTH) + "\" y1=\"" + y + "\" x2=\"" +
               number(AREA_LEFT) + "\" y2=\"" + y + "\" stroke=\"black\"/>";
        svg += "<text x=\"" + number(AREA_LEFT - TICK_LENGTH - 3) + "\" y=\"" + y +
               "\" text-anchor=\"end\" dominant-baseline=\"middle\">" +
               tickLabel(tick, frame.volts.step) + "</text>\n";
    }
    svg += "</g>\n";
    svg += "<g class=\"x-axis\">\n";
    for (const double tick : frame.time.ticks) {
        const std::string x = number(frame.x(tick * frame.unit.seconds));
        svg += "<line x1=\"" + x + "\" y1=\"" + number(AREA_TOP) + "\" x2=\"" + x + "\" y2=\"" +
               number(areaBottom) + "\" stroke=\"#e4e4e4\"/>";
        svg += "<line x1=\"" + x + "\" y1=\"" + number(areaBottom) + "\" x2=\"" + x + "\" y2=\"" +
               number(areaBottom + TICK_LENGTH) + "\" stroke=\"black\"/>";
        svg += "<text x=\"" + x + "\" y=\"" + number(areaBottom + TICK_LENGTH + 14) +
               "\" text-anchor=\"middle\">" + tickLabel(tick, frame.time.step) + "</text>\n";
    }
    svg += "</g>\n";
    svg += "<rect class=\"plot-area\" x=\"" + number(AREA_LEFT) + "\" y=\"" + number(AREA_TOP) +
           "\" width=\"" + number(AREA_WIDTH) + "\" height=\"" + number(AREA_HEIGHT) +
           "\" fill=\"none\" stroke=\"black\"/>\n";
    const std::string middleY = number(AREA_TOP + AREA_HEIGHT / 2);
    svg += "<text class=\"y-label\" x=\"" + number(Y_LABEL_X) + "\" y=\"" + middleY +
           "\" text-anchor=\"middle\" transform=\"rotate(-90 " + number(Y_LABEL_X) + " " + middleY +
           ")\">volts (V)</text>\n";
    svg += "<text class=\"x-label\" x=\"" + number(AREA_LEFT + AREA_WIDTH / 2) + "\" y=\"" +
           number(areaBottom + 40) + "\" text-anchor=\"middle\">time since start (" +
           frame.unit.symbol + ")</text>\n";
    svg += "<text class=\"span\" x=\"" + number(AREA_LEFT + AREA_WIDTH / 2) + "\" y=\"" +
           number(areaBottom + 60) + "\" text-anchor=\"middle\">start " +
           escapeXml(data.startText) + ", span " + spanText(data.spanSeconds) + "</text>\n";
}

void writeReconnects(std::string& svg, const Frame& frame, const PlotData& data) {
    if (data.reconnectSeconds.empty()) return;
    svg += "<g class=\"reconnects\" stroke=\"#808080\" stroke-dasharray=\"4 3\">\n";
    for (const double seconds : data.reconnectSeconds) {
        const std::string x = number(frame.x(seconds));
        svg += "<line x1=\"" + x + "\" y1=\"" + number(AREA_TOP) + "\" x2=\"" + x + "\" y2=\"" +
               number(AREA_TOP + AREA_HEIGHT) + "\"><title>reconnect " + spanText(seconds) +
               " after the start" + "</title></line>\n";
    }
    svg += "</g>\n";
}

// The points of a run as drawn. A run with more readings than the area has
// room for keeps, in each pixel column, its first, lowest, highest and last
// point in time order: the line looks the same, and a day's log stays a file
// a browser opens quickly.
std::vector<std::pair<double, double>> drawnPoints(const std::vector<PlotPoint>& run,
                                                   const Frame& frame) {
    std::vector<std::pair<double, double>> points;
    points.reserve(std::min(run.size(), DRAWN_POINTS_PER_COLUMN * COLUMNS));
    for (const PlotPoint& point : run)
        points.emplace_back(frame.x(point.seconds), frame.y(point.volts));
    if (points.size() <= DRAWN_POINTS_PER_COLUMN * COLUMNS) return points;

    std::vector<std::pair<double, double>> kept;
    const auto column = [](double x) { return std::floor(x - AREA_LEFT); };
    for (std::size_t first = 0; first < points.size();) {
        std::size_t last = first, lowest = first, highest = first;
        while (last + 1 < points.size() &&
               column(points[last + 1].first) == column(points[first].first)) {
            ++last;
            // Lower volts are drawn further down, at a larger y.
            if (points[last].second > points[lowest].second) lowest = last;
            if (points[last].second < points[highest].second) highest = last;
        }
        std::size_t chosen[] = {first, lowest, highest, last};
        std::sort(std::begin(chosen), std::end(chosen));
        for (std::size_t i = 0; i < std::size(chosen); ++i) {
            if (i == 0 || chosen[i] != chosen[i - 1]) kept.push_back(points[chosen[i]]);
        }
        first = last + 1;
    }
    return kept;
}

void writeSeries(std::string& svg, const Frame& frame, const PlotData& data) {
    for (std::size_t index = 0; index < data.series.size(); ++index) {
        const PlotSeries& series = data.series[index];
        const std::string colour = colourOf(index);
        svg += "<g class=\"series\" stroke=\"" + colour + "\" fill=\"none\" stroke-width=\"1.5\">";
        svg += "<title>" + escapeXml(series.label) + "</title>\n";
        for (const auto& run : series.runs) {
            svg += "<polyline points=\"";
            const std::vector<std::pair<double, double>> points = drawnPoints(run, frame);
            for (std::size_t i = 0; i < points.size(); ++i) {
                if (i > 0) svg += ' ';
                svg += number(points[i].first) + "," + number(points[i].second);
            }
            svg += "\"/>\n";
            // A lone reading draws no line; a dot shows it.
            if (run.size() == 1) {
                svg += "<circle cx=\"" + number(frame.x(run[0].seconds)) + "\" cy=\"" +
                       number(frame.y(run[0].volts)) + "\" r=\"2.5\" fill=\"" + colour +
                       "\" stroke=\"none\"/>\n";
            }
        }
        svg += "</g>\n";
    }
}

void writeLegend(std::string& svg, const PlotData& data) {
    svg += "<g class=\"legend\">\n";
    double y = AREA_TOP + 8;
    const auto entry = [&](const std::string& stroke, const char* dashes, const std::string& text) {
        svg += "<line x1=\"" + number(LEGEND_LEFT) + "\" y1=\"" + number(y) + "\" x2=\"" +
               number(LEGEND_LEFT + 24) + "\" y2=\"" + number(y) + "\" stroke=\"" + stroke +
               "\" stroke-width=\"2\"" + dashes + "/>";
        svg += "<text x=\"" + number(LEGEND_LEFT + 30) + "\" y=\"" + number(y) +
               "\" dominant-baseline=\"middle\">" + text + "</text>\n";
        y += LEGEND_ROW;
    };
    for (std::size_t index = 0; index < data.series.size(); ++index) {
        entry(colourOf(index), "", escapeXml(data.series[index].label));
    }
    if (!data.reconnectSeconds.empty()) {
        entry("#808080", " stroke-dasharray=\"4 3\"", "reconnect (lines break)");
    }
    svg += "</g>\n";
}

}  // namespace

std::string escapeXml(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c >= 0x80) {
            const std::size_t length = utf8SequenceLength(text, at);
            if (length == 0) {
                escaped += "\xEF\xBF\xBD";  // the replacement character
                ++at;
            } else {
                escaped += text.substr(at, length);
                at += length;
            }
            continue;
        }
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\'':
                escaped += "&apos;";
                break;
            default:
                escaped += c < ' ' ? ' ' : static_cast<char>(c);
                break;
        }
        ++at;
    }
    return escaped;
}

std::string renderPlotSvg(const PlotData& data) {
    const Frame frame = frameFor(data);
    const double legendBottom =
        AREA_TOP + 8 + LEGEND_ROW * static_cast<double>(data.series.size() + 1);
    const std::string height = number(std::max(MIN_HEIGHT, legendBottom + 20));
    const std::string title = "Volts against time: " + escapeXml(data.title);

    std::string svg;
    svg.reserve(4096 + data.pointCount * 14);
    svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(WIDTH) + "\" height=\"" +
           height + "\" viewBox=\"0 0 " + number(WIDTH) + " " + height +
           "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    svg += "<title>" + title + "</title>\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    svg += "<text class=\"title\" x=\"" + number(WIDTH / 2) +
           "\" y=\"28\" text-anchor=\"middle\" font-size=\"16\">" + title + "</text>\n";
    writeAxes(svg, frame, data);
    writeReconnects(svg, frame, data);
    writeSeries(svg, frame, data);
    writeLegend(svg, data);
    svg += "</svg>\n";
    return svg;
}

}  // namespace kvtool
