#include "numbers/decimal_rounding.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kvtool {

namespace {

// Digits beyond the cut that a quick rounding asks for. Two are needed so that
// a value just under a power of ten, shown as that power, still rounds as its
// exact digits do; the third makes a possible tie rarer.
constexpr int GUARD_DIGITS = 3;
// Quick roundings stay this short; longer ones (huge values with decimals)
// take the exact expansion at once.
constexpr int QUICK_PRECISION_LIMIT = 40;
// The longest expansion of a double: 767 significant digits.
constexpr int MAX_EXACT_PRECISION = 780;
constexpr int DOUBLE_MANTISSA_BITS = 53;

// to_chars of a positive finite magnitude in scientific form with
// `precision` digits after the first, correctly rounded from the exact value
// (the whole expansion when precision is large enough). Digits are returned
// untrimmed; `exponent` is the decimal exponent of the first digit.
struct Scientific {
    char digits[MAX_EXACT_PRECISION + 2];
    int count = 0;
    int exponent = 0;
};

void scientific(double magnitude, int precision, Scientific& out) {
    char buffer[MAX_EXACT_PRECISION + 16];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, magnitude,
                                      std::chars_format::scientific, precision);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const std::size_t exponentAt = text.find('e');
    out.count = 0;
    for (char c : text.substr(0, exponentAt)) {
        if (c != '.') out.digits[out.count++] = c;
    }
    const std::string_view exponentText = text.substr(exponentAt + 1);
    const bool negativeExponent = exponentText.front() == '-';
    int exponent = 0;
    std::from_chars(exponentText.data() + 1, exponentText.data() + exponentText.size(), exponent);
    out.exponent = negativeExponent ? -exponent : exponent;
}

Decimal trimmed(bool negative, const Scientific& s) {
    int count = s.count;
    while (count > 0 && s.digits[count - 1] == '0') --count;
    Decimal result;
    result.negative = negative;
    result.digits.assign(s.digits, static_cast<std::size_t>(count));
    result.point = count > 0 ? s.exponent + 1 : 0;
    return result;
}

// An upper bound of the decimal exponent of the first digit of a positive
// finite magnitude: magnitude < 2^(b+1) <= 10^(bound + 1).
int decimalExponentBound(double magnitude) {
    const int binary = std::ilogb(magnitude);
    return static_cast<int>(std::floor((binary + 1) * 0.30103)) + 1;
}

// Where the rounding cuts: at a fixed place, or after a number of
// significant digits (whose place depends on the value's first digit).
struct Cut {
    bool significant = false;
    int value = 0;  // the place, or the number of significant digits
};

// A correctly rounded approximation R with digits below the cut is within half
// a unit of its last digit of the exact value. The rounding half away from
// zero changes only where the part below the cut is exactly one half; when R's
// part below the cut is not exactly 5000..., no such point lies between R and
// the value (R is at least a whole unit from it), so both round alike.
// Otherwise nothing is returned and the exact expansion decides.
std::optional<Decimal> quickRounding(bool negative, double magnitude, Cut cut) {
    const int precision =
        cut.significant ? cut.value - 1 + GUARD_DIGITS
                        : std::max(decimalExponentBound(magnitude) - cut.value, 0) + GUARD_DIGITS;
    if (precision > QUICK_PRECISION_LIMIT) return std::nullopt;
    Scientific r;
    scientific(magnitude, precision, r);
    // The place of the last kept digit. For a value just under a power of
    // ten that R shows as that power, a cut after significant digits lands
    // one place higher than the exact digits would put it; both round to the
    // power itself, as the guard digits make sure.
    const int place = cut.significant ? r.exponent + 1 - cut.value : cut.value;
    if (r.exponent - precision >= place) return std::nullopt;  // no digit below the cut
    // The digit just below the cut, at place - 1, is R's digit `first`.
    const int first = r.exponent - place + 1;
    if (first >= 0 && r.digits[first] == '5' &&
        std::all_of(r.digits + first + 1, r.digits + r.count, [](char c) { return c == '0'; })) {
        return std::nullopt;  // perhaps a tie
    }
    Decimal approximation = trimmed(negative, r);
    const int keep = approximation.point - place;
    return roundToDigits(std::move(approximation), keep);
}

constexpr std::uint64_t POWERS_OF_TEN[] = {1ULL,
                                           10ULL,
                                           100ULL,
                                           1000ULL,
                                           10000ULL,
                                           100000ULL,
                                           1000000ULL,
                                           10000000ULL,
                                           100000000ULL,
                                           1000000000ULL,
                                           10000000000ULL,
                                           100000000000ULL,
                                           1000000000000ULL,
                                           10000000000000ULL,
                                           100000000000000ULL,
                                           1000000000000000ULL,
                                           10000000000000000ULL,
                                           100000000000000000ULL,
                                           1000000000000000000ULL,
                                           10000000000000000000ULL};
constexpr int WORD_BITS = 64;

