/*
 * Gathers the readings of one run and hands back the points to draw. Readings are stored whole
 * until they exceed RUN_POINTS_DRAWN_WHOLE; then add() moves them into pixel columns, and the run
 * stays thinned from there on. Sorting waits until points(), which leaves the stored readings as
 * they are, so it may be called between additions.
 */
#include "plot/drawn_run.h"

#include <algorithm>
#include <iterator>

namespace kvtool {

void DrawnRun::add(std::int64_t timeMicros, std::int64_t line, DrawnPoint point) {
    const Reading reading{timeMicros, line, point};
    ++readings_;
    if (!thinned_) {
        whole_.push_back(reading);
        if (whole_.size() <= RUN_POINTS_DRAWN_WHOLE) return;
        thinned_ = true;
        // The reading just added is already in whole_, so it moves along with the rest and must
        // not be added again below.
        for (const Reading& earlier : whole_) addToColumn(earlier);
        // Swapping with an empty vector releases the memory, which clear() would keep.
        std::vector<Reading>().swap(whole_);
        return;
    }
    addToColumn(reading);
}

void DrawnRun::addToColumn(const Reading& reading) {
    const std::size_t at = PlotFrame::column(reading.point.x);
    if (columns_.empty()) {
        firstColumn_ = at;
    } else if (at < firstColumn_) {
        // With firstColumn_ at 10 and a reading in column 7, three empty columns go in front and
        // the old first one moves to index 3.
        columns_.insert(columns_.begin(), firstColumn_ - at, Column{});
        firstColumn_ = at;
    }
    if (at - firstColumn_ >= columns_.size()) columns_.resize(at - firstColumn_ + 1);
    Column& column = columns_[at - firstColumn_];
    if (!column.used) {
        column = {true, reading, reading, reading, reading};
        return;
    }
    if (reading.before(column.first)) column.first = reading;
    if (column.last.before(reading)) column.last = reading;
    // Lower volts are drawn further down, at a larger y; of equal ones the
    // earliest counts.
    const double y = reading.point.y;
    if (y > column.lowest.point.y || (y == column.lowest.point.y && reading.before(column.lowest)))
        column.lowest = reading;
    if (y < column.highest.point.y ||
        (y == column.highest.point.y && reading.before(column.highest)))
        column.highest = reading;
}

std::vector<DrawnPoint> DrawnRun::points() const {
    std::vector<DrawnPoint> drawn;
    const auto inOrder = [](const Reading& a, const Reading& b) { return a.before(b); };
    if (!thinned_) {
        std::vector<Reading> sorted = whole_;
        std::sort(sorted.begin(), sorted.end(), inOrder);
        drawn.reserve(sorted.size());
        for (const Reading& reading : sorted) drawn.push_back(reading.point);
        return drawn;
    }
    for (const Column& column : columns_) {
        if (!column.used) continue;
        // One reading may fill several of these roles. Sorting puts its copies side by side, and
        // the strict comparison below draws it once: a column with a single reading gives one
        // point, not four.
        Reading chosen[] = {column.first, column.lowest, column.highest, column.last};
        std::sort(std::begin(chosen), std::end(chosen), inOrder);
        for (std::size_t i = 0; i < std::size(chosen); ++i) {
            if (i == 0 || chosen[i - 1].before(chosen[i])) drawn.push_back(chosen[i].point);
        }
    }
    return drawn;
}

}  // namespace kvtool
