// A scan code packs two numbers 0..15 into one byte as high * 16 + low: a scan
// channel's start and end control codes, or the single-channel scan's input
// channel and external control code.
#pragma once

#include <cstdint>

namespace kvtool {

struct ScanCode {
    std::int16_t high = 0;  // start code, or input channel
    std::int16_t low = 0;   // end code, or external control code
};

// A skipped scan channel: start 1, end 0 (the code 16), no data points.
inline constexpr int SKIPPED_START = 1;
inline constexpr int SKIPPED_END = 0;

// The halves of a code, so that code = high * 16 + low with low 0..15 (a
// negative code from an edited file gives a negative high half).
inline ScanCode splitScanCode(int code) {
    const int low = ((code % 16) + 16) % 16;
    return {static_cast<std::int16_t>((code - low) / 16), static_cast<std::int16_t>(low)};
}

inline std::int16_t joinScanCode(int high, int low) {
    return static_cast<std::int16_t>(high * 16 + low);
}

// An entered control code taken modulo 16 into 0..15: 20 gives 4, -1 gives 15.
inline int codeInRange(int entry) {
    return ((entry % 16) + 16) % 16;
}

}  // namespace kvtool
