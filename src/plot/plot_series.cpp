#include "plot/plot_series.h"

#include <algorithm>
#include <functional>
#include <tuple>

#include "datalog/log_row.h"

namespace kvtool {

namespace {

// The sources in the order the legend lists them; others follow by name.
int sourceRank(std::string_view source) {
    static constexpr std::string_view KNOWN[] = {LOG_SOURCE_LIVE, LOG_SOURCE_SCAN,
                                                 LOG_SOURCE_OFFSET_CALIBRATION,
                                                 LOG_SOURCE_FULL_SCALE_CALIBRATION};
    for (int i = 0; i < static_cast<int>(std::size(KNOWN)); ++i) {
        if (source == KNOWN[i]) return i;
    }
    return static_cast<int>(std::size(KNOWN));
}

std::string labelOf(const std::optional<int>& channel, const std::string& source) {
    std::string label;
    if (channel) label = "channel " + std::to_string(*channel);
    if (!source.empty()) label += (label.empty() ? "" : ", ") + source;
    return label.empty() ? "volts" : label;
}

double secondsBetween(std::int64_t startMicros, std::int64_t timeMicros) {
    return static_cast<double>(timeMicros - startMicros) / 1e6;
}

}  // namespace

void PlotExtent::add(const LoggedRow& row) {
    const bool reconnect = row.source == LOG_SOURCE_RECONNECT;
    if (!row.volts && !reconnect) return;
    if (!reconnect) {
        lookup_.channel = row.channel;
        lookup_.source.assign(row.source);
        if (!series_.contains(lookup_)) {
            if (series_.size() == MAX_PLOT_SERIES) {
                ++undrawnCount_;
                return;
            }
            series_.emplace(lookup_, series_.size());
        }
    }
    const RowOrder order{row.timeMicros, row.line};
    if (!first_) lastMicros_ = row.timeMicros;
    if (!first_ || order < *first_) {
        first_ = order;
        firstText_ = row.timeText;
    }
    lastMicros_ = std::max(lastMicros_, row.timeMicros);
    if (reconnect) {
        reconnects_.push_back(order);
        return;
    }
    lowestVolts_ = pointCount_ == 0 ? *row.volts : std::min(lowestVolts_, *row.volts);
    highestVolts_ = pointCount_ == 0 ? *row.volts : std::max(highestVolts_, *row.volts);
    ++pointCount_;
}

std::size_t PlotSeriesKeyHash::operator()(const PlotSeriesKey& key) const {
    const std::size_t channel = key.channel ? std::hash<int>{}(*key.channel) : 0x9e3779b9u;
    return std::hash<std::string>{}(key.source) * 31 + channel;
}

PlotBuilder::PlotBuilder(PlotExtent extent, std::string title) : extent_(std::move(extent)) {
    std::sort(extent_.reconnects_.begin(), extent_.reconnects_.end());
    data_.title = std::move(title);
    data_.undrawnCount = extent_.undrawnCount_;
    series_.resize(extent_.series_.size());
    for (const auto& [key, index] : extent_.series_) series_[index].key = key;
    if (!extent_.first_) return;
    start_ = extent_.first_->timeMicros;
    data_.startText = extent_.firstText_;
    data_.spanSeconds = secondsBetween(start_, extent_.lastMicros_);
    data_.frame = plotFrameFor(data_.spanSeconds, extent_.lowestVolts_, extent_.highestVolts_);
    for (const RowOrder& reconnect : extent_.reconnects_) {
        data_.reconnectSeconds.push_back(secondsBetween(start_, reconnect.timeMicros));
    }
}

void PlotBuilder::add(const LoggedRow& row) {
    if (!row.volts || row.source == LOG_SOURCE_RECONNECT) return;
    PlotSeriesKey& lookup = extent_.lookup_;
    lookup.channel = row.channel;
    lookup.source.assign(row.source);
    const auto entry = extent_.series_.find(lookup);
    if (entry == extent_.series_.end()) return;  // beyond the lines drawn
    OpenSeries& series = series_[entry->second];

    const RowOrder order{row.timeMicros, row.line};
    const std::vector<RowOrder>& reconnects = extent_.reconnects_;
    const auto reconnectsBefore = static_cast<std::size_t>(
        std::lower_bound(reconnects.begin(), reconnects.end(), order) - reconnects.begin());
    const PlotFrame& frame = data_.frame;
    series.runs[reconnectsBefore].add(
        row.timeMicros, row.line,
        {frame.x(secondsBetween(start_, row.timeMicros)), frame.y(*row.volts)});
    ++pointCount_;
}

PlotData PlotBuilder::finish() {
    // Sorting makes the indexes in seriesIndex_ stale and data_ is moved out at the end, so finish
    // is called once, after the last add. A series without a channel sorts before the numbered
    // ones.
    std::sort(series_.begin(), series_.end(), [](const OpenSeries& a, const OpenSeries& b) {
        return std::make_tuple(a.key.channel, sourceRank(a.key.source), std::cref(a.key.source)) <
               std::make_tuple(b.key.channel, sourceRank(b.key.source), std::cref(b.key.source));
    });
    for (const OpenSeries& open : series_) {
        PlotSeries& series = data_.series.emplace_back();
        series.label = labelOf(open.key.channel, open.key.source);
        for (const auto& [reconnectsBefore, run] : open.runs) {
            series.runs.push_back(run.points());
            data_.drawnPointCount += series.runs.back().size();
        }
    }
    data_.pointCount = pointCount_;
    return std::move(data_);
}

}  // namespace kvtool
