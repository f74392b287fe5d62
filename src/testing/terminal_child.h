// A program run on a pseudo-terminal of 80 x 25 (TERM=xterm), its
// controlling terminal and its standard input and output, as a terminal
// emulator would run it; its standard error goes to /dev/null. For the
// benchmarks that measure the program on a real terminal from outside.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kvtool::testing {

struct TerminalChild {
    int master = -1;  // the terminal's other end: what the program writes, keys to type
    pid_t pid = -1;
};

// Starts `arguments`; `closeInChild` is a descriptor of the caller's that
// the child must not hold. Nothing started (master -1) when no
// pseudo-terminal can be had.
TerminalChild startOnTerminal(std::vector<std::string> arguments, int closeInChild = -1);

}  // namespace kvtool::testing
