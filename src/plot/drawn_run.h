// The points of one unbroken stretch of a plot's line, as drawn. A run with
// more readings than the plot area has room for keeps, in each pixel column,
// its first, lowest, highest and last reading in time order: the line looks
// the same, a day's log stays a file a browser opens quickly, and a run holds
// no more than it draws however long the log is.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "plot/plot_frame.h"

namespace kvtool {

// More readings than this in a run are thinned out by pixel column.
inline constexpr std::size_t DRAWN_POINTS_PER_COLUMN = 4;
inline constexpr std::size_t RUN_POINTS_DRAWN_WHOLE = DRAWN_POINTS_PER_COLUMN * PLOT_COLUMNS;

struct DrawnPoint {
    double x = 0;
    double y = 0;
};

class DrawnRun {
  public:
    // Readings may come in any order: they are drawn in the order of their
    // time and, for one time, of their line in the log.
    void add(std::int64_t timeMicros, std::int64_t line, DrawnPoint point);
    std::size_t readings() const { return readings_; }
    // The points to draw, in time order.
    std::vector<DrawnPoint> points() const;

  private:
    struct Reading {
        std::int64_t timeMicros = 0;
        std::int64_t line = 0;
        DrawnPoint point;

        bool before(const Reading& other) const {
            return timeMicros != other.timeMicros ? timeMicros < other.timeMicros
                                                  : line < other.line;
        }
    };
    struct Column {
        bool used = false;
        Reading first, lowest, highest, last;
    };

    void addToColumn(const Reading& reading);

    std::size_t readings_ = 0;
    std::vector<Reading> whole_;  // every reading while there are few
    // Beyond that, by pixel column: the columns from firstColumn_ to the
    // last the run reaches, so that a short stretch of a long log takes
    // only the columns it covers.
    bool thinned_ = false;
    std::size_t firstColumn_ = 0;
    std::vector<Column> columns_;
};

}  // namespace kvtool
