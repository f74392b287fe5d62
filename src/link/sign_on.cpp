#include <stdexcept>

#include "link/sign_on.h"

// Placeholder definitions so the tree links while this file is being written.
namespace kvtool {
void signOn(Session&) { throw std::logic_error("not built yet"); }
void warmStart(Session&) { throw std::logic_error("not built yet"); }
void checkModeEcho(Session&) { throw std::logic_error("not built yet"); }
}  // namespace kvtool
