#include "plot/plot_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "plot/plot_series.h"
#include "testing/config_file_fixture.h"

namespace kvtool {
namespace {

using Point = std::pair<double, double>;

const std::string HEADER =
    "time,source,scan,channel,control,count,volts,gain,word_length,polarity,sample_rate_hz,"
    "averaging,message\r\n";

// One log row; the columns the plot does not use hold plausible values.
std::string row(const std::string& time, const std::string& source, int channel,
                const std::string& volts) {
    const std::string scan = source == "scan" ? "1" : "";
    return time + "," + source + "," + scan + "," + std::to_string(channel) + ",0,8388607," +
           volts + ",1,24,bipolar,10.00064,0,\r\n";
}

std::string at(int seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "2026-12-24T09:%02d:%02d.000+01:00", seconds / 60,
                  seconds % 60);
    return text;
}

struct PlotRun {
    int status = -1;
    std::string out;
    std::string err;
};

PlotRun plot(const std::vector<std::string>& arguments) {
    std::ostringstream out, err;
    PlotRun run;
    run.status = runPlotCommand(arguments, out, err);
    run.out = out.str();
    run.err = err.str();
    return run;
}

struct Element {
    std::string tag;      // from "<name" to ">"
    std::string content;  // up to "</name>"; empty for a self-closing element
};

// The elements of one name in `text`, in order; the plot nests none of them.
std::vector<Element> elements(const std::string& text, const std::string& name) {
    std::vector<Element> found;
    for (std::size_t at = text.find("<" + name + " "); at != std::string::npos;
         at = text.find("<" + name + " ", at + 1)) {
        const std::size_t tagEnd = text.find('>', at);
        if (tagEnd == std::string::npos) break;
        Element element{text.substr(at, tagEnd + 1 - at), {}};
        if (text[tagEnd - 1] != '/') {
            const std::size_t close = text.find("</" + name + ">", tagEnd);
            element.content = text.substr(tagEnd + 1, close - tagEnd - 1);
        }
        found.push_back(element);
    }
    return found;
}

std::string attribute(const std::string& tag, const std::string& name) {
    const std::size_t start = tag.find(" " + name + "=\"");
    if (start == std::string::npos) return {};
    const std::size_t valueStart = start + name.size() + 3;
    return tag.substr(valueStart, tag.find('"', valueStart) - valueStart);
}

double number(const std::string& tag, const std::string& name) {
    const std::string value = attribute(tag, name);
    EXPECT_FALSE(value.empty()) << "no " << name << " in " << tag;
    return value.empty() ? NAN : std::stod(value);
}

// What a test needs to see of a drawn plot, read back from the SVG text.
struct Picture {
    struct Series {
        std::string label;
        std::string stroke;
        std::vector<std::vector<Point>> polylines;
    };
    double left = 0, top = 0, width = 0, height = 0;  // the plot area
    std::vector<Series> series;
    std::map<std::string, double> yTicks;  // label -> y
    std::map<std::string, double> xTicks;  // label -> x
    std::vector<std::string> legend;
    std::vector<double> reconnectXs;

