// Starting the whole program afresh: the only way out of the error report.
#pragma once

#include "console/screen_session.h"

namespace kvtool {

// Closes the port and unwinds to the top loop (RestartProgram), which resets
// SessionState and runs start-up again. Never returns to its caller.
[[noreturn]] void restartProgram(Session& session);

}  // namespace kvtool
