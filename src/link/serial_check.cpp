#include <stdexcept>

#include "link/serial_check.h"

// Placeholder definitions so the tree links while this file is being written.
namespace kvtool {
void serialCheck(Session&) { throw std::logic_error("not built yet"); }
}  // namespace kvtool
