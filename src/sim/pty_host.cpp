/*
 * Runs the emulator on the master end of a pseudo-terminal from a background thread. start() opens
 * both ends, a wake-up pipe and the optional link, then launches run(), which alternates between a
 * locked section that feeds and drains the emulator and an unlocked wait for the next due time,
 * host bytes or a poke on the pipe. mutex_ guards the emulator, and withEmulator() is the way in
 * for other threads. stop() joins the thread before the descriptors it polls are closed.
 */
#include "sim/pty_host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "sim/line_garble.h"

namespace kvtool {

namespace {

// Reads errno, so it has to be called before any cleanup: a close() in between may overwrite the
// cause.
std::runtime_error systemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// speed_t constants are codes rather than rates on Linux, so a speed needs this table before it
// can serve in arithmetic. Callers treat the 0 as a host that neither sends nor hears.
int baudOf(speed_t speed) {
    switch (speed) {
        case B50:
            return 50;
        case B75:
            return 75;
        case B110:
            return 110;
        case B150:
            return 150;
        case B200:
            return 200;
        case B300:
            return 300;
        case B600:
            return 600;
        case B1200:
            return 1200;
        case B1800:
            return 1800;
        case B2400:
            return 2400;
        case B4800:
            return 4800;
        case B9600:
            return 9600;
        case B19200:
            return 19200;
        case B38400:
            return 38400;
        case B57600:
            return 57600;
        case B115200:
            return 115200;
        default:
            return 0;  // B0 (hang up) or an exotic speed
    }
}

// The fixed width keeps log lines aligned: 1.5 gives "    1.500000 " before the text.
std::string describe(double time, const std::string& text) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%12.6f ", time);
    return stamp + text;
}

}  // namespace

PtyHost::PtyHost(PtyHostOptions options) : options_(std::move(options)) {}

PtyHost::~PtyHost() {
    stop();
}

// `action` runs with mutex_ held, so it must not call withEmulator() again. Before the first
// start() there is no emulator and the action is skipped silently.
void PtyHost::withEmulator(const std::function<void(Kv36Emulator&)>& action) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (emulator_) action(*emulator_);
    // The change may bring an event forward: let the thread look again.
    if (wakeWrite_ >= 0) {
        const char poke = 1;
        // The result can be ignored: the pipe does not block, and if it is full, the bytes already
        // in it wake the thread anyway.
        [[maybe_unused]] const auto n = ::write(wakeWrite_, &poke, 1);
    }
}

void PtyHost::start() {
    if (running_) return;
    masterFd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (masterFd_ < 0) throw systemError("cannot open a pseudo-terminal");
    if (::grantpt(masterFd_) != 0 || ::unlockpt(masterFd_) != 0) {
        const auto error = systemError("cannot unlock the pseudo-terminal");
        ::close(masterFd_);
        masterFd_ = -1;
        throw error;
    }
    char name[128];
    if (::ptsname_r(masterFd_, name, sizeof name) != 0) {
        const auto error = systemError("cannot name the pseudo-terminal");
        ::close(masterFd_);
        masterFd_ = -1;
        throw error;
    }
    devicePath_ = name;

    // The host keeps the slave open itself: the line then stays up while the
    // program closes and reopens the port, as a real line would, and its
    // settings (the speed the program chose) can always be read.
    slaveFd_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slaveFd_ < 0) {
        const auto error = systemError("cannot open " + devicePath_);
        ::close(masterFd_);
        masterFd_ = -1;
        throw error;
    }
    // Raw mode turns off echo and translation. With echo left on, the module's bytes would come
    // back to the master and be read as if the program had sent them. 300 baud holds until the
    // program picks its own speed.
    termios settings{};
    if (::tcgetattr(slaveFd_, &settings) == 0) {
        ::cfmakeraw(&settings);
        ::cfsetispeed(&settings, B300);
        ::cfsetospeed(&settings, B300);
        ::tcsetattr(slaveFd_, TCSANOW, &settings);
    }

    int pipeFds[2];
    // Both ends are non-blocking because run() empties the pipe by reading until a read fails.
    if (::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0) {
        const auto error = systemError("cannot create the wake-up pipe");
        ::close(slaveFd_);
        ::close(masterFd_);
        slaveFd_ = masterFd_ = -1;
        throw error;
    }
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];

    if (!options_.linkPath.empty()) {
        std::error_code ignored;
        // An entry already at the path would make create_symlink() fail, so it is removed first. A
        // failed removal needs no report here, since creating the link then fails and throws.
        std::filesystem::remove(options_.linkPath, ignored);
        std::error_code error;
        std::filesystem::create_symlink(devicePath_, options_.linkPath, error);
        if (error) {
            stopDescriptors();
            throw std::runtime_error("cannot create the link " + options_.linkPath + ": " +
                                     error.message());
        }
        // Set only after success, so stop() removes the path only when this host made the link.
        linkMade_ = true;
    }

    emulator_ = std::make_unique<Kv36Emulator>(options_.emulator);
    emulator_->enableLog(static_cast<bool>(options_.log));
    // Must be true before the thread exists: run() tests it first and would otherwise return at
    // once.
    running_ = true;
    thread_ = std::thread([this] { run(); });
}

void PtyHost::stop() {
    // A thread whose loop ended by itself is still joinable and has to be joined too. running_ is
    // cleared before the poke, so the woken thread finds it false instead of waiting again.
    if (thread_.joinable()) {
        running_ = false;
        const char poke = 0;
        [[maybe_unused]] const auto n = ::write(wakeWrite_, &poke, 1);
        thread_.join();
    }
    running_ = false;
    stopDescriptors();
    if (linkMade_) {
        std::error_code ignored;
        std::filesystem::remove(options_.linkPath, ignored);
        linkMade_ = false;
    }
}

