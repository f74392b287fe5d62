#include <stdexcept>

#include "link/serial_port.h"

// Placeholder definitions so the tree links while this file is being written.
namespace kvtool {
std::string describePortFailure(const PortFailure&) { throw std::logic_error("not built yet"); }
}  // namespace kvtool
