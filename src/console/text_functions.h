// Small pure text functions the screens share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kvtool {

std::string blankText(int count);              // `count` blanks; none for count <= 0
std::string upperCase(std::string_view text);  // a..z -> A..Z, nothing else

// The plain number form without its trailing blank: " 512", "-3", " .5".
std::string numberText(std::int16_t value);
std::string numberText(std::int32_t value);
std::string numberText(float value);
std::string numberText(double value);

// Upper-case hexadecimal, no leading zeros, no prefix: 0 -> "0", 255 -> "FF".
// A negative value is shown as its two's complement in 16 bits when it fits
// there (-1 -> "FFFF"), else in 32 bits.
std::string hexText(std::int32_t value);

// The number at the start of the text (after leading blanks), 0 when the text
// does not start with one: "3" -> 3, " -2.5E1 V" -> -25, "x1" -> 0.
double textValue(std::string_view text);

}  // namespace kvtool
