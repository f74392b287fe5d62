/*
 * Gives publisher threads a function that writes each line to standard error or keeps it until
 * release(), with one mutex guarding the mode and the kept lines.
 */
#include "publish/publish_notice.h"

#include <unistd.h>

#include <ostream>

namespace kvtool {

PublishNotice PublishLines::notice() {
    return [this](const std::string& line) {
        const std::string text = "kvtool36: " + line + "\n";
        const std::lock_guard lock(mutex_);
        if (!held_) {
            [[maybe_unused]] const ssize_t written =
                ::write(STDERR_FILENO, text.data(), text.size());
            return;
        }
        // Kept lines stay in order; the 201st pushes out the first and raises leftOut_, which
        // release() reports.
        heldLines_.push_back(text);
        if (heldLines_.size() > MAX_HELD) {
            heldLines_.pop_front();
            ++leftOut_;
        }
    };
}

void PublishLines::release(std::ostream& err) {
    const std::lock_guard lock(mutex_);
    if (leftOut_ > 0) {
        err << "kvtool36: (" << leftOut_ << " earlier lines of the publishers left out)\n";
    }
    for (const std::string& text : heldLines_) err << text;
    err.flush();
    heldLines_.clear();
    leftOut_ = 0;
    held_ = false;
}

}  // namespace kvtool
