#include "app/restart.h"

#include "core/control_flow.h"
#include "link/serial_port.h"

namespace kvtool {

void restartProgram(Session& session) {
    // The port is closed before anything unwinds; the top loop closes it again
    // only if something reopened it on the way.
    if (session.port.isOpen()) session.port.close();
    throw RestartProgram{};
}

}  // namespace kvtool
