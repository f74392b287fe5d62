// Getting curses out of its first-start state before the first draw.
#pragma once

namespace kvtool {

// Takes curses once through endwin and back. Until it has come back from
// endwin, curses flushes its output at every cursor movement, so a redraw of
// a few runs of digits would cost a write for each run. The alternate
// screen is neither left nor entered again on the way: the shell's screen
// does not flash up before the first screen.
void leaveCursesFirstStart();

}  // namespace kvtool
