// The two questions on leaving: save the configuration, then end the program.
#pragma once

#include "console/screen_session.h"

namespace kvtool {

// Returns when the operator answers N to the exit question; on Y it closes the
// port and ends the program (EndProgram, status 0) without clearing the screen.
void exitDialogue(Session& session);

}  // namespace kvtool
