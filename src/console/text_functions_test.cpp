/*
 * Pins the text helpers to exact results, mainly at the edges where their branches change: zero
 * and negative counts, the 16-bit limit in hexadecimal, and text that holds no number.
 */
#include "console/text_functions.h"

#include <gtest/gtest.h>

namespace kvtool {
namespace {

TEST(TextFunctionsTest, BlankTextAndUpperCase) {
    EXPECT_EQ(blankText(3), "   ");
    EXPECT_EQ(blankText(0), "");
    EXPECT_EQ(blankText(-2), "");
    EXPECT_EQ(upperCase("com1: az AZ 09 {}"), "COM1: AZ AZ 09 {}");
}

TEST(TextFunctionsTest, NumberTextIsThePlainFormWithoutTrailingBlank) {
    EXPECT_EQ(numberText(std::int16_t{512}), " 512");
    EXPECT_EQ(numberText(std::int32_t{-3}), "-3");
    // The literals 0.5f and 0.1 pick the float and double overloads; the leading blank stands
    // where a minus sign would.
    EXPECT_EQ(numberText(0.5f), " .5");
    EXPECT_EQ(numberText(0.1), " .1");
}

TEST(TextFunctionsTest, HexText) {
    EXPECT_EQ(hexText(0), "0");
    EXPECT_EQ(hexText(255), "FF");
    EXPECT_EQ(hexText(4096), "1000");
    EXPECT_EQ(hexText(0xABCDEF), "ABCDEF");
    EXPECT_EQ(hexText(-1), "FFFF");
    // The lowest value shown in 16 bits; -65536 lies below it and takes all 32.
    EXPECT_EQ(hexText(-32768), "8000");
    EXPECT_EQ(hexText(-65536), "FFFF0000");
}

TEST(TextFunctionsTest, TextValueReadsTheNumberAtTheStart) {
    const struct {
        const char* text;
        double value;
    } cases[] = {
        {"3", 3},  {"  12abc", 12}, {"-2.5E1 V", -25}, {"+.5", 0.5},
        {"1e", 1}, {"7,8", 7},      {"", 0},           {"x1", 0},
        {"-", 0},  {".", 0},        {"9600", 9600},    {"1.5e-3", 0.0015},
    };
    // Streaming the text names the failing row, as all rows share this check.
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(textValue(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace kvtool
