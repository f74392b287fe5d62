#include "app/restart.h"

#include "app/control_flow.h"

namespace kvtool {

void restartProgram(Session& session) {
    // The port is closed before anything unwinds; the top loop closes it again
    // only if something reopened it on the way.
    if (session.port.isOpen()) session.port.close();
    throw RestartProgram{};
}

}  // namespace kvtool
