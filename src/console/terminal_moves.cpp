#include "console/terminal_moves.h"

#include <cstring>

// Kept apart from the terminal's own file: the terminal database header
// defines macros with common names (lines, columns) that would rewrite it.
#include <curses.h>
#include <term.h>

namespace kvtool {

namespace {

const char* cursorAddressCapability() {
    char name[] = "cup";
    const char* value = tigetstr(name);
    if (value == nullptr || value == reinterpret_cast<const char*>(-1)) return nullptr;
    return value;
}

}  // namespace

bool haveWritableCursorAddress() {
    const char* value = cursorAddressCapability();
    return value != nullptr && std::strstr(value, "$<") == nullptr;
}

std::string cursorAddress(int row, int column) {
    const char* value = cursorAddressCapability();
    if (value == nullptr) return {};
    const char* sequence = tiparm(value, row, column);
    return sequence != nullptr ? std::string(sequence) : std::string();
}

}  // namespace kvtool
