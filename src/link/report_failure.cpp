#include "link/report_failure.h"

#include "core/exchange_failure.h"
#include "link/serial_port.h"

namespace kvtool {

void reportFailure(LineSession& session, const std::string& message) {
    session.state.ErrorText = message;
    failWithErrorText(session);
}

namespace {

template <typename Failure>
Failure failureFrom(LineSession& session, std::vector<std::string> advice,
                    std::string wholeMessage) {
    const std::string& errorText = session.state.ErrorText;
    Failure failure;
    failure.message = wholeMessage.empty() ? errorText : std::move(wholeMessage);
    // Counted from the port itself, as the report's dump reads it: a port
    // failure here must not be reported from inside the report.
    failure.bytesWaiting = session.port.bytesWaiting();
    failure.advice = std::move(advice);
    failure.errorText = errorText;
    return failure;
}

}  // namespace

void failWithErrorText(LineSession& session, std::vector<std::string> advice,
                       std::string wholeMessage) {
    throw failureFrom<ExchangeFailure>(session, std::move(advice), std::move(wholeMessage));
}

void refusePort(LineSession& session, std::vector<std::string> advice, std::string wholeMessage) {
    throw failureFrom<PortRefused>(session, std::move(advice), std::move(wholeMessage));
}

}  // namespace kvtool
