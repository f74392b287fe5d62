#include "python/interrupt_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>

namespace kvtool {

namespace {

std::mutex scopesMutex;
int scopes = 0;
int interruptPipe[2] = {-1, -1};
struct sigaction interpreterHandler {};
std::atomic<bool> interrupted{false};

extern "C" void onInterrupt(int signalNumber, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    const struct sigaction& next = interpreterHandler;
    if (!(next.sa_flags & SA_SIGINFO) && next.sa_handler == SIG_IGN) return;
    interrupted = true;
    [[maybe_unused]] const ssize_t written = ::write(interruptPipe[1], "i", 1);
    if (next.sa_flags & SA_SIGINFO) {
        next.sa_sigaction(signalNumber, info, context);
    } else if (next.sa_handler == SIG_DFL) {
        // Nobody takes Ctrl-C: it ends the process, as it would have.
        ::sigaction(signalNumber, &next, nullptr);
        ::raise(signalNumber);
    } else {
        next.sa_handler(signalNumber);
    }
    errno = savedErrno;
}

}  // namespace

InterruptScope::InterruptScope() {
    const std::lock_guard<std::mutex> lock(scopesMutex);
    if (interruptPipe[0] < 0 && ::pipe2(interruptPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        interruptPipe[0] = interruptPipe[1] = -1;
        return;  // waits then see Ctrl-C through the poll's EINTR alone
    }
    if (scopes++ > 0) return;
    struct sigaction ours {};
    ours.sa_sigaction = onInterrupt;
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK;  // no SA_RESTART: the poll is cut short
    sigemptyset(&ours.sa_mask);
    ::sigaction(SIGINT, &ours, &interpreterHandler);
}

InterruptScope::~InterruptScope() {
    const std::lock_guard<std::mutex> lock(scopesMutex);
    if (interruptPipe[0] < 0 || --scopes > 0) return;
    // Given back only while it is still ours: a handler the program set
    // meanwhile stays.
    struct sigaction current {};
    ::sigaction(SIGINT, nullptr, &current);
    if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == onInterrupt) {
        ::sigaction(SIGINT, &interpreterHandler, nullptr);
    }
}

int interruptDescriptor() {
    return interruptPipe[0];
}

bool takeInterrupt() {
    char buffer[32];
    while (interruptPipe[0] >= 0 && ::read(interruptPipe[0], buffer, sizeof buffer) > 0) {
    }
    return interrupted.exchange(false);
}

}  // namespace kvtool
