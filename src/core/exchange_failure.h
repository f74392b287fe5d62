// The failure that ends an exchange with the module.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/program_failure.h"

namespace kvtool {

// Thrown by a failed exchange with the module (a wrong reply, a time-out, a
// port failure outside the sign-on): the top loop shows the error report from
// it, with the port and the screen as they were at the throw. The message is
// what a front end without the report says (the subcommands' standard error,
// the dashboard); errorText is ErrorText at the throw, the report's own line,
// which fits its row. Most failures have one text for both.
struct ExchangeFailure : ProgramFailure {
    std::int32_t bytesWaiting = 0;    // counted at the throw; the report dumps these
    std::vector<std::string> advice;  // what the operator can do: never on the report
    std::string errorText;            // empty: the message
};

}  // namespace kvtool
