// Ending a failed exchange: the failure unwinds to the top loop, which shows
// the error report (app/error_report.h). Nothing here draws the report.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/exchange_failure.h"
#include "core/session.h"

namespace kvtool {

// The report writes ErrorText after " error   " on a row of 80 columns.
inline constexpr std::size_t ERROR_TEXT_WIDTH = 71;

// ErrorText = message, then throws ExchangeFailure.
[[noreturn]] void reportFailure(LineSession& session, const std::string& message);

// Throws ExchangeFailure with the message already in ErrorText, the lines of
// advice that a front end without the report gives under it, and, where it
// says more than ErrorText can on its row, the whole message for those front
// ends.
[[noreturn]] void failWithErrorText(LineSession& session, std::vector<std::string> advice = {},
                                    std::string wholeMessage = {});

// A port that no attempt can open (nothing by that name, no permission, no
// serial line, held by another program): the sign-on that meets it ends at
// once on its own screen.
struct PortRefused : ExchangeFailure {};

// As failWithErrorText, with PortRefused.
[[noreturn]] void refusePort(LineSession& session, std::vector<std::string> advice,
                             std::string wholeMessage);

}  // namespace kvtool
