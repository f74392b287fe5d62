#include <stdexcept>

#include "live/live_screen.h"

// Placeholder definitions so the tree links while this file is being written.
namespace kvtool {
void liveReadingScreen(Session&) { throw std::logic_error("not built yet"); }
}  // namespace kvtool
