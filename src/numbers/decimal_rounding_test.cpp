#include "numbers/decimal_rounding.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace kvtool {

// Failures show a Decimal as sign, digits and point.
void PrintTo(const Decimal& d, std::ostream* out) {
    *out << (d.negative ? "-" : "+") << "0." << d.digits << "e" << d.point;
}

namespace {

// The expansion as the number forms always made it: to_chars at 780 digits,
// more than any double has, so nothing is rounded in the conversion; the
// trailing zeros are dropped.
Decimal referenceExpansion(double value) {
    constexpr int precision = 780;
    Decimal result;
    result.negative = std::signbit(value);
    if (value == 0.0) return result;
    char buffer[precision + 16];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                                   std::chars_format::scientific, precision);
    EXPECT_EQ(ec, std::errc{});
    const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    const std::size_t exponentAt = text.find('e');
    // "d.ddd...": the first digit, then the fraction without its zeros.
    std::string_view fraction = text.substr(2, exponentAt - 2);
    fraction = fraction.substr(0, fraction.find_last_not_of('0') + 1);
    result.digits.assign(1, text[0]);
    result.digits.append(fraction);
    result.point = std::atoi(std::string(text.substr(exponentAt + 1)).c_str()) + 1;
    return result;
}

std::string shown(const Decimal& d) {
    return std::string(d.negative ? "-" : "+") + "0." + d.digits + "e" + std::to_string(d.point);
}

// The cuts the number forms make: a field's decimals (none to ten), and the
// significant digits of a single's and a double's plain form.
constexpr int MAX_DECIMALS = 10;
constexpr int SIGNIFICANT_CUTS[] = {7, 16};

// Compares cuts of one value with the rounding of its full expansion: both
// significant cuts and the field decimals from `fewest` to `most`; returns
// false (and says why) at the first difference.
bool roundsAsTheExpansion(double value, int fewest = 0, int most = MAX_DECIMALS) {
    const Decimal exact = referenceExpansion(value);
    for (int decimals = fewest; decimals <= most; ++decimals) {
        const Decimal expected = roundToDigits(exact, exact.point + decimals);
        const Decimal got = roundedAtPlace(value, -decimals);
        if (got != expected) {
            ADD_FAILURE() << "value " << shown(exact) << " at " << decimals << " decimals: got "
                          << shown(got) << ", expected " << shown(expected);
            return false;
        }
    }
    for (int significant : SIGNIFICANT_CUTS) {
        const Decimal expected = roundToDigits(exact, significant);
        const Decimal got = roundedToSignificant(value, significant);
        if (got != expected) {
            ADD_FAILURE() << "value " << shown(exact) << " to " << significant << " digits: got "
                          << shown(got) << ", expected " << shown(expected);
            return false;
        }
    }
    return true;
}

// Fewer values under the sanitizers, which make every conversion far slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr int VALUES_PER_KIND = 40'000;
#else
constexpr int VALUES_PER_KIND = 1'000'000;
#endif

using Generator = double (*)(std::mt19937_64&);

// Values as the program gets them from each type, and the values where the
// rounding is hardest: exact halves of the last kept digit and their nearest
// neighbours.
double anyInt16(std::mt19937_64& random) {
    // An int16 count, and the same divided by 2^k: exact binary fractions,
    // which put exact ties at every field width.
    const auto count = static_cast<std::int16_t>(random());
    return std::ldexp(static_cast<double>(count), -static_cast<int>(random() % 12));
}

double anyInt32(std::mt19937_64& random) {
    const auto count = static_cast<std::int32_t>(random());
    return std::ldexp(static_cast<double>(count), -static_cast<int>(random() % 24));
}

double anyBitsFloat(std::mt19937_64& random) {
    for (;;) {
        const float value = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
        if (std::isfinite(value)) return value;
    }
}

double anyBitsDouble(std::mt19937_64& random) {
    for (;;) {
        const double value = std::bit_cast<double>(random());
        if (std::isfinite(value)) return value;
    }
}

// A value near half a unit of some decimal place, as a float or a double,
// moved by a few steps of its own precision either way.
template <typename Real>
double nearTie(std::mt19937_64& random) {
    const int decimals = static_cast<int>(random() % (MAX_DECIMALS + 1));
    const double whole = static_cast<double>(random() % 100000) / 10.0;
    const double tie = whole + 0.5 * std::pow(10.0, -decimals);
    Real value = static_cast<Real>(random() % 2 == 0 ? tie : -tie);
    const int steps = static_cast<int>(random() % 5) - 2;
    for (int i = 0; i < std::abs(steps); ++i) {
        value = std::nextafter(value, steps > 0 ? std::numeric_limits<Real>::infinity()
                                                : -std::numeric_limits<Real>::infinity());
    }
    return static_cast<double>(value);
}

// Volts, spreads and counts of the live screen's size.
template <typename Real>
double screenSized(std::mt19937_64& random) {
    std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
    const int scale = static_cast<int>(random() % 14) - 8;
    return static_cast<double>(static_cast<Real>(mantissa(random) * std::pow(10.0, scale)));
}