    explicit Picture(const std::string& svg) {
        bool area = false;
        for (const Element& rect : elements(svg, "rect")) {
            if (attribute(rect.tag, "class") != "plot-area") continue;
            left = number(rect.tag, "x"), top = number(rect.tag, "y");
            width = number(rect.tag, "width"), height = number(rect.tag, "height");
            area = true;
        }
        EXPECT_TRUE(area) << "no plot area";
        for (const Element& group : elements(svg, "g")) {
            const std::string kind = attribute(group.tag, "class");
            if (kind == "series") {
                Series s;
                const std::size_t title = group.content.find("<title>");
                EXPECT_NE(title, std::string::npos) << "a line without its name";
                if (title != std::string::npos) {
                    s.label = group.content.substr(
                        title + 7, group.content.find("</title>", title) - title - 7);
                }
                s.stroke = attribute(group.tag, "stroke");
                for (const Element& polyline : elements(group.content, "polyline")) {
                    std::istringstream list(attribute(polyline.tag, "points"));
                    std::vector<Point> points;
                    Point point;
                    char comma = 0;
                    while (list >> point.first >> comma >> point.second) points.push_back(point);
                    s.polylines.push_back(points);
                }
                series.push_back(s);
            }
            for (const Element& text : elements(group.content, "text")) {
                if (kind == "y-axis") yTicks[text.content] = number(text.tag, "y");
                if (kind == "x-axis") xTicks[text.content] = number(text.tag, "x");
                if (kind == "legend") legend.push_back(text.content);
            }
            if (kind == "reconnects") {
                for (const Element& line : elements(group.content, "line")) {
                    reconnectXs.push_back(number(line.tag, "x1"));
                }
            }
        }
    }

    const Series* find(const std::string& label) const {
        for (const Series& s : series) {
            if (s.label == label) return &s;
        }
        ADD_FAILURE() << "no line " << label;
        return nullptr;
    }
};

class PlotCommand : public ::testing::Test {
  protected:
    testing::ConfigDirectory directory;

    // Plots `log` and returns the SVG, after checking it is well-formed XML.
    std::string plotLog(const std::string& log, PlotRun* result = nullptr) {
        directory.write("log.csv", log);
        const PlotRun run =
            plot({directory.path("log.csv"), "--output", directory.path("plot.svg")});
        EXPECT_EQ(run.status, PLOT_DONE) << run.err;
        if (result != nullptr) *result = run;
        expectWellFormed("plot.svg");
        return directory.read("plot.svg");
    }

