/*
 * Feeds DrawnRun the same wave in time order and shuffled, and expects identical points from both.
 * Short runs must come back complete, while a long one must stay within the limit and still keep
 * its ends and extremes.
 */
#include "plot/drawn_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace kvtool {
namespace {

struct Reading {
    std::int64_t timeMicros;
    std::int64_t line;
    DrawnPoint point;
};

// Returns pairs because they can be compared with ==, which DrawnPoint does not define.
std::vector<std::pair<double, double>> drawn(const std::vector<Reading>& readings) {
    DrawnRun run;
    for (const Reading& reading : readings)
        run.add(reading.timeMicros, reading.line, reading.point);
    EXPECT_EQ(run.readings(), readings.size());
    std::vector<std::pair<double, double>> points;
    for (const DrawnPoint& point : run.points()) points.emplace_back(point.x, point.y);
    return points;
}

// A wave across the plot area, a reading every `step` microseconds, some
// of them at one time and some at one height, as a log has them.
std::vector<Reading> wave(std::size_t count) {
    std::vector<Reading> readings;
    for (std::size_t i = 0; i < count; ++i) {
        const double x = PLOT_AREA_LEFT + PLOT_AREA_WIDTH * static_cast<double>(i) / count;
        // Rounding to whole units makes neighbouring readings share a height, which exercises the
        // choice among equal extremes.
        const double y = std::round(250 + 150 * std::sin(static_cast<double>(i) / 300.0));
        readings.push_back(
            {static_cast<std::int64_t>(i / 2), static_cast<std::int64_t>(i + 2), {x, y}});
    }
    return readings;
}

TEST(DrawnRun, DrawsTheSameWhateverTheOrderTheReadingsCameIn) {
    // The fixed seed gives the same random numbers on every run, so a failure can be repeated.
    std::mt19937 random(18);
    // A count below the limit, one exactly at it, which is still drawn whole, and one far beyond
    // it.
    for (const std::size_t count : {std::size_t{50}, RUN_POINTS_DRAWN_WHOLE, std::size_t{100000}}) {
        SCOPED_TRACE(count);
        const std::vector<Reading> inOrder = wave(count);
        const std::vector<std::pair<double, double>> expected = drawn(inOrder);
        std::vector<Reading> shuffled = inOrder;
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        EXPECT_EQ(drawn(shuffled), expected);
        if (count <= RUN_POINTS_DRAWN_WHOLE) {
            ASSERT_EQ(expected.size(), count);
            for (std::size_t i = 0; i < count; ++i) {
                EXPECT_EQ(expected[i].first, inOrder[i].point.x);
                EXPECT_EQ(expected[i].second, inOrder[i].point.y);
            }
        } else {
            EXPECT_LE(expected.size(), RUN_POINTS_DRAWN_WHOLE);
            // A column that holds readings yields at least one point; the bound leaves room for
            // one column without any.
            EXPECT_GE(expected.size(), PLOT_COLUMNS - 1);
            EXPECT_EQ(expected.front().first, inOrder.front().point.x);
            EXPECT_EQ(expected.back().first, inOrder.back().point.x);
            const auto [low, high] = std::minmax_element(
                expected.begin(), expected.end(),
                [](const auto& a, const auto& b) { return a.second < b.second; });
            // The sine swings 150 around 250, so the thinned run must still reach 100 and 400. The
            // long wave passes through some 53 periods.
            EXPECT_EQ(low->second, 100);
            EXPECT_EQ(high->second, 400);
        }
    }
}

}  // namespace
}  // namespace kvtool
