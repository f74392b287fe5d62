// The ways out of whatever screen or wait is running, besides a failed
// exchange (core/exchange_failure.h). Both unwind to the program's top loop
// (runProgram), which closes the port and starts again or ends; main()
// restores the terminal.
#pragma once

namespace kvtool {

// Thrown by the error report (Q) and anything else that must start over: the
// top loop closes the port, resets SessionState and runs start-up again.
struct RestartProgram {};

// Thrown to end the program: by the exit dialogue (status 0) and when a
// terminating signal has been seen (status 128 + signal number).
struct EndProgram {
    int exitStatus = 0;
};

}  // namespace kvtool
