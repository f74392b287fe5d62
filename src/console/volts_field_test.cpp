#include "console/volts_field.h"

#include <gtest/gtest.h>

#include "testing/bench_world.h"

namespace kvtool {
namespace {

TEST(PrintVoltsField, WritesTwelveCharactersWithoutALineEnd) {
    testing::BenchWorld world;
    world.console.moveTo(5, 3);
    printVoltsField(world.console, -4.5f);
    EXPECT_EQ(world.row(5).substr(0, 16), "     -4.500000  ");
    EXPECT_EQ(world.console.cursorRow(), 5);
    EXPECT_EQ(world.console.cursorColumn(), 15);
}

}  // namespace
}  // namespace kvtool
