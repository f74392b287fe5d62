// The terminal's fitness, looked up in the terminal database before the
// terminal is taken over: nothing is written to it.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "console/terminal.h"

#define NCURSES_NOMACROS
#include <curses.h>
#include <term.h>

namespace kvtool {

bool Terminal::canAddressCursor(std::string& why) {
    const char* term = std::getenv("TERM");
    if (term == nullptr || *term == '\0') {
        why = "TERM is not set: set it to the name of your terminal (e.g. TERM=xterm)";
        return false;
    }
    const std::string name = term;
    int status = 0;
    // With a status to fill in, setupterm reports instead of printing and
    // ending the process.
    if (setupterm(term, STDOUT_FILENO, &status) != OK) {
        if (status == 1) {
            why =
                "the terminal (TERM=" + name + ") is a hardcopy terminal; kvtool36 needs a screen";
        } else {
            why = "the terminal type TERM=" + name +
                  " is not in this machine's terminal database; set TERM to your terminal's "
                  "name (e.g. TERM=xterm) or install its description (Debian: ncurses-term)";
        }
        return false;
    }
    const char* cup = tigetstr(const_cast<char*>("cup"));
    const bool addressable = cup != nullptr && cup != reinterpret_cast<const char*>(-1);
    del_curterm(cur_term);
    if (!addressable) {
        why = "the terminal (TERM=" + name +
              ") cannot move the cursor, and kvtool36 draws an 80 x 25 screen; run it in a "
              "terminal such as xterm, the Linux console, screen or tmux";
    }
    return addressable;
}

}  // namespace kvtool
