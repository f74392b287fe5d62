#include "cli/subcommand_console.h"

#include <cmath>

#include "console/screen.h"

namespace kvtool {

std::string SubcommandConsoleDevice::takeKey() {
    if (keys_.empty() && source_) {
        std::string key = source_();
        if (!key.empty()) return key;
    }
    if (keys_.empty()) return {};
    std::string key = std::move(keys_.front());
    keys_.pop_front();
    return key;
}

void SubcommandConsoleDevice::idle(double maxSeconds) {
    // A wait for a key alone: nobody will press one.
    if (std::isinf(maxSeconds) && keys_.empty()) {
        throw OperatorNeeded{screen_ != nullptr ? screenSummary(*screen_) : std::string()};
    }
    world_.idle(maxSeconds);
}

void SubcommandConsoleDevice::present(const Screen& screen, bool /*now*/) {
    screen_ = &screen;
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