// A cut at a place of 10^0 or below worked out in whole numbers, exactly:
// magnitude x 10^decimals = scaled / 2^shift, and the quotient rounded half
// away from zero on the remainder. The values of the fields (volts, counts,
// a few decimals) take this way; it needs no decimal text of the value.
// Nothing is returned when the numbers do not fit in 64 bits.
std::optional<Decimal> wholeNumberRounding(bool negative, double magnitude, int place) {
    const int decimals = -place;
    if (decimals < 0 || decimals >= static_cast<int>(std::size(POWERS_OF_TEN))) {
        return std::nullopt;
    }
    const auto bits = std::bit_cast<std::uint64_t>(magnitude);
    const auto biasedExponent = static_cast<int>(bits >> (DOUBLE_MANTISSA_BITS - 1));
    std::uint64_t mantissa = bits & ((std::uint64_t{1} << (DOUBLE_MANTISSA_BITS - 1)) - 1);
    // magnitude = mantissa x 2^-shift
    int shift = 1074;
    if (biasedExponent != 0) {
        mantissa |= std::uint64_t{1} << (DOUBLE_MANTISSA_BITS - 1);
        shift = 1075 - biasedExponent;
    }
    const int zeros = std::countr_zero(mantissa);
    mantissa >>= zeros;
    shift -= zeros;
    const std::uint64_t power = POWERS_OF_TEN[decimals];
    if (mantissa > UINT64_MAX / power) return std::nullopt;
    const std::uint64_t scaled = mantissa * power;
    std::uint64_t quotient = 0;
    if (shift <= 0) {
        if (-shift >= std::countl_zero(scaled)) return std::nullopt;
        quotient = scaled << -shift;
    } else if (shift < WORD_BITS) {
        quotient = scaled >> shift;
        const std::uint64_t remainder = scaled & ((std::uint64_t{1} << shift) - 1);
        if (remainder >= std::uint64_t{1} << (shift - 1)) ++quotient;
    } else if (shift == WORD_BITS) {
        // scaled / 2^64 is below 1: a half or more rounds up to 1.
        quotient = scaled >> (WORD_BITS - 1);
    }
    if (quotient == 0) return Decimal{negative, {}, 0};
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, quotient).ptr;
    const int length = static_cast<int>(end - text);
    int count = length;
    while (text[count - 1] == '0') --count;
    return Decimal{negative, std::string(text, static_cast<std::size_t>(count)), length - decimals};
}

Decimal rounded(double value, Cut cut) {
    const bool negative = std::signbit(value);
    if (value == 0.0) return Decimal{negative, {}, 0};
    if (!cut.significant) {
        if (std::optional<Decimal> whole =
                wholeNumberRounding(negative, std::fabs(value), cut.value)) {
            return std::move(*whole);
        }
    }
    if (std::optional<Decimal> quick = quickRounding(negative, std::fabs(value), cut)) {
        return std::move(*quick);
    }
    Decimal exact = exactDecimal(value);
    const int keep = cut.significant ? cut.value : exact.point - cut.value;
    return roundToDigits(std::move(exact), keep);
}

}  // namespace

Decimal exactDecimal(double value) {
    const bool negative = std::signbit(value);
    if (value == 0.0) return Decimal{negative, {}, 0};
    const double magnitude = std::fabs(value);
    // magnitude = mantissa x 2^(exponent - 53): its decimal expansion ends
    // at the place of the lowest set bit, with one fractional digit for each
    // binary place below the point.
    int exponent = 0;
    const auto mantissa = static_cast<std::uint64_t>(
        std::ldexp(std::frexp(magnitude, &exponent), DOUBLE_MANTISSA_BITS));
    const int lowestBit = exponent - DOUBLE_MANTISSA_BITS + std::countr_zero(mantissa);
    const int fractionDigits = std::max(0, -lowestBit);
    const int precision =
        std::min(decimalExponentBound(magnitude) + fractionDigits, MAX_EXACT_PRECISION);
    Scientific s;
    scientific(magnitude, std::max(precision, 0), s);
    return trimmed(negative, s);
}

Decimal roundToDigits(Decimal value, int keep) {
    const int length = static_cast<int>(value.digits.size());
    if (keep >= length) return value;
    // With keep < 0 every digit is dropped and the first dropped one is a zero.
    const bool roundUp = keep >= 0 && value.digits[static_cast<std::size_t>(keep)] >= '5';
    value.digits.resize(static_cast<std::size_t>(std::max(keep, 0)));
    if (roundUp) {
        int i = static_cast<int>(value.digits.size()) - 1;
        while (i >= 0 && value.digits[static_cast<std::size_t>(i)] == '9') {
            value.digits[static_cast<std::size_t>(i)] = '0';
            --i;
        }
        if (i >= 0) {
            ++value.digits[static_cast<std::size_t>(i)];
        } else {
            value.digits.insert(value.digits.begin(), '1');
            ++value.point;
        }
    }
    while (!value.digits.empty() && value.digits.back() == '0') value.digits.pop_back();
    if (value.digits.empty()) value.point = 0;
    return value;
}

Decimal roundedAtPlace(double value, int place) {
    return rounded(value, Cut{false, place});
}

Decimal roundedToSignificant(double value, int significant) {
    return rounded(value, Cut{true, significant});
}

}  // namespace kvtool
