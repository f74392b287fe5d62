#include "numbers/number_form.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kvtool {
namespace {

struct PlainCase {
    double value;
    bool isSingle;
    const char* expected;
};

std::string plainOf(const PlainCase& c) {
    return c.isSingle ? plainNumber(static_cast<float>(c.value)) : plainNumber(c.value);
}

TEST(PlainNumberTest, SinglesAndDoublesRoundFromTheirExactValue) {
    const PlainCase cases[] = {
        {0.0, true, " 0"},
        {-0.0, true, " 0"},
        {-0.25, true, "-.25"},
        {0.5, true, " .5"},
        {0.036, true, " .036"},
        {19531.25, true, " 19531.25"},
        {10.0, true, " 10"},
        {0.1, true, " .1"},  // 0.100000001490116... as a single
        {2.0 / 3.0, true, " .6666667"},
        {1234567.0, true, " 1234567"},
        {1234566.5, true, " 1234567"},  // exact half: rounds up, not to even
        {9999999.0, true, " 9999999"},
        {12345678.0, true, " 1.234568E+07"},
        {1e7, true, " 1E+07"},
        {0.1234567, true, " .1234567"},
        {0.01234567, true, " 1.234567E-02"},
        {1e-7, true, " .0000001"},
        {1e-8, true, " 1E-08"},
        {-3.5e20, true, "-3.5E+20"},
        {0.1, false, " .1"},
        {1.0 / 3.0, false, " .3333333333333333"},
        {1234567890123456.5, false, " 1234567890123457"},
        {9999999999999999.0, false, " 1D+16"},  // the nearest double is 1e16
        {1e16, false, " 1D+16"},
        {-1.5e-10, false, "-.00000000015"},
        {-1.5e-17, false, "-1.5D-17"},
        {1e100, false, " 1D+100"},
        {19531.25, false, " 19531.25"},
    };
    for (const PlainCase& c : cases) {
        EXPECT_EQ(plainOf(c), c.expected)
            << "value " << c.value << (c.isSingle ? " single" : " double");
    }
}

TEST(PlainNumberTest, IntegersHaveASignPositionAndNoLeadingZeros) {
    EXPECT_EQ(plainNumber(std::int16_t{0}), " 0");
    EXPECT_EQ(plainNumber(std::int16_t{-32768}), "-32768");
    EXPECT_EQ(plainNumber(std::int16_t{1027}), " 1027");
    EXPECT_EQ(plainNumber(std::int32_t{16777215}), " 16777215");
    EXPECT_EQ(plainNumber(std::int32_t{-8388608}), "-8388608");
}

TEST(PlainNumberTest, TrimmedFormDropsOnlyTheSignBlank) {
    EXPECT_EQ(plainNumberTrimmed(std::int16_t{512}), "512");
    EXPECT_EQ(plainNumberTrimmed(std::int32_t{-3}), "-3");
    EXPECT_EQ(plainNumberTrimmed(0.5f), ".5");
    EXPECT_EQ(plainNumberTrimmed(-0.25f), "-.25");
    EXPECT_EQ(plainNumberTrimmed(1e7f), "1E+07");
    EXPECT_EQ(plainNumberTrimmed(0.0f), "0");
    EXPECT_EQ(plainNumberTrimmed(0.1), ".1");
}

struct FieldCase {
    const char* format;
    double value;
    bool isDouble;
    const char* expected;
};

TEST(FormatFieldTest, ProgramFormatsAndRounding) {
    const FieldCase cases[] = {
        {"  ###x", 128, false, "  128x"},
        {" ##,###,###", 16777215, true, " 16,777,215"},
        {" ##,###,###", 1234, true, "      1,234"},
        {" ##,###,###", -8388608, true, " -8,388,608"},
        {"   ##.######", -4.5, false, "   -4.500000"},
        {"   ##.######", 0.5, false, "    0.500000"},
        {"#####", 99999, false, "99999"},
        {"#####", 0, false, "    0"},
        {"#)", 3, false, "3)"},
        {"####.#", static_cast<float>(10.00064), false, "  10.0"},
        {"SCAN ######  of", 12, false, "SCAN     12  of"},
        {"6) Scan Interval  ######.#### seconds", 0.5, false,
         "6) Scan Interval       0.5000 seconds"},
        {"Scans completed            #########.##", 3, false,
         "Scans completed                    3.00"},
        {"       ## ", 17.5, false, "       18 "},
        // A 5 in the first dropped place rounds away from zero, from the
        // exact binary value.
        {"##", 2.5, false, " 3"},
        {"##", -2.5, false, "-3"},
        {"#.#", 0.25, false, "0.3"},
        {"#.#", static_cast<float>(0.15), false, "0.2"},  // 0.15000000596...
        {"#.#", 0.15, true, "0.1"},                       // 0.14999999999...
        {"#.#", 0.04, true, "0.0"},
        {"#.#", 0.05, false, "0.1"},  // 0.0500000007 as a single
        {"#,###", 999.5, false, "1,000"},
        {"#.##", 9.999, true, "%10.00"},
        {"##.##", -0.001, true, " 0.00"},
        {"#.#", -0.5, false, "-.5"},  // no room for the "0"
        {"##.#", -0.5, false, "-0.5"},
        {"##, x", 5, false, " 5, x"},  // a "," outside the run of "#" is literal
        {"no field", 5, false, "no field"},
    };
    for (const FieldCase& c : cases) {
        EXPECT_EQ(formatField(c.format, c.value, c.isDouble), c.expected)
            << "format \"" << c.format << "\" value " << c.value;
    }
}

TEST(FormatFieldTest, OverflowShowsPercentAndTheWholeNumber) {
    EXPECT_EQ(formatField("#####", 100000, false), "%100000");
    EXPECT_EQ(formatField("#####", 123456, false), "%123456");
    EXPECT_EQ(formatField("##", 123456, false), "%123456");  // four wider: still positional
    EXPECT_EQ(formatField("x##y", -99999, false), "x%-99999y");
}

TEST(FormatFieldTest, OverflowByMoreThanFourUsesTheExponentForm) {
    EXPECT_EQ(formatField("##", 1234567, false), "%1.234567E+06");
    EXPECT_EQ(formatField("#####", 1e10, false), "%1E+10");
    EXPECT_EQ(formatField("#####", 12345678901.0, true), "%1.2345678901D+10");
    EXPECT_EQ(formatField("#.#", -123456.0, false), "%-1.23456E+05");
}

}  // namespace
}  // namespace kvtool
