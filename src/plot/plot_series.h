// The lines of a plot: the log's readings grouped by channel and source, on
// one time line in seconds from the first row. A reconnect is a gap: every
// line breaks there, so no line is drawn across readings that were never
// taken.
//
// The rows are seen twice, so that nothing grows with the log: PlotExtent
// takes what the axes need (the first and last time, the lowest and highest
// volts), and PlotBuilder then places each reading in its line, keeping
// only what is drawn (see DrawnRun). Rows without volts other than
// reconnects are left out. A plot draws the first MAX_PLOT_SERIES lines
// the log brings; the readings of any further ones are counted, not drawn
// (a log with a new source or channel in every row would otherwise hold a
// line for each row). The log is written in time order; a clock set
// back is put right: a line runs in the order of time, and a reconnect
// breaks the lines at its time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "plot/drawn_run.h"
#include "plot/log_reader.h"
#include "plot/plot_frame.h"

namespace kvtool {

// Far more than a log of this program holds (eight channels, live and scan):
// a legend that still fits beside the plot.
inline constexpr std::size_t MAX_PLOT_SERIES = 32;

struct PlotSeries {
    std::string label;  // "channel 2, scan"
    // Unbroken stretches of the line, each as drawn.
    std::vector<std::vector<DrawnPoint>> runs;
};

struct PlotData {
    std::string title;
    std::string startText;  // the first row's time as the log wrote it
    double spanSeconds = 0;
    PlotFrame frame;
    std::vector<PlotSeries> series;  // by channel, then source
    std::vector<double> reconnectSeconds;
    std::int64_t pointCount = 0;
    std::size_t drawnPointCount = 0;
    // Readings of the lines beyond MAX_PLOT_SERIES.
    std::int64_t undrawnCount = 0;
};

// The line a reading belongs to.
struct PlotSeriesKey {
    std::optional<int> channel;
    std::string source;

    bool operator==(const PlotSeriesKey&) const = default;
};
struct PlotSeriesKeyHash {
    std::size_t operator()(const PlotSeriesKey& key) const;
};

// Where a row stands on the time line: by its time, then its place in the log.
struct RowOrder {
    std::int64_t timeMicros = 0;
    std::int64_t line = 0;

    auto operator<=>(const RowOrder&) const = default;
};

// The first pass.
class PlotExtent {
  public:
    void add(const LoggedRow& row);

    // The readings to draw; those of the lines beyond the first
    // MAX_PLOT_SERIES are counted apart.
    std::int64_t pointCount() const { return pointCount_; }
    std::int64_t undrawnCount() const { return undrawnCount_; }

  private:
    friend class PlotBuilder;

    // The lines drawn, each with its place in series order.
    std::unordered_map<PlotSeriesKey, std::size_t, PlotSeriesKeyHash> series_;
    PlotSeriesKey lookup_;  // reused, so that finding a row's line allocates nothing
    std::int64_t undrawnCount_ = 0;

    std::optional<RowOrder> first_;
    std::string firstText_;
    std::int64_t lastMicros_ = 0;
    double lowestVolts_ = 0;
    double highestVolts_ = 0;
    std::int64_t pointCount_ = 0;
    std::vector<RowOrder> reconnects_;
};

// The second pass, over the same rows.
class PlotBuilder {
  public:
    PlotBuilder(PlotExtent extent, std::string title);

    void add(const LoggedRow& row);
    // The readings placed so far.
    std::int64_t pointCount() const { return pointCount_; }
    PlotData finish();

  private:
    struct OpenSeries {
        PlotSeriesKey key;
        // By the number of reconnects before them.
        std::map<std::size_t, DrawnRun> runs;
    };

    PlotExtent extent_;
    PlotData data_;
    std::int64_t start_ = 0;
    std::vector<OpenSeries> series_;  // in the order of extent_.series_
    std::int64_t pointCount_ = 0;
};

}  // namespace kvtool
