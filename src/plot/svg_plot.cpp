/*
 * Builds the SVG text of a plot by appending to one string. renderPlotSvg sizes the page and then
 * calls the writers in painting order: axes and grid first, then reconnect marks, then the series,
 * then the legend, so that later shapes lie over earlier ones. Positions on the time and volts
 * axes come from the PlotFrame in the data, while the layout around the area comes from the
 * constants here. Text taken from the log or the caller passes through escapeXml before it enters
 * the markup.
 */
#include "plot/svg_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "plot/plot_axis.h"
#include "plot/plot_frame.h"

namespace kvtool {

namespace {

constexpr double WIDTH = 1040;  // the legend takes the right 260
constexpr double MIN_HEIGHT = 540;
constexpr double Y_LABEL_X = 16;
constexpr double AREA_LEFT = PLOT_AREA_LEFT;
constexpr double AREA_TOP = PLOT_AREA_TOP;
constexpr double AREA_WIDTH = PLOT_AREA_WIDTH;
constexpr double AREA_HEIGHT = PLOT_AREA_HEIGHT;
constexpr double LEGEND_LEFT = AREA_LEFT + AREA_WIDTH + 24;
constexpr double LEGEND_ROW = 18;
constexpr double TICK_LENGTH = 5;
constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// Distinct at a glance; further lines take hues a golden angle apart.
constexpr const char* PALETTE[] = {"#1f5fbf", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                                   "#8c564b", "#e377c2", "#17becf", "#7f7f7f", "#bcbd22"};

// Past the palette, the colour is worked out from hue, chroma and lightness. Index 10 gives a hue
// of 1375.08 mod 360 = 295.08 degrees, or 4.918 sixths of the circle, so case 4 applies with x =
// 0.597. Adding m = 0.125 and scaling to 255 gives 184, 32 and 198, which is #b820c6.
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
    // Seven characters and the terminator. The channels stay between 32 and 198, so each fills
    // exactly two hex digits.
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", static_cast<int>(std::lround((r + m) * 255)),
                  static_cast<int>(std::lround((g + m) * 255)),
                  static_cast<int>(std::lround((b + m) * 255)));
    return text;
}

// Two decimals keep a coordinate to a hundredth of a pixel and its text short; renderPlotSvg's
// estimate of the size counts on that.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// The length of the UTF-8 sequence at `at`, or 0 when it is not one.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // The caller must pass an index inside the text, since the lead byte is read before any length
    // is checked.
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    unsigned char secondLow = 0x80, secondHigh = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After E0 a second byte below A0 would spell a character that fits in two bytes; F0 with
        // a second byte below 90 is the same case for three. Such overlong forms are not valid
        // UTF-8.
        if (lead == 0xE0) secondLow = 0xA0;
        if (lead == 0xED) secondHigh = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) secondLow = 0x90;
        // F4 8F BF BF is U+10FFFF, the last code point, so a larger second byte is out of range.
        if (lead == 0xF4) secondHigh = 0x8F;
    } else {
        // Bytes 80 to BF only continue a sequence, C0 and C1 could only start overlong forms, and
        // F5 and above lie beyond Unicode.
        return 0;
    }
    // This has to come before the reads below, which would otherwise run past the end of a text
    // cut off inside a character.
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < secondLow || byte(at + 1) > secondHigh) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    }
    return length;
}

// U+FFFE and U+FFFF are UTF-8 but no characters of an XML document.
bool isNonCharacterOfXml(std::string_view sequence) {
    return sequence == "\xEF\xBF\xBE" || sequence == "\xEF\xBF\xBF";
}

