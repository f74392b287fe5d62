// The terminal's own cursor address sequence, for redraws that write their
// changed cells straight to the terminal instead of through curses.
#pragma once

#include <string>

namespace kvtool {

// Whether the terminal that curses set up has a cursor address sequence that
// can simply be written out (no padding that only curses could time).
bool haveWritableCursorAddress();

// The sequence that puts the cursor at `row`, `column` (both from 0).
std::string cursorAddress(int row, int column);

}  // namespace kvtool
