#include "numbers/number_form.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "numbers/decimal_rounding.h"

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

// The field as the program formatted it before its text was made in one
// string: every value and format must come out the same.
namespace former {

constexpr int SINGLE_DIGITS = 7;
constexpr int DOUBLE_DIGITS = 16;

std::string exponentForm(const Decimal& value, char letter) {
    std::string text(1, value.digits[0]);
    if (value.digits.size() > 1) {
        text += '.';
        text.append(value.digits, 1);
    }
    const int exponent = value.point - 1;
    text += letter;
    text += exponent < 0 ? '-' : '+';
    std::string exponentDigits = std::to_string(std::abs(exponent));
    if (exponentDigits.size() < 2) exponentDigits.insert(0, "0");
    return text + exponentDigits;
}

// Sign and digits of a non-finite value.
std::string nonFinite(double value) {
    if (std::isnan(value)) return "NaN";
    return value < 0 ? "-Inf" : "Inf";
}

// The numeric field of a format: its position and its shape.
struct Field {
    std::size_t begin = std::string_view::npos;
    std::size_t end = 0;
    int decimals = 0;
    bool hasPoint = false;
    bool hasComma = false;
};

Field findField(std::string_view format) {
    Field field;
    field.begin = format.find('#');
    if (field.begin == std::string_view::npos) return field;
    std::size_t i = field.begin;
    // Integer positions: "#" with "," among them (a "," must be followed by
    // more "#" to belong to the field).
    while (i < format.size()) {
        if (format[i] == '#') {
            ++i;
            continue;
        }
        if (format[i] == ',') {
            std::size_t j = i;
            while (j < format.size() && format[j] == ',') ++j;
            if (j < format.size() && format[j] == '#') {
                field.hasComma = true;
                i = j;
                continue;
            }
        }
        break;
    }
    if (i + 1 < format.size() && format[i] == '.' && format[i + 1] == '#') {
        field.hasPoint = true;
        ++i;
        while (i < format.size() && format[i] == '#') {
            ++field.decimals;
            ++i;
        }
    }
    field.end = i;
    return field;
}

std::string groupThousands(const std::string& digits) {
    std::string grouped;
    const std::size_t length = digits.size();
    for (std::size_t i = 0; i < length; ++i) {
        if (i > 0 && (length - i) % 3 == 0) grouped += ',';
        grouped += digits[i];
    }
    return grouped;
}

std::string fieldText(const Field& field, double value, bool isDouble) {
    const std::size_t width = field.end - field.begin;
    std::string text;
    if (!std::isfinite(value)) {
        text = nonFinite(value);
    } else {
        const Decimal rounded = roundedAtPlace(value, -field.decimals);
        std::string integerDigits;
        std::string fraction(static_cast<std::size_t>(field.decimals), '0');
        if (!rounded.digits.empty()) {
            for (int place = 0; place < rounded.point; ++place) {
                integerDigits += place < static_cast<int>(rounded.digits.size())
                                     ? rounded.digits[static_cast<std::size_t>(place)]
                                     : '0';
            }
            for (int place = 0; place < field.decimals; ++place) {
                const int digitIndex = rounded.point + place;
                if (digitIndex >= 0 && digitIndex < static_cast<int>(rounded.digits.size())) {
                    fraction[static_cast<std::size_t>(place)] =
                        rounded.digits[static_cast<std::size_t>(digitIndex)];
                }
            }
        }
        if (field.hasComma) integerDigits = groupThousands(integerDigits);
        const bool negative = rounded.negative && !rounded.digits.empty();
        const std::string sign = negative ? "-" : "";
        const std::string tail = field.hasPoint ? "." + fraction : "";
        text = sign + integerDigits + tail;
        if (integerDigits.empty() && text.size() < width) text = sign + "0" + tail;
        if (text.size() > width + 4) {
            const int significant = isDouble ? DOUBLE_DIGITS : SINGLE_DIGITS;
            const Decimal plain = roundedToSignificant(value, significant);
            return "%" + std::string(plain.negative ? "-" : "") +
                   exponentForm(plain, isDouble ? 'D' : 'E');
        }
    }
    if (text.size() > width) return "%" + text;
    return std::string(width - text.size(), ' ') + text;
}

std::string formatField(std::string_view format, double value, bool isDouble) {
    const Field field = findField(format);
    if (field.begin == std::string_view::npos) return std::string(format);
    return std::string(format.substr(0, field.begin)) + fieldText(field, value, isDouble) +
           std::string(format.substr(field.end));
}

}  // namespace former

TEST(FormatFieldTest, EveryFieldAsTheFormerTextOfIt) {
    const char* formats[] = {"   ##.######",    " ##,###,###", "#####", "#.#",
                             "##.##",           "#,###",       "#)",    "####.#",
                             "SCAN ######  of", "#.##",        "##",    "###,###.###",
                             "x#.##########y",  "#",           ".#",    "#,#",
                             "## ,##"};
    std::mt19937_64 random(36);
    std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
    const auto anyValue = [&](int kind) -> double {
        switch (kind) {
            case 0:  // volts and counts of the screens' size, as singles
                return static_cast<float>(mantissa(random) *
                                          std::pow(10.0, static_cast<int>(random() % 16) - 8));
            case 1:  // the same as doubles
                return mantissa(random) * std::pow(10.0, static_cast<int>(random() % 16) - 8);
            case 2:  // binary fractions: exact ties at every width
                return std::ldexp(static_cast<double>(static_cast<std::int32_t>(random())),
                                  -static_cast<int>(random() % 40));
            default:  // any bits, non-finite ones included
                return std::bit_cast<double>(random());
        }
    };
    for (int i = 0; i < 400'000; ++i) {
        const double value = anyValue(i % 4);
        const char* format = formats[random() % std::size(formats)];
        const bool isDouble = random() % 2 == 0;
        ASSERT_EQ(formatField(format, value, isDouble),
                  former::formatField(format, value, isDouble))
            << "format \"" << format << "\" value " << value;
    }
}

}  // namespace
}  // namespace kvtool
