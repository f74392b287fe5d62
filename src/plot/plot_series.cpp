#include "plot/plot_series.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>

#include "datalog/log_row.h"

namespace kvtool {

namespace {

// The sources in the order the legend lists them; others follow by name.
int sourceRank(const std::string& source) {
    static constexpr std::string_view KNOWN[] = {LOG_SOURCE_LIVE, LOG_SOURCE_SCAN,
                                                 LOG_SOURCE_OFFSET_CALIBRATION,
                                                 LOG_SOURCE_FULL_SCALE_CALIBRATION};
    for (int i = 0; i < static_cast<int>(std::size(KNOWN)); ++i) {
        if (source == KNOWN[i]) return i;
    }
    return static_cast<int>(std::size(KNOWN));
}

struct SeriesKey {
    std::optional<int> channel;
    std::string source;

    bool operator<(const SeriesKey& other) const {
        return std::make_tuple(channel, sourceRank(source), std::cref(source)) <
               std::make_tuple(other.channel, sourceRank(other.source), std::cref(other.source));
    }
};

std::string labelOf(const SeriesKey& key) {
    std::string label;
    if (key.channel) label = "channel " + std::to_string(*key.channel);
    if (!key.source.empty()) label += (label.empty() ? "" : ", ") + key.source;
    return label.empty() ? "volts" : label;
}

struct OpenSeries {
    PlotSeries series;
    bool broken = true;  // the next point starts a new run
};

}  // namespace

PlotData buildPlotData(std::vector<LoggedRow> rows, const std::string& title) {
    PlotData data;
    data.title = title;
    std::erase_if(rows, [](const LoggedRow& row) {
        return !row.volts && row.source != LOG_SOURCE_RECONNECT;
    });
    // The log is written in time order; a clock set back is put right here.
    std::stable_sort(rows.begin(), rows.end(), [](const LoggedRow& a, const LoggedRow& b) {
        return a.timeMicros < b.timeMicros;
    });
    if (rows.empty()) return data;
    const std::int64_t start = rows.front().timeMicros;
    data.startText = rows.front().timeText;
    data.spanSeconds = static_cast<double>(rows.back().timeMicros - start) / 1e6;

    std::map<SeriesKey, OpenSeries> open;
    for (const LoggedRow& row : rows) {
        const double seconds = static_cast<double>(row.timeMicros - start) / 1e6;
        if (row.source == LOG_SOURCE_RECONNECT) {
            data.reconnectSeconds.push_back(seconds);
            for (auto& [key, entry] : open) entry.broken = true;
            continue;
        }
        OpenSeries& entry = open[SeriesKey{row.channel, row.source}];
        if (entry.broken) entry.series.runs.emplace_back();
        entry.broken = false;
        entry.series.runs.back().push_back({seconds, *row.volts});
        ++data.pointCount;
    }
    for (auto& [key, entry] : open) {
        entry.series.label = labelOf(key);
        data.series.push_back(std::move(entry.series));
    }
    return data;
}

}  // namespace kvtool
