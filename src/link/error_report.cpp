#include <stdexcept>

#include "link/error_report.h"

// Placeholder definitions so the tree links while this file is being written.
namespace kvtool {
void reportFailure(Session&, const std::string&) { throw std::logic_error("not built yet"); }
void showErrorReport(Session&) { throw std::logic_error("not built yet"); }
void masterReset(Session&) { throw std::logic_error("not built yet"); }
void cancelPending(Session&) { throw std::logic_error("not built yet"); }
}  // namespace kvtool