void writeAxes(std::string& svg, const PlotFrame& frame, const PlotData& data) {
    const double areaRight = AREA_LEFT + AREA_WIDTH;
    const double areaBottom = AREA_TOP + AREA_HEIGHT;
    svg += "<g class=\"y-axis\">\n";
    for (const double tick : frame.volts.ticks) {
        // SVG's y grows downwards; frame.y already turns the axis over, putting the highest volts
        // at AREA_TOP.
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
        // Ticks are counted in the frame's unit while frame.x takes seconds and divides by the
        // unit itself. With a unit of 60 seconds, tick 5 is passed as 300.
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
    // The label is rotated about its own anchor point, so the same coordinates appear in the
    // position and in the rotation; changing one alone would swing the text elsewhere.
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

void writeReconnects(std::string& svg, const PlotFrame& frame, const PlotData& data) {
    if (data.reconnectSeconds.empty()) return;
    svg += "<g class=\"reconnects\" stroke=\"#808080\" stroke-dasharray=\"4 3\">\n";
    // The stroke and dashes are inherited from the group. Browsers show the title inside a line as
    // its tooltip.
    for (const double seconds : data.reconnectSeconds) {
        const std::string x = number(frame.x(seconds));
        svg += "<line x1=\"" + x + "\" y1=\"" + number(AREA_TOP) + "\" x2=\"" + x + "\" y2=\"" +
               number(AREA_TOP + AREA_HEIGHT) + "\"><title>reconnect " + spanText(seconds) +
               " after the start" + "</title></line>\n";
    }
    svg += "</g>\n";
}

void writeSeries(std::string& svg, const PlotData& data) {
    for (std::size_t index = 0; index < data.series.size(); ++index) {
        const PlotSeries& series = data.series[index];
        // The legend calls colourOf with the same index, which is what ties an entry to its line.
        const std::string colour = colourOf(index);
        svg += "<g class=\"series\" stroke=\"" + colour + "\" fill=\"none\" stroke-width=\"1.5\">";
        svg += "<title>" + escapeXml(series.label) + "</title>\n";
        for (const auto& run : series.runs) {
            svg += "<polyline points=\"";
            for (std::size_t i = 0; i < run.size(); ++i) {
                if (i > 0) svg += ' ';
                svg += number(run[i].x) + "," + number(run[i].y);
            }
            svg += "\"/>\n";
            // A lone reading draws no line; a dot shows it.
            if (run.size() == 1) {
                svg += "<circle cx=\"" + number(run[0].x) + "\" cy=\"" + number(run[0].y) +
                       "\" r=\"2.5\" fill=\"" + colour + "\" stroke=\"none\"/>\n";
            }
        }
        svg += "</g>\n";
    }
}

void writeLegend(std::string& svg, const PlotData& data) {
    svg += "<g class=\"legend\">\n";
    double y = AREA_TOP + 8;
    // Draws one row and moves y down for the next, so the order of the calls is the order on the
    // page. The text goes in as it is, so callers escape it first; dashes must be empty or begin
    // with a space, because it follows another attribute directly.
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
    // This is the condition under which writeReconnects draws, so the entry appears just when
    // there are marks to explain.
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
                escaped += REPLACEMENT_CHARACTER;
                // Only one byte is skipped, so that the next is tried as a new start and a valid
                // character after a broken one survives. A three-byte character cut to two bytes
                // therefore gives two replacement characters.
                ++at;
            } else if (isNonCharacterOfXml(text.substr(at, length))) {
                escaped += REPLACEMENT_CHARACTER;
                // The sequence is well formed, so it is passed over whole and leaves a single
                // replacement character.
                at += length;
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
                // Tabs and line breaks become spaces along with the other control characters below
                // the space.
                escaped += c < ' ' ? ' ' : static_cast<char>(c);
                break;
        }
        ++at;
    }
    return escaped;
}

std::string renderPlotSvg(const PlotData& data) {
    const PlotFrame& frame = data.frame;
    // The extra row leaves room for the reconnect entry, whether or not it is drawn. With 24
    // series the legend ends at 508 and the minimum height holds; with 25 it ends at 526 and the
    // page grows to 546.
    const double legendBottom =
        AREA_TOP + 8 + LEGEND_ROW * static_cast<double>(data.series.size() + 1);
    const std::string height = number(std::max(MIN_HEIGHT, legendBottom + 20));
    const std::string title = "Volts against time: " + escapeXml(data.title);

    std::string svg;
    // A point such as "123.45,123.45 " takes 14 characters; the 4096 is for the markup around the
    // points. A low estimate costs only a reallocation.
    svg.reserve(4096 + data.drawnPointCount * 14);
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
    writeSeries(svg, data);
    writeLegend(svg, data);
    svg += "</svg>\n";
    return svg;
}

}  // namespace kvtool