    void expectWellFormed(const std::string& name) {
        const std::string command = "xmllint --noout '" + directory.path(name) + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << name << " is not well-formed XML";
    }
};

TEST_F(PlotCommand, DrawsOneLinePerChannelAndSourceOnLabelledAxes) {
    PlotRun run;
    const std::string svg =
        plotLog(HEADER + row(at(0), "live", 1, "-2.000000") + row(at(5), "scan", 2, "1.000000") +
                    row(at(10), "live", 1, "0.000000") + row(at(12), "offset calibration", 1, "") +
                    row(at(15), "live", 2, " 0.5") + row(at(20), "scan", 2, "-1.000000") +
                    row(at(30), "live", 1, "2.000000"),
                &run);
    const Picture picture(svg);

    // Volts run from -2 V (bottom) to 2 V (top), time from 0 to 30 s.
    const auto where = [&](double seconds, double volts) {
        return Point{picture.left + seconds / 30 * picture.width,
                     picture.top + (2 - volts) / 4 * picture.height};
    };
    const std::map<std::string, std::vector<Point>> expected = {
        {"channel 1, live", {where(0, -2), where(10, 0), where(30, 2)}},
        {"channel 2, live", {where(15, 0.5)}},
        {"channel 2, scan", {where(5, 1), where(20, -1)}},
    };
    ASSERT_EQ(picture.series.size(), expected.size());
    for (const auto& [label, points] : expected) {
        SCOPED_TRACE(label);
        const Picture::Series* series = picture.find(label);
        ASSERT_NE(series, nullptr);
        ASSERT_EQ(series->polylines.size(), 1u);
        ASSERT_EQ(series->polylines[0].size(), points.size());
        for (std::size_t i = 0; i < points.size(); ++i) {
            EXPECT_NEAR(series->polylines[0][i].first, points[i].first, 0.01);
            EXPECT_NEAR(series->polylines[0][i].second, points[i].second, 0.01);
        }
    }
    EXPECT_NE(picture.series[0].stroke, picture.series[1].stroke);
    EXPECT_NE(picture.series[1].stroke, picture.series[2].stroke);
    EXPECT_NE(picture.series[0].stroke, picture.series[2].stroke);
    EXPECT_EQ(picture.legend,
              (std::vector<std::string>{"channel 1, live", "channel 2, live", "channel 2, scan"}));

    // The tick labels stand where the points of their value are drawn.
    ASSERT_TRUE(picture.yTicks.count("2.0") && picture.yTicks.count("-2.0") &&
                picture.yTicks.count("0.0"));
    EXPECT_NEAR(picture.yTicks.at("2.0"), where(0, 2).second, 0.01);
    EXPECT_NEAR(picture.yTicks.at("0.0"), where(0, 0).second, 0.01);
    EXPECT_NEAR(picture.yTicks.at("-2.0"), where(0, -2).second, 0.01);
    ASSERT_TRUE(picture.xTicks.count("0") && picture.xTicks.count("30"));
    EXPECT_NEAR(picture.xTicks.at("0"), where(0, 0).first, 0.01);
    EXPECT_NEAR(picture.xTicks.at("30"), where(30, 0).first, 0.01);

    EXPECT_NE(svg.find(">volts (V)</text>"), std::string::npos);
    EXPECT_NE(svg.find(">time since start (s)</text>"), std::string::npos);
    EXPECT_NE(svg.find(">start 2026-12-24T09:00:00.000+01:00, span 30.000 s</text>"),
              std::string::npos);
    EXPECT_NE(svg.find("<title>Volts against time: " + directory.path("log.csv") + "</title>"),
              std::string::npos);
    // Self-contained: nothing to fetch, nothing to run.
    for (const char* outside : {"<script", "href", "@import", "url("}) {
        EXPECT_EQ(svg.find(outside), std::string::npos) << outside;
    }
    EXPECT_EQ(run.out, "kvtool36: wrote " + directory.path("plot.svg") +
                           ": 3 lines, 6 readings over 30.000 s\n");
    EXPECT_EQ(run.err, "");
}

// A log with a new source in every row (a fault, or another program's log)
// draws the first lines it brings and counts the readings of the others;
// those take no part in the axes either.
TEST_F(PlotCommand, DrawsTheFirstLinesOfALogWithALineForEveryRow) {
    std::string log = HEADER;
    for (int i = 0; i < static_cast<int>(MAX_PLOT_SERIES) + 8; ++i) {
        const bool beyond = i >= static_cast<int>(MAX_PLOT_SERIES);
        log += row(at(i), "source " + std::to_string(i), i % 3, beyond ? "9.5" : "1");
    }
    log += row(at(60), "source 1", 1, "-1");  // a line already drawn goes on
    PlotRun run;
    const Picture picture(plotLog(log, &run));
    ASSERT_EQ(picture.series.size(), MAX_PLOT_SERIES);
    for (std::size_t i = 0; i < MAX_PLOT_SERIES; ++i) {
        EXPECT_NE(picture.legend.end(),
                  std::find(picture.legend.begin(), picture.legend.end(),
                            "channel " + std::to_string(i % 3) + ", source " + std::to_string(i)))
            << i;
    }
    const Picture::Series* goesOn = picture.find("channel 1, source 1");
    ASSERT_NE(goesOn, nullptr);
    EXPECT_EQ(goesOn->polylines.at(0).size(), 2u);
    // Volts from -1 to 1 V and time up to a minute: the undrawn 9.5 V at
    // 32 to 39 s widen nothing.
    EXPECT_TRUE(picture.yTicks.count("1.0") && !picture.yTicks.count("9.0")) << run.err;
    EXPECT_EQ(run.err, "kvtool36: " + directory.path("log.csv") +
                           ": 8 readings not drawn: a plot draws the first 32 lines (channel "
                           "and source) of the log\n");
    EXPECT_EQ(run.out, "kvtool36: wrote " + directory.path("plot.svg") +
                           ": 32 lines, 33 readings over 1 min 00.0 s\n");
}

TEST_F(PlotCommand, AReconnectBreaksEveryLineAndIsMarked) {
    const std::string svg = plotLog(HEADER + row(at(0), "live", 1, "1") +
                                    row(at(10), "live", 1, "2") + row(at(10), "scan", 3, "0") +
                                    row(at(20), "reconnect", 1, "") + row(at(30), "live", 1, "1") +
                                    row(at(35), "scan", 3, "1") + row(at(40), "live", 1, "2"));
    const Picture picture(svg);
    ASSERT_EQ(picture.series.size(), 2u);
    EXPECT_EQ(picture.series[0].polylines.size(), 2u);
    EXPECT_EQ(picture.series[0].polylines[0].size(), 2u);
    EXPECT_EQ(picture.series[0].polylines[1].size(), 2u);
    EXPECT_EQ(picture.series[1].polylines.size(), 2u);
    // A lone reading on either side of the gap still shows, as a dot.
    EXPECT_EQ(elements(svg, "circle").size(), 2u);
    ASSERT_EQ(picture.reconnectXs.size(), 1u);
    EXPECT_NEAR(picture.reconnectXs[0], picture.left + picture.width / 2, 0.01);
    EXPECT_EQ(picture.legend.back(), "reconnect (lines break)");
}

TEST_F(PlotCommand, AlwaysDrawsInsideTheAxesWhateverTheReadings) {
    struct Shape {
        const char* name;
        std::string rows;
        std::size_t points;
    };
    std::string many;
    for (int i = 0; i < 2000; ++i) {
        char time[64];
        std::snprintf(time, sizeof time, "2026-12-24T%02d:%02d:%02d.%03d+01:00", 9 + i / 36000,
                      i / 600 % 60, i / 10 % 60, i % 10 * 100);
        many += row(time, "live", 0, std::to_string(std::sin(i / 500.0) * 4.5));
    }
    const Shape shapes[] = {
        {"one reading", row(at(3), "live", 4, "1.5"), 1},
        {"constant volts", row(at(0), "live", 4, "4.5") + row(at(9), "live", 4, "4.5"), 2},
        {"zero volts only", row(at(0), "scan", 4, "0") + row(at(9), "scan", 4, "-0"), 2},
        // Ranges too small for tick steps in a double, and the largest volts read.
        {"the smallest volts", row(at(0), "live", 4, "4.9e-324"), 1},
        {"volts a hair apart", row(at(0), "live", 4, "0") + row(at(9), "live", 4, "5e-324"), 2},
        {"volts far apart", row(at(0), "live", 4, "-9.9e14") + row(at(9), "live", 4, "9.9e14"), 2},
        {"thousands", many, 2000},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const Picture picture(plotLog(HEADER + shape.rows));
        ASSERT_EQ(picture.series.size(), 1u);
        ASSERT_EQ(picture.series[0].polylines.size(), 1u);
        const std::vector<Point>& points = picture.series[0].polylines[0];
        EXPECT_EQ(points.size(), shape.points);
        for (const Point& p : points) {
            ASSERT_TRUE(p.first >= picture.left && p.first <= picture.left + picture.width);
            ASSERT_TRUE(p.second > picture.top && p.second < picture.top + picture.height);
        }
        EXPECT_GE(picture.yTicks.size(), 3u);
        EXPECT_GE(picture.xTicks.size(), 2u);
    }
}

TEST_F(PlotCommand, ALongLogKeepsTheShapeOfItsLineInFewerPoints) {
    // A day at ten readings a second would be 864000; a tenth of a second
    // apart, 100000 readings of a slow wave with one spike down to -9 V.
    constexpr int READINGS = 100000;
    std::string log = HEADER;
    for (int i = 0; i < READINGS; ++i) {
        char time[64];
        std::snprintf(time, sizeof time, "2026-12-24T%02d:%02d:%02d.%03d+01:00", 9 + i / 36000,
                      i / 600 % 60, i / 10 % 60, i % 10 * 100);
        const double volts = i == READINGS / 2 + 7 ? -9.0 : std::sin(i / 5000.0) * 4.0;
        log += row(time, "live", 0, std::to_string(volts));
    }
    PlotRun run;
    const std::string svg = plotLog(log, &run);
    const Picture picture(svg);
    ASSERT_EQ(picture.series.size(), 1u);
    ASSERT_EQ(picture.series[0].polylines.size(), 1u);
    const std::vector<Point>& points = picture.series[0].polylines[0];
    EXPECT_LE(points.size(), 4 * static_cast<std::size_t>(picture.width + 1));
    EXPECT_GE(points.size(), static_cast<std::size_t>(picture.width));
    EXPECT_LT(svg.size(), 200000u);
    EXPECT_NE(run.out.find(": 1 line, 100000 readings over 2 h 46 min 40 s"), std::string::npos);

    // The first and last readings, the spike and the wave's crests all stay.
    ASSERT_TRUE(picture.yTicks.count("-10") && picture.yTicks.count("4"));
    const double spikeY =
        picture.yTicks.at("-10") - (picture.yTicks.at("-10") - picture.yTicks.at("4")) / 14;
    ASSERT_TRUE(picture.xTicks.count("0.0") && picture.xTicks.count("3.0"));
    const double lastHours = (READINGS - 1) / 36000.0;
    EXPECT_NEAR(points.front().first, picture.xTicks.at("0.0"), 0.01);
    EXPECT_NEAR(points.back().first,
                picture.xTicks.at("0.0") +
                    lastHours / 3 * (picture.xTicks.at("3.0") - picture.xTicks.at("0.0")),
                0.01);
    double lowest = points[0].second, highest = points[0].second;
    for (std::size_t i = 1; i < points.size(); ++i) {
        ASSERT_LE(points[i - 1].first, points[i].first) << "drawn out of time order";
        lowest = std::max(lowest, points[i].second);
        highest = std::min(highest, points[i].second);
    }
    EXPECT_NEAR(lowest, spikeY, 0.01);
    EXPECT_NEAR(highest, picture.yTicks.at("4"), 0.05);
}

TEST_F(PlotCommand, ChoosesTheTimeUnitBySpanOnOneAbsoluteTimeLine) {
    const struct {
        std::string first, last, unit, span;
    } cases[] = {
        {"2026-12-24T09:00:00.000+01:00", "2026-12-24T09:00:42.250+01:00", "s", "42.250 s"},
        {"2026-12-24T09:00:00.000+01:00", "2026-12-24T09:45:30.000+01:00", "min", "45 min 30.0 s"},
        {"2026-12-24T09:00:00.000+01:00", "2026-12-24T14:02:03.000+01:00", "h", "5 h 02 min 03 s"},
        // Across midnight.
        {"2026-12-24T23:59:30.000+01:00", "2026-12-25T00:00:30.000+01:00", "s", "1 min 00.0 s"},
        // The hour the clocks go back: the later row has the earlier local time.
        {"2026-10-25T02:59:59.500+02:00", "2026-10-25T02:00:00.500+01:00", "s", "1.000 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last);
        const std::string svg =
            plotLog(HEADER + row(c.first, "live", 1, "1") + row(c.last, "live", 1, "2"));
        EXPECT_NE(svg.find(">time since start (" + c.unit + ")</text>"), std::string::npos);
        EXPECT_NE(svg.find(">start " + c.first + ", span " + c.span + "</text>"),
                  std::string::npos);
        const Picture picture(svg);
        ASSERT_EQ(picture.series.size(), 1u);
        ASSERT_EQ(picture.series[0].polylines[0].size(), 2u);
        EXPECT_LT(picture.series[0].polylines[0][0].first, picture.series[0].polylines[0][1].first);
    }
}

TEST_F(PlotCommand, PlotsALogCutShortAndNamesTheLinesItSkipped) {
    PlotRun run;
    const std::string log = HEADER + row(at(0), "live", 1, "1") + row(at(1), "live", 1, "bad") +
                            row(at(2), "live", 1, "3") + "2026-12-24T09:00:03.000+01:00,li";
    const Picture picture(plotLog(log, &run));
    ASSERT_EQ(picture.series.size(), 1u);
    EXPECT_EQ(picture.series[0].polylines[0].size(), 2u);
    EXPECT_EQ(run.err, "kvtool36: " + directory.path("log.csv") +
                           " line 3: skipped: the volts 'bad' are not a number\n"
                           "kvtool36: " +
                           directory.path("log.csv") +
                           " line 5: skipped: the log ends inside it (cut short)\n");
}

TEST_F(PlotCommand, AQuoteNeverClosedCostsOnlyItsOwnRow) {
    // The row a crash or an editor left with an open quote in its message.
    const auto broken = [](int seconds) {
        std::string text = row(at(seconds), "live", 1, "9");
        return text.insert(text.size() - 2, "\"oops");
    };
    std::string log = HEADER;
    for (int i = 0; i < 6; ++i) log += row(at(i * 2), "live", 1, std::to_string(i));
    log.insert(log.find(at(6)), broken(5));
    PlotRun run;
    Picture picture(plotLog(log, &run));
    ASSERT_EQ(picture.series.size(), 1u);
    EXPECT_EQ(picture.series[0].polylines[0].size(), 6u);
    EXPECT_EQ(run.err, "kvtool36: " + directory.path("log.csv") +
                           " line 5: skipped: a quoted field in it is never closed\n");
    EXPECT_NE(run.out.find(": 1 line, 6 readings over 10.000 s"), std::string::npos);

    // Each such row is counted, the first ten named.
    log = HEADER;
    for (int i = 0; i < 13; ++i) log += row(at(i * 2), "live", 1, "1") + broken(i * 2 + 1);
    picture = Picture(plotLog(log, &run));
    EXPECT_EQ(picture.series[0].polylines[0].size(), 13u);
    EXPECT_NE(run.err.find(" line 21: skipped: a quoted field in it is never closed\n"),
              std::string::npos);
    EXPECT_EQ(run.err.find(" line 23: "), std::string::npos);
    EXPECT_NE(run.err.find("kvtool36: " + directory.path("log.csv") + ": 3 more rows skipped\n"),
              std::string::npos);
}

TEST_F(PlotCommand, EscapesTheFileNameAndTheLogsTextsForXml) {
    // The last byte is not UTF-8, as in a name made on another system.
    const std::string name = "a&b<c>'\"\xFF.csv";
    directory.write(name,
                    HEADER + row(at(0), "odd & <new>", 1, "1") + row(at(1), "odd & <new>", 1, "2"));
    const PlotRun run = plot({directory.path(name), "--output", directory.path("plot.svg")});
    ASSERT_EQ(run.status, PLOT_DONE) << run.err;
    expectWellFormed("plot.svg");
    const std::string svg = directory.read("plot.svg");
    EXPECT_NE(svg.find("<title>Volts against time: " + directory.path("") +
                       "a&amp;b&lt;c&gt;&apos;&quot;\xEF\xBF\xBD.csv</title>"),
              std::string::npos);
    EXPECT_EQ(Picture(svg).legend, (std::vector<std::string>{"channel 1, odd &amp; &lt;new&gt;"}));
}

TEST_F(PlotCommand, RefusesWhatItCannotPlotWithStatusTwoAndTheReason) {
    directory.write("letter.txt", "Dear operator,\nthis is not a log.\n");
    directory.write("header.csv", HEADER);
    directory.write("novolts.csv", HEADER + row(at(0), "reconnect", 1, ""));
    directory.write("unreadable.csv",
                    HEADER + row("09:00", "live", 1, "1") + row(at(1), "live", 1, "x"));
    directory.write("log.csv", HEADER + row(at(0), "live", 1, "1"));
    const std::string log = directory.path("log.csv");
    const std::string svg = directory.path("plot.svg");
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "kvtool36 plot: which log? give the log file to plot\n"},
        {{log}, "kvtool36 plot: --output FILE.svg is missing: where should the plot go?\n"},
        {{log, "--output"}, "kvtool36 plot: --output needs a file path\n"},
        {{log, "--output", "--help"}, "kvtool36 plot: --output needs a file path\n"},
        {{log, "--output", svg, "--colour"}, "kvtool36 plot: unknown option '--colour'\n"},
        {{log, log, "--output", svg},
         "kvtool36 plot: one log at a time: '" + log + "' and '" + log + "'\n"},
        {{directory.path("missing.csv"), "--output", svg},
         "kvtool36: can't read the log " + directory.path("missing.csv") +
             ": No such file or directory\n"},
        {{directory.path(""), "--output", svg},
         "kvtool36: can't read the log " + directory.path("") + ": Is a directory\n"},
        {{directory.path("letter.txt"), "--output", svg},
         "kvtool36: " + directory.path("letter.txt") +
             " line 1: not a data log: the header has no 'time' column\n"},
        {{directory.path("header.csv"), "--output", svg},
         "kvtool36: " + directory.path("header.csv") + ": no readings to plot: no row has volts\n"},
        {{directory.path("novolts.csv"), "--output=" + svg},
         "kvtool36: " + directory.path("novolts.csv") +
             ": no readings to plot: no row has volts\n"},
        {{directory.path("unreadable.csv"), "--output", svg},
         "kvtool36: " + directory.path("unreadable.csv") +
             " line 2: skipped: the time '09:00' is not a time with its UTC offset\n"
             "kvtool36: " +
             directory.path("unreadable.csv") +
             " line 3: skipped: the volts 'x' are not a number\n"
             "kvtool36: " +
             directory.path("unreadable.csv") + ": no readings to plot: no row could be read\n"},
        {{log, "--output", log},
         "kvtool36: the output " + log + " is the log itself; the plot would replace it\n"},
    };
    for (const auto& [arguments, message] : cases) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        const PlotRun run = plot(arguments);
        EXPECT_EQ(run.status, PLOT_REFUSED);
        // The usage follows a misunderstood command line.
        EXPECT_EQ(run.err.substr(0, message.size()), message);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(directory.entries(),
                  (std::set<std::string>{"letter.txt", "header.csv", "novolts.csv",
                                         "unreadable.csv", "log.csv"}));
    }
    EXPECT_EQ(directory.read("log.csv"), HEADER + row(at(0), "live", 1, "1"));
}

