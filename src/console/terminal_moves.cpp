#include "console/terminal_moves.h"

#include <cstring>

// Kept apart from the terminal's own file: the terminal database header
// defines macros with common names (lines, columns) that would rewrite it.
#include <curses.h>
#include <term.h>

namespace kvtool {

namespace {

const char* capability(const char* name) {
    const char* value = tigetstr(const_cast<char*>(name));
    if (value == nullptr || value == reinterpret_cast<const char*>(-1)) return nullptr;
    return value;
}

// A sequence without its padding marks, which only tputs understands.
std::string withoutPadding(const char* value) {
    std::string text;
    if (value == nullptr) return text;
    for (const char* p = value; *p != '\0'; ++p) {
        if (p[0] == '$' && p[1] == '<') {
            if (const char* end = std::strchr(p, '>'); end != nullptr) {
                p = end;
                continue;
            }
        }
        text += *p;
    }
    return text;
}

bool flag(const char* name) {
    return tigetflag(const_cast<char*>(name)) > 0;
}

}  // namespace

TerminalCodes terminalCodes() {
    TerminalCodes codes;
    codes.clearScreen = withoutPadding(capability("clear"));
    codes.carriageReturn = withoutPadding(capability("cr"));
    codes.cursorLeft = withoutPadding(capability("cub1"));
    codes.wrapsAtOnce = flag("am") && !flag("xenl");
    return codes;
}

std::string cursorAddress(int row, int column) {
    const char* value = capability("cup");
    if (value == nullptr) return {};
    return withoutPadding(tiparm(value, row, column));
}

std::string columnAddress(int column) {
    const char* value = capability("hpa");
    if (value == nullptr) return {};
    return withoutPadding(tiparm(value, column));
}

}  // namespace kvtool
