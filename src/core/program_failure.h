// The base of the program's own failures: every one carries the message the
// operator reads, whichever way it ends (the error report, a line on stderr).
//
// A plain type rather than one derived from std::exception, on purpose: the
// catch-alls for the library's and the system's exceptions (main()'s last
// resort, the plot's reading of outside input) must never take one of these
// for an unexpected fault and lose what it says or the status it ends with;
// each is caught where the program decides what it means.
#pragma once

#include <string>

namespace kvtool {

struct ProgramFailure {
    std::string message;  // for the operator, in the program's words
};

}  // namespace kvtool
