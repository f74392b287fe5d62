#include "cli/subcommand_console.h"

#include <cmath>

#include "console/screen.h"

namespace kvtool {

std::string SubcommandConsoleDevice::takeKey() {
    std::string key = source_ ? source_() : std::string();
    if (!key.empty()) keyAwaited_ = false;
    return key;
}

void SubcommandConsoleDevice::idle(double maxSeconds) {
    // A wait for a key alone: nobody will press one.
    if (std::isinf(maxSeconds)) {
        throw OperatorNeeded{screen_ != nullptr ? screenSummary(*screen_) : std::string()};
    }
    world_.idle(maxSeconds);
}

void SubcommandConsoleDevice::present(const Screen& screen, bool now) {
    screen_ = &screen;
    // The console shows the screen at once only before it waits for a key.
    keyAwaited_ = now;
}

std::string screenSummary(const Screen& screen) {
    std::string summary;
    for (int row = 1; row <= SCREEN_ROWS; ++row) {
        std::string text = screen.rowText(row);
        const auto first = text.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        text = text.substr(first, text.find_last_not_of(' ') - first + 1);
        if (!summary.empty()) summary += "; ";
        summary += text;
    }
    return summary;
}

}  // namespace kvtool