// Each value at both significant cuts and two field widths drawn at random.
void expectEveryCutAsTheExpansion(Generator generate, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<int> decimals(0, MAX_DECIMALS - 1);
    for (int i = 0; i < VALUES_PER_KIND; ++i) {
        const double value = generate(random);
        const int fewest = decimals(random);
        if (!roundsAsTheExpansion(value, fewest, fewest + 1)) return;
    }
}

TEST(DecimalRounding, IntegerCountsAndTheirBinaryFractionsRoundAsTheirExpansion) {
    expectEveryCutAsTheExpansion(anyInt16, 16);
    expectEveryCutAsTheExpansion(anyInt32, 32);
}

TEST(DecimalRounding, SinglesRoundAsTheirExpansion) {
    expectEveryCutAsTheExpansion(anyBitsFloat, 1);
    expectEveryCutAsTheExpansion(nearTie<float>, 2);
    expectEveryCutAsTheExpansion(screenSized<float>, 3);
}

TEST(DecimalRounding, DoublesRoundAsTheirExpansion) {
    expectEveryCutAsTheExpansion(anyBitsDouble, 4);
    expectEveryCutAsTheExpansion(nearTie<double>, 5);
    expectEveryCutAsTheExpansion(screenSized<double>, 6);
}

TEST(DecimalRounding, ExactExpansionHasEveryDigitOfTheValue) {
    std::mt19937_64 random(7);
    const Generator kinds[] = {anyBitsDouble, anyBitsFloat, anyInt32, screenSized<double>};
    for (Generator generate : kinds) {
        for (int i = 0; i < VALUES_PER_KIND / 10; ++i) {
            const double value = generate(random);
            ASSERT_EQ(exactDecimal(value), referenceExpansion(value)) << value;
        }
    }
    // The extremes: the longest expansion, and the largest value.
    const double extremes[] = {std::numeric_limits<double>::denorm_min(),
                               std::numeric_limits<double>::min(),
                               std::nextafter(std::numeric_limits<double>::min(), 0.0),
                               std::numeric_limits<double>::max(),
                               -0.0,
                               0.0};
    for (double value : extremes) {
        EXPECT_EQ(exactDecimal(value), referenceExpansion(value)) << value;
        EXPECT_TRUE(roundsAsTheExpansion(value)) << value;
    }
}

TEST(DecimalRounding, TiesRoundAwayFromZeroAndCarriesMoveThePoint) {
    struct Case {
        double value;
        int place;
        Decimal expected;
    };
    const Case cases[] = {
        {0.125, -2, {false, "13", 0}},  // exact tie at hundredths: up
        {-0.125, -2, {true, "13", 0}},  // and away from zero below it
        {2.5, 0, {false, "3", 1}},      // not to even
        {0.15, -1, {false, "1", 0}},    // 0.1499999999999999944... stays down
        {9.9996, -3, {false, "1", 2}},  // the carry makes 10.000
        {0.0004, -3, {false, "", 0}},   // rounds to zero
        {-0.0004, -3, {true, "", 0}},   // keeping its sign for the caller
        {123456.0, 0, {false, "123456", 6}},
        // Worked out in whole numbers: a tie of a binary fraction, the
        // quotient's last bit below a half or at it, and values whose
        // numbers do not fit in 64 bits (they take the expansion).
        {0.25, -1, {false, "3", 0}},
        {-2.0 / 64.0, -4, {true, "313", -1}},            // 0.03125 to 0.0313
        {std::ldexp(1.0, -64), -19, {false, "1", -18}},  // 0.54 of the last place: up
        {std::ldexp(1.0, -65), -19, {false, "", 0}},     // 0.27 of it: zero
        {std::ldexp(1.0, -66), 0, {false, "", 0}},
        {std::ldexp(3.0, 60), -1, {false, "3458764513820540928", 19}},
        {std::ldexp(1.0, 70), 0, {false, "1180591620717411303424", 22}},
        {std::ldexp(1.0, 63) - 1024.0, -1, {false, "9223372036854774784", 19}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(roundedAtPlace(c.value, c.place), c.expected) << c.value << " at " << c.place;
    }
    for (double beyondWholeNumbers : {1.0e300, std::ldexp(1.0, 64), std::ldexp(1.0, 53) + 2.0}) {
        EXPECT_TRUE(roundsAsTheExpansion(beyondWholeNumbers)) << beyondWholeNumbers;
    }
    // Just under a power of ten (99.99999999999998579...): shortened, its
    // digits read 1.000e2; to 7 digits it must give 100, to 16 its nines.
    const double underHundred = std::nextafter(100.0, 0.0);
    EXPECT_EQ(roundedToSignificant(underHundred, 7), (Decimal{false, "1", 3}));
    EXPECT_EQ(roundedToSignificant(underHundred, 16), (Decimal{false, "9999999999999999", 2}));
    EXPECT_EQ(roundedAtPlace(underHundred, -13), (Decimal{false, "1", 3}));
}

}  // namespace
}  // namespace kvtool
