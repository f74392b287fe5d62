// The terminal's own control sequences, from the terminal database, for the
// renderer that writes the screen straight to the terminal.
#pragma once

#include <string>

namespace kvtool {

// Of the terminal curses set up, padding marks ("$<5>") taken out: a
// terminal emulator of today needs no delays.
struct TerminalCodes {
    std::string clearScreen;     // also puts the cursor home
    std::string carriageReturn;  // to column 0 of the row
    std::string cursorLeft;      // one column to the left
    // Writing the last column wraps at once (auto margins without the
    // delayed wrap): the bottom-right cell would scroll the screen.
    bool wrapsAtOnce = false;
};

TerminalCodes terminalCodes();

// The sequence that puts the cursor at `row`, `column` (both from 0); the
// program refuses a terminal without one before it starts.
std::string cursorAddress(int row, int column);

// The sequence that moves the cursor to `column` (from 0) of its row; empty
// where the terminal has none.
std::string columnAddress(int column);

}  // namespace kvtool
