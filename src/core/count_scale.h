// What one count of the converter's word is worth in volts: the scale the
// screens' conversion and the noise analysis share.
#pragma once

namespace kvtool {

// Volts per count of a 24-bit word: 5 V span 2^24 counts.
inline constexpr double VOLTS_PER_COUNT_24 = 2.980232e-07;

}  // namespace kvtool
