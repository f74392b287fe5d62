// The decimal digits of a binary real, rounded half away from zero from its
// exact value: what every number form of the program is built on. A double
// holds at most 767 significant decimal digits, but a rounding is decided by
// far fewer; the exact expansion is made only when those few cannot tell.
#pragma once

#include <string>

namespace kvtool {

// A finite value as sign, significant digits (no leading or trailing zeros)
// and the position of the decimal point: value = 0.d1d2... x 10^point, so
// `point` counts the digits before the point. Zero has no digits and point 0.
struct Decimal {
    bool negative = false;
    std::string digits;
    int point = 0;

    bool operator==(const Decimal&) const = default;
};

// The exact decimal expansion of a finite value.
Decimal exactDecimal(double value);

// Keeps `keep` leading digits (may be zero or negative), rounding half away
// from zero on the first dropped digit.
Decimal roundToDigits(Decimal value, int keep);

// A finite value rounded to a multiple of 10^place (place -2: hundredths),
// the same as roundToDigits(exactDecimal(value), exact.point - place).
Decimal roundedAtPlace(double value, int place);

// A finite value rounded to `significant` digits (at least 1), the same as
// roundToDigits(exactDecimal(value), significant).
Decimal roundedToSignificant(double value, int significant);

}  // namespace kvtool
