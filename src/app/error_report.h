// The one failure screen of the protocol, run by the top loop when a failed
// exchange has unwound to it.
#pragma once

#include <functional>

#include "console/screen_session.h"
#include "core/control_flow.h"
#include "core/exchange_failure.h"

namespace kvtool {

// The report of `failure`: its ErrorText (never its advice), the time, the bytes counted at the
// failure dumped straight from the port, the last byte and its error code's
// text, then the prompt until Q, which restarts (RestartProgram).
[[noreturn]] void showErrorReport(Session& session, const ExchangeFailure& failure);

// Runs `step`; a failed exchange inside it ends in the error report. This is
// what the top loop does around the whole program.
void runWithErrorReport(Session& session, const std::function<void()>& step);

}  // namespace kvtool
