// The echo test of the line, run inside a sign-on from menu key 4.
#pragma once

#include "console/screen_session.h"

namespace kvtool {

void serialCheck(Session& session);

}  // namespace kvtool