TEST_F(PlotCommand, AFailedWriteSaysWhyAndLeavesNoFileBehind) {
    directory.write("log.csv", HEADER + row(at(0), "live", 1, "1"));
    std::filesystem::create_directory(directory.path("taken.svg"));
    const std::pair<std::string, std::string> cases[] = {
        {directory.path("nowhere/plot.svg"), "No such file or directory"},
        {directory.path("taken.svg"), "Is a directory"},
    };
    for (const auto& [output, reason] : cases) {
        SCOPED_TRACE(output);
        const PlotRun run = plot({directory.path("log.csv"), "--output", output});
        EXPECT_EQ(run.status, PLOT_WRITE_FAILED);
        EXPECT_EQ(run.err, "kvtool36: can't write the plot " + output + ": " + reason + "\n");
        EXPECT_EQ(directory.entries(), (std::set<std::string>{"log.csv", "taken.svg"}));
        EXPECT_TRUE(std::filesystem::is_empty(directory.path("taken.svg")));
    }
}

TEST_F(PlotCommand, ReplacesAnEarlierPlotWhole) {
    directory.write("plot.svg", std::string(100000, 'x'));
    const std::string svg = plotLog(HEADER + row(at(0), "live", 1, "1"));
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_EQ(directory.entries(), (std::set<std::string>{"log.csv", "plot.svg"}));
}

}  // namespace
}  // namespace kvtool