void PtyHost::stopDescriptors() {
    // The -1 marks a closed descriptor, which makes repeated calls harmless and skips the pair
    // that run() closes when the line vanishes.
    for (int* fd : {&masterFd_, &slaveFd_, &wakeRead_, &wakeWrite_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

// Terminal settings belong to the device, not to a descriptor, so the host's own slave descriptor
// shows the speed the program set through another one.
int PtyHost::hostBaud() const {
    termios settings{};
    if (slaveFd_ < 0 || ::tcgetattr(slaveFd_, &settings) != 0) return 0;
    return baudOf(::cfgetospeed(&settings));
}

void PtyHost::run() {
    // Bytes are due every millisecond at 9600 baud: wake on time, not up to
    // the default 50 microseconds late.
    ::prctl(PR_SET_TIMERSLACK, 1000UL);
    using Clock = std::chrono::steady_clock;
    // Every time in this loop, the emulator's included, counts seconds from here on a clock that
    // wall-clock changes do not move.
    const Clock::time_point epoch = Clock::now();
    const auto seconds = [epoch] {
        return std::chrono::duration<double>(Clock::now() - epoch).count();
    };

    // A byte read from the master that is still travelling. It keeps the baud it was sent at, so a
    // later speed change does not affect it.
    struct InFlight {
        std::uint8_t byte;
        int baud;
        double arrival;
    };
    std::deque<InFlight> inFlight;
    double hostLineFreeAt = 0.0;

    while (running_) {
        std::optional<double> nextEvent;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const double now = seconds();
            // Arrivals go in before output is taken, so replies already due leave in this same
            // pass. The emulator gets the arrival time rather than `now`, which keeps a late
            // wake-up out of its timing.
            while (!inFlight.empty() && inFlight.front().arrival <= now) {
                const InFlight in = inFlight.front();
                inFlight.pop_front();
                emulator_->receive(in.byte, in.baud, in.arrival);
            }
            const std::vector<OutputByte> due = emulator_->takeOutputDueBy(now);
            if (!due.empty()) {
                // What the host receives depends on the speed it listens at now.
                const int listening = hostBaud();
                for (const OutputByte& out : due) {
                    std::vector<std::uint8_t> bytes;
                    // At equal speeds the byte passes unchanged; otherwise the host gets what
                    // resampling makes of it, which may be several bytes or none. With no
                    // listening speed nothing is written.
                    if (out.baud == listening) {
                        bytes.push_back(out.byte);
                    } else if (listening != 0) {
                        for (const auto& c : resampleByte(out.byte, out.baud, listening)) {
                            bytes.push_back(c.value);
                        }
                    }
                    if (!bytes.empty()) {
                        [[maybe_unused]] const auto n =
                            ::write(masterFd_, bytes.data(), bytes.size());
                    }
                }
            }
            if (options_.log) {
                // The callback runs under mutex_, so it must not call withEmulator().
                for (const EmulatorEvent& event : emulator_->takeLog()) {
                    options_.log(describe(event.time, event.text));
                }
            }
            if (emulator_->lineGone()) {
                // The line vanishes under the program: the slave hangs up.
                ::close(slaveFd_);
                ::close(masterFd_);
                slaveFd_ = masterFd_ = -1;
                // Set after both ends are closed, so a true lineGone() means the master is already
                // shut. The wake-up pipe stays open until stop().
                lineGone_ = true;
                if (options_.log) options_.log(describe(now, "line closed"));
                break;
            }
            // Sleep until the earlier of the emulator's event and the first arrival: 5.0 and 4.2
            // give 4.2. Looking at the front is enough because arrivals are queued in rising
            // order. With neither, the wait has no limit.
            nextEvent = emulator_->nextEventTime();
            if (!inFlight.empty() && (!nextEvent || inFlight.front().arrival < *nextEvent)) {
                nextEvent = inFlight.front().arrival;
            }
        }

        // The wait happens outside the lock, so withEmulator() can get in while the thread sleeps.
        pollfd fds[2] = {{masterFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        timespec timeout{};
        timespec* timeoutPointer = nullptr;
        if (nextEvent) {
            // An event may have come due since `now` was taken, and ppoll() rejects a negative
            // timeout. A wait of 1.25 s splits into 1 s and 250000000 ns.
            const double wait = std::max(0.0, *nextEvent - seconds());
            timeout.tv_sec = static_cast<time_t>(wait);
            timeout.tv_nsec = static_cast<long>((wait - std::floor(wait)) * 1e9);
            timeoutPointer = &timeout;
        }
        const int ready = ::ppoll(fds, 2, timeoutPointer, nullptr);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents & POLLIN) {
            // Empties all pending pokes at once; a byte left behind would make the next ppoll()
            // return immediately.
            char drain[64];
            while (::read(wakeRead_, drain, sizeof drain) > 0) {
            }
        }
        if (fds[0].revents & POLLIN) {
            std::uint8_t bytes[256];
            const ssize_t n = ::read(masterFd_, bytes, sizeof bytes);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                const double now = seconds();
                const int baud = hostBaud();
                // Bytes that arrive while the host has no usable speed are read and dropped.
                for (ssize_t i = 0; i < n && baud != 0; ++i) {
                    // The byte takes its time on the line at the host's speed.
                    const double start = std::max(now, hostLineFreeAt);
                    hostLineFreeAt = start + byteSeconds(baud);
                    inFlight.push_back({bytes[i], baud, hostLineFreeAt});
                }
            }
        }
    }
    // Also reached when the loop breaks by itself, so running() turns false without a stop().
    running_ = false;
}

}  // namespace kvtool
