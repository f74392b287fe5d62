// Program start and the top loop that every restart and every end unwinds to.
#pragma once

#include "console/screen_session.h"

namespace kvtool {

// initialiseSessionState, loadConfiguration, serialCommunicationMenu; never
// returns normally.
[[noreturn]] void startProgram(Session& session);

// Runs the program until it ends and returns its exit status: a restart closes
// the port, resets the state to a value-initialised record and starts again.
int runProgram(Session& session);

}  // namespace kvtool
