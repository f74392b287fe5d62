// The line speeds of the serial communication menu.
#pragma once

#include <array>

namespace kvtool {

// In the order of baudIndex: the menu's order, the labels' and the index the
// module's baud frame carries.
inline constexpr std::array<int, 6> BAUD_RATES = {9600, 4800, 2400, 1200, 600, 300};

}  // namespace kvtool
