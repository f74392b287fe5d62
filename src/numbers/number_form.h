// The plain number form and the formatted number fields, as pure text
// functions. Reals are rounded from their exact binary value: a first dropped
// decimal digit of 5 or more rounds away from zero.
//
// Choices of our own:
// - After the "%" of a field overflow by more than four characters, the number
//   is written in the exponent form of the plain number form (7 significant
//   digits and "E" for a single, 16 and "D" for a double, trailing zeros
//   dropped, at least two exponent digits), with "-" for a negative value and
//   no sign blank: "#####" with 1e10 gives "%1E+10".
// - A value that rounds to zero in a field is written without a sign
//   ("##.##" with -0.001 gives " 0.00").
// - Infinities and NaN, which the program never produces, are written as
//   "Inf", "-Inf" and "NaN" in place of the digits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kvtool {

// Sign position (a blank, or "-") and digits, without the trailing blank that
// writeNumber adds: 512 -> " 512", -3 -> "-3", 0.5f -> " .5", 1e7f -> " 1E+07".
std::string plainNumber(std::int16_t value);
std::string plainNumber(std::int32_t value);
std::string plainNumber(float value);
std::string plainNumber(double value);

// The same without the sign blank of a non-negative value ("512", "-3", ".5"),
// as the configuration file writes its numbers.
std::string plainNumberTrimmed(std::int16_t value);
std::string plainNumberTrimmed(std::int32_t value);
std::string plainNumberTrimmed(float value);
std::string plainNumberTrimmed(double value);

// A number as scripts and messages read it back: "0.001", "-2.5", "10"
// (not the leading-dot forms of the screens), with at most `digits`
// significant digits.
std::string scriptNumber(double value, int digits = 7);

// The whole output of a format string for one value: literals before the
// numeric field, the field, literals after it. `isDouble` says whether the
// value is a double (it decides the exponent letter of an overflow); a single
// passed here is first widened, which is exact.
std::string formatField(std::string_view format, double value, bool isDouble);

}  // namespace kvtool
