// The first screen: baud rate, port, receive buffer, serial check, start, exit.
#pragma once

#include "console/screen_session.h"

namespace kvtool {

// The menu loop; it never returns (the program ends in the exit dialogue or
// starts again through a restart).
[[noreturn]] void serialCommunicationMenu(Session& session);

}  // namespace kvtool
