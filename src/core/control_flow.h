// The ways out of whatever screen or wait is running. All of them unwind to
// the program's top loop (runProgram), which runs the error report, closes the
// port and starts again or ends; main() restores the terminal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvtool {

// Thrown by a failed exchange with the module (a wrong reply, a time-out, a
// port failure outside the sign-on): the top loop shows the error report from
// it, with the port and the screen as they were at the throw.
struct ExchangeFailure {
    std::string message;              // also left in ErrorText
    std::int32_t bytesWaiting = 0;    // counted at the throw; the report dumps these
    std::vector<std::string> advice;  // what the operator can do, under the message
};

// Thrown by the error report (Q) and anything else that must start over: the
// top loop closes the port, resets SessionState and runs start-up again.
struct RestartProgram {};

// Thrown to end the program: by the exit dialogue (status 0) and when a
// terminating signal has been seen (status 128 + signal number).
struct EndProgram {
    int exitStatus = 0;
};

}  // namespace kvtool
