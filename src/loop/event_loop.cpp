#include "loop/event_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>

#include "core/control_flow.h"

namespace kvtool {

namespace {

// Process-wide, because signals are: one EventLoop at a time.
constexpr int SIGNAL_SLOTS = 65;  // Linux numbers signals 1 to 64
volatile std::sig_atomic_t pendingSignals[SIGNAL_SLOTS] = {};
volatile std::sig_atomic_t signalEndsProgram[SIGNAL_SLOTS] = {};
volatile std::sig_atomic_t anySignalPending = 0;
volatile std::sig_atomic_t terminatingSignal = 0;
void (*volatile lastResortAction)() = nullptr;
int selfPipe[2] = {-1, -1};
bool loopExists = false;

struct SavedHandler {
    int signalNumber;
    struct sigaction action;
};
std::vector<SavedHandler> savedHandlers;

constexpr int TERMINATING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
// Far beyond any wait of the program; keeps the seconds inside time_t.
constexpr double LONGEST_TIMED_WAIT = 1e9;

// Only flags and one write to the self-pipe: the wait sees them.
extern "C" void onLoopSignal(int signalNumber) {
    const int savedErrno = errno;
    if (signalEndsProgram[signalNumber] != 0) {
        if (terminatingSignal != 0) {
            // A second request while the first has not unwound: the program
            // is stuck somewhere; leave at once.
            if (lastResortAction != nullptr) lastResortAction();
            _exit(128 + signalNumber);
        }
        terminatingSignal = signalNumber;
    }
    pendingSignals[signalNumber] = 1;
    anySignalPending = 1;
    [[maybe_unused]] ssize_t written = ::write(selfPipe[1], "s", 1);
    errno = savedErrno;
}

bool validSignal(int signalNumber) {
    return signalNumber > 0 && signalNumber < SIGNAL_SLOTS;
}

}  // namespace

EventLoop::EventLoop() {
    if (loopExists) throw std::logic_error("only one EventLoop at a time");
    if (pipe2(selfPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("cannot set up the signal handling: ") +
                                 std::strerror(errno));
    }
    loopExists = true;
    terminatingSignal = 0;
    anySignalPending = 0;
    lastResortAction = nullptr;
    for (int signalNumber = 0; signalNumber < SIGNAL_SLOTS; ++signalNumber) {
        pendingSignals[signalNumber] = 0;
        signalEndsProgram[signalNumber] = 0;
    }
    for (int signalNumber : TERMINATING_SIGNALS) endProgramOn(signalNumber);
}

EventLoop::~EventLoop() {
    for (auto it = savedHandlers.rbegin(); it != savedHandlers.rend(); ++it) {
        sigaction(it->signalNumber, &it->action, nullptr);
    }
    savedHandlers.clear();
    ::close(selfPipe[0]);
    ::close(selfPipe[1]);
    selfPipe[0] = selfPipe[1] = -1;
    lastResortAction = nullptr;
    loopExists = false;
}

void EventLoop::installHandler(int signalNumber) {
    for (const SavedHandler& saved : savedHandlers) {
        if (saved.signalNumber == signalNumber) return;
    }
    struct sigaction action {};
    action.sa_handler = onLoopSignal;
    sigemptyset(&action.sa_mask);
    // A row blocked on a slow reader, or a redraw, is finished rather than
    // cut off as a failed write; ppoll is never restarted, so the wait sees
    // the signal at once all the same.
    action.sa_flags = SA_RESTART;
    struct sigaction previous {};
    if (sigaction(signalNumber, &action, &previous) == 0) {
        savedHandlers.push_back({signalNumber, previous});
    }
}

void EventLoop::onSignal(int signalNumber, SignalCallback callback) {
    if (!validSignal(signalNumber)) throw std::invalid_argument("no such signal");
    signalEndsProgram[signalNumber] = callback ? 0 : 1;
    auto entry = std::find_if(signals_.begin(), signals_.end(),
                              [&](const SignalEntry& e) { return e.signalNumber == signalNumber; });
    if (entry == signals_.end()) {
        signals_.push_back({signalNumber, std::move(callback)});
    } else {
        entry->callback = std::move(callback);
    }
    installHandler(signalNumber);
}

void EventLoop::releaseSignal(int signalNumber) {
    if (!validSignal(signalNumber)) return;
    const auto saved =
        std::find_if(savedHandlers.begin(), savedHandlers.end(),
                     [&](const SavedHandler& s) { return s.signalNumber == signalNumber; });
    if (saved != savedHandlers.end()) {
        sigaction(signalNumber, &saved->action, nullptr);
        savedHandlers.erase(saved);
    }
    std::erase_if(signals_, [&](const SignalEntry& e) { return e.signalNumber == signalNumber; });
    signalEndsProgram[signalNumber] = 0;
    pendingSignals[signalNumber] = 0;
}

void EventLoop::setLastResort(void (*lastResort)()) {
    lastResortAction = lastResort;
}

EventLoop::WatchId EventLoop::watch(int fd, ReadableCallback onReadable) {
    if (fd < 0) throw std::invalid_argument("no descriptor to watch");
    checkRoom();
    watched_.push_back({nextId_, fd, {}, std::move(onReadable)});
    return nextId_++;
}

EventLoop::WatchId EventLoop::watchLine(std::function<int()> currentDescriptor,
                                        ReadableCallback onReadable) {
    checkRoom();
    watched_.push_back({nextId_, -1, std::move(currentDescriptor), std::move(onReadable)});
    return nextId_++;
}

void EventLoop::checkRoom() const {
    if (watched_.size() >= MAX_WATCHED) throw std::length_error("too many descriptors to watch");
}

void EventLoop::unwatch(WatchId id) {
    std::erase_if(watched_, [&](const Watched& w) { return w.id == id; });
}

void EventLoop::drainSelfPipe() {
    char buffer[64];
    while (::read(selfPipe[0], buffer, sizeof buffer) > 0) {
    }
}

bool EventLoop::dispatchSignals() {
    if (const int signalNumber = terminatingSignal; signalNumber != 0) {
        throw EndProgram{128 + signalNumber};
    }
    if (anySignalPending == 0) return false;
    anySignalPending = 0;
    drainSelfPipe();
    bool ran = false;
    for (std::size_t i = 0; i < signals_.size(); ++i) {
        const int signalNumber = signals_[i].signalNumber;
        if (pendingSignals[signalNumber] == 0) continue;
        pendingSignals[signalNumber] = 0;
        // A copy: the callback may change the loop's signals.
        const SignalCallback callback = signals_[i].callback;
        if (callback) {
            callback();
            ran = true;
        }
    }
    return ran;
}

EventLoop::WaitEnd EventLoop::wait(double maxSeconds, bool wakeForBytes) {
    // A signal that came before the wait is this wake's; the descriptors
    // ready by now are looked at too, so that their callbacks run in it as well.
    const bool signalRan = dispatchSignals();
    if (signalRan) maxSeconds = 0;

    // On the stack: a callback may wait in turn.
    pollfd fds[1 + MAX_WATCHED];
    WatchId ids[MAX_WATCHED];
    std::size_t count = 0;
    fds[count++] = {selfPipe[0], POLLIN, 0};
    for (const Watched& w : watched_) {
        int fd = w.fd;
        if (w.currentDescriptor) {
            if (!wakeForBytes) continue;
            fd = w.currentDescriptor();
        }
        if (fd < 0) continue;
        ids[count - 1] = w.id;
        fds[count++] = {fd, POLLIN, 0};
    }

    struct timespec timeout {};
    struct timespec* timeoutPointer = nullptr;
    if (!std::isinf(maxSeconds)) {
        const double limit = std::clamp(maxSeconds, 0.0, LONGEST_TIMED_WAIT);
        const double whole = std::floor(limit);
        timeout.tv_sec = static_cast<time_t>(whole);
        timeout.tv_nsec = std::min(999'999'999L, static_cast<long>((limit - whole) * 1e9));
        timeoutPointer = &timeout;
    }
    const int ready = ppoll(fds, count, timeoutPointer, nullptr);
    if (ready < 0) {
        // Our own handlers have written to the self-pipe by now.
        return dispatchSignals() || signalRan ? WaitEnd::Signal : WaitEnd::Interrupted;
    }
    if (ready == 0) return signalRan ? WaitEnd::Signal : WaitEnd::Deadline;

    WaitEnd end = WaitEnd::Signal;
    if (fds[0].revents != 0) dispatchSignals();
    for (std::size_t i = 1; i < count; ++i) {
        const short revents = fds[i].revents;
        if (revents == 0) continue;
        end = WaitEnd::Descriptor;
        const WatchId id = ids[i - 1];
        const auto entry = std::find_if(watched_.begin(), watched_.end(),
                                        [&](const Watched& w) { return w.id == id; });
        // Unwatched by an earlier callback of this wait.
        if (entry == watched_.end() || !entry->onReadable) continue;
        const ReadableCallback callback = entry->onReadable;
        callback(revents);
    }
    return end;
}

}  // namespace kvtool
