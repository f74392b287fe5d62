#include <stdexcept>

#include "link/tokens.h"

// Placeholder definitions so the tree links while this file is being written.
namespace kvtool {
std::string_view errorCodeText(int) { throw std::logic_error("not built yet"); }
}  // namespace kvtool
