#include "cli/headless_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include "core/control_flow.h"

namespace kvtool {

namespace {

// Process-wide, because signals are: one HeadlessTerminal at a time.
volatile std::sig_atomic_t terminatingSignal = 0;
volatile std::sig_atomic_t hangupHandled = 0;
volatile std::sig_atomic_t hangupSeen = 0;
int signalPipe[2] = {-1, -1};
bool installed = false;

constexpr int TERMINATING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction savedActions[sizeof TERMINATING_SIGNALS / sizeof TERMINATING_SIGNALS[0]];

constexpr std::size_t MAX_WATCHED = 8;

extern "C" void onSubcommandSignal(int signalNumber) {
    const int savedErrno = errno;
    if (signalNumber == SIGHUP && hangupHandled != 0) {
        hangupSeen = 1;
        [[maybe_unused]] ssize_t written = ::write(signalPipe[1], "h", 1);
        errno = savedErrno;
        return;
    }
    // A second request while the first has not unwound: something is stuck;
    // leave at once (every row already written has been flushed).
    if (terminatingSignal != 0) _exit(128 + signalNumber);
    terminatingSignal = signalNumber;
    [[maybe_unused]] ssize_t written = ::write(signalPipe[1], "t", 1);
    errno = savedErrno;
}

void throwIfTerminating() {
    const int signalNumber = terminatingSignal;
    if (signalNumber != 0) throw EndProgram{128 + signalNumber};
}

}  // namespace

HeadlessTerminal::HeadlessTerminal() {
    if (installed) throw std::logic_error("only one HeadlessTerminal at a time");
    if (pipe2(signalPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("cannot set up the signal handling: ") +
                                 std::strerror(errno));
    }
    terminatingSignal = 0;
    hangupHandled = 0;
    hangupSeen = 0;
    std::size_t index = 0;
    for (int signalNumber : TERMINATING_SIGNALS) {
        struct sigaction action {};
        action.sa_handler = onSubcommandSignal;
        sigemptyset(&action.sa_mask);
        // A row blocked on a reader that has fallen behind is finished, not
        // cut off as a failed write; the wait in idle() ends at once anyway
        // (ppoll is never restarted) and the next idle ends the program.
        action.sa_flags = SA_RESTART;
        sigaction(signalNumber, &action, &savedActions[index++]);
    }
    installed = true;
}

HeadlessTerminal::~HeadlessTerminal() {
    std::size_t index = 0;
    for (int signalNumber : TERMINATING_SIGNALS) {
        sigaction(signalNumber, &savedActions[index++], nullptr);
    }
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
    installed = false;
}

void HeadlessTerminal::watchDescriptor(int fd) {
    if (fd >= 0 && watched_.size() < MAX_WATCHED) watched_.push_back(fd);
}

void HeadlessTerminal::handleHangup(std::function<void()> onHangup) {
    onHangup_ = std::move(onHangup);
    hangupHandled = onHangup_ ? 1 : 0;
}

void HeadlessTerminal::idle(double maxSeconds) {
    throwIfTerminating();
    struct pollfd fds[1 + MAX_WATCHED];
    nfds_t count = 0;
    fds[count++] = {signalPipe[0], POLLIN, 0};
    for (int fd : watched_) fds[count++] = {fd, POLLIN, 0};
    struct timespec timeout {};
    struct timespec* timeoutPointer = nullptr;
    if (!std::isinf(maxSeconds)) {
        const double limit = std::max(0.0, maxSeconds);
        const double whole = std::floor(limit);
        timeout.tv_sec = static_cast<time_t>(whole);
        timeout.tv_nsec = static_cast<long>((limit - whole) * 1e9);
        timeoutPointer = &timeout;
    }
    if (ppoll(fds, count, timeoutPointer, nullptr) > 0 && (fds[0].revents & POLLIN) != 0) {
        char buffer[16];
        while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {
        }
    }
    throwIfTerminating();
    if (hangupSeen != 0 && onHangup_) {
        hangupSeen = 0;
        onHangup_();
    }
}

}  // namespace kvtool
