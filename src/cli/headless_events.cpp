#include "cli/headless_events.h"

#include <ostream>

namespace kvtool {

namespace {

// A module that is there answers the first or second wake-up; after this
// many the wait is worth a word (each attempt takes about 0.4 s).
constexpr int ATTEMPTS_BEFORE_TELLING = 4;
constexpr int ATTEMPTS_IN_ALL = 49;

}  // namespace

void HeadlessEvents::wakeAttempt(const WakeAttempt& attempt) {
    if (waitingTold_ || attempt.attempt != ATTEMPTS_BEFORE_TELLING) return;
    waitingTold_ = true;
    err_ << "kvtool36: waiting for the module on " << attempt.portName << " " << attempt.device
         << " to answer the wake-up (up to " << ATTEMPTS_IN_ALL << " attempts, about 20 s)\n";
}

void HeadlessEvents::moduleAnswered() {
    waitingTold_ = false;
}

}  // namespace kvtool
