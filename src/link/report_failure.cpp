#include "link/report_failure.h"

#include "core/exchange_failure.h"
#include "link/serial_port.h"

namespace kvtool {

void reportFailure(Session& session, const std::string& message) {
    session.state.ErrorText = message;
    failWithErrorText(session);
}

void failWithErrorText(Session& session, std::vector<std::string> advice) {
    // Counted from the port itself, as the report's dump reads it: a port
    // failure here must not be reported from inside the report.
    throw ExchangeFailure{session.state.ErrorText, session.port.bytesWaiting(), std::move(advice)};
}

}  // namespace kvtool
