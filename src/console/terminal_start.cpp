#include "console/terminal_start.h"

// Kept apart from the terminal's own file: the terminal database header
// defines macros with common names (lines, columns) that would rewrite it.
#include <curses.h>
#include <term.h>

namespace kvtool {

void leaveCursesFirstStart() {
    char* const enter = enter_ca_mode;
    char* const exit = exit_ca_mode;
    enter_ca_mode = nullptr;
    exit_ca_mode = nullptr;
    endwin();
    wrefresh(stdscr);
    enter_ca_mode = enter;
    exit_ca_mode = exit;
}

}  // namespace kvtool
