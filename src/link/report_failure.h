// Ending a failed exchange: the failure unwinds to the top loop, which shows
// the error report (app/error_report.h). Nothing here draws the report.
#pragma once

#include <string>
#include <vector>

#include "core/session.h"

namespace kvtool {

// ErrorText = message, then throws ExchangeFailure.
[[noreturn]] void reportFailure(Session& session, const std::string& message);

// Throws ExchangeFailure with the message already in ErrorText, and the
// lines of advice the report shows under it.
[[noreturn]] void failWithErrorText(Session& session, std::vector<std::string> advice = {});

}  // namespace kvtool
