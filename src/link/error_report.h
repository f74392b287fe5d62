// The one failure screen of the protocol, and the master reset and cancel.
#pragma once

#include <string>

#include "app/session.h"

namespace kvtool {

[[noreturn]] void reportFailure(Session& session, const std::string& message);
[[noreturn]] void showErrorReport(Session& session);
void masterReset(Session& session);
void cancelPending(Session& session);

}  // namespace kvtool
