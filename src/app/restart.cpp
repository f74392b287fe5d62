#include "app/restart.h"

#include "core/control_flow.h"
#include "link/serial_port.h"

namespace kvtool {

void restartProgram(Session& session) {
    // The port is closed before anything unwinds; the top loop closes it again
    // only if something reopened it on the way.
    session.module.close();
    throw RestartProgram{};
}

}  // namespace kvtool
