#include "link/posix_serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "core/setup_failure.h"
#include "link/posix_serial_holder.h"

#if defined(__linux__)
#include <linux/serial.h>
#endif

namespace kvtool {

namespace {

constexpr std::size_t READ_CHUNK = 4096;
constexpr int OUTPUT_BLOCKED_LIMIT_MS = 2000;
constexpr int MAX_BUFFER_SIZE = 32767;
constexpr int BITS_PER_BYTE = 10;  // start bit, 8 data bits, stop bit
// A drain waits out the line time of what was sent for no longer than this.
constexpr std::chrono::milliseconds LONGEST_DRAIN{2000};
constexpr const char* DISCONNECTED = "device disconnected";
constexpr const char* IN_USE = "in use by another program";
constexpr const char* NOT_A_SERIAL_LINE = "not a serial line";

std::optional<speed_t> speedFor(int baud) {
    switch (baud) {
        case 300:
            return B300;
        case 600:
            return B600;
        case 1200:
            return B1200;
        case 2400:
            return B2400;
        case 4800:
            return B4800;
        case 9600:
            return B9600;
        default:
            return std::nullopt;
    }
}

std::string errorText(int error) {
    return std::strerror(error);
}

bool meansDeviceGone(int error) {
    return error == EIO || error == ENXIO || error == ENODEV;
}

// Raw 8N1 at `speed`: every byte passes unchanged, no flow control, modem
// status lines ignored, and closing does not hang up (no DTR pulse on a
// speed change, which reopens in place anyway).
termios lineSettings(const termios& original, speed_t speed) {
    termios settings = original;
    ::cfmakeraw(&settings);
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | ISTRIP | PARMRK);
    settings.c_iflag |= IGNBRK;
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | HUPCL);
#ifdef CRTSCTS
    settings.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
#endif
    settings.c_cflag |= CS8 | CLOCAL | CREAD;
    // One byte makes the device readable; with O_NONBLOCK an empty read is
    // EAGAIN whatever the count, and a read of 0 bytes means it has gone.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    ::cfsetispeed(&settings, speed);
    ::cfsetospeed(&settings, speed);
    return settings;
}

// DTR raised, RTS dropped. A pseudo-terminal has no modem lines: failures
// are not errors. Set again after every tcsetattr, which may reset them.
void setModemLines(int fd) {
    int dtr = TIOCM_DTR;
    int rts = TIOCM_RTS;
    if (::ioctl(fd, TIOCMBIS, &dtr) != 0) { /* no modem lines */
    }
    if (::ioctl(fd, TIOCMBIC, &rts) != 0) { /* no modem lines */
    }
}

// USB adapters hold received bytes back for their latency timer (16 ms on
// common ones), which would hide the line's real speed. Best effort.
void requestLowLatency([[maybe_unused]] int fd) {
#if defined(__linux__) && defined(TIOCGSERIAL) && defined(ASYNC_LOW_LATENCY)
    serial_struct serial{};
    if (::ioctl(fd, TIOCGSERIAL, &serial) == 0 && (serial.flags & ASYNC_LOW_LATENCY) == 0) {
        serial.flags |= ASYNC_LOW_LATENCY;
        if (::ioctl(fd, TIOCSSERIAL, &serial) != 0) { /* refused: carry on */
        }
    }
#endif
}

// Framing, parity and overrun errors the driver has counted, where it counts
// them (not on a pseudo-terminal).
std::optional<long> lineErrorTotal([[maybe_unused]] int fd) {
#if defined(__linux__) && defined(TIOCGICOUNT)
    serial_icounter_struct counts{};
    if (::ioctl(fd, TIOCGICOUNT, &counts) == 0) {
        return static_cast<long>(counts.frame) + counts.overrun + counts.parity +
               counts.buf_overrun;
    }
#endif
    return std::nullopt;
}

// The failure of an open that can never succeed as it stands, or might.
struct OpenRefusal {
    PortFailureKind kind;
    std::string detail;
    std::string holder;
};

OpenRefusal refusalFor(int error, const std::string& device) {
    const PortFailureKind kind = openFailureKind(error);
    switch (kind) {
        case PortFailureKind::Busy: {
            // "in use by another program (minicom, PID 4242)" where the
            // system names the holder.
            std::string holder = describeDeviceHolder(device).value_or("");
            std::string detail =
                holder.empty() ? IN_USE : std::string(IN_USE) + " (" + holder + ")";
            return {kind, std::move(detail), std::move(holder)};
        }
        case PortFailureKind::NotASerialLine:
            return {kind, NOT_A_SERIAL_LINE, {}};
        default:
            return {kind, errorText(error), {}};
    }
}

void sleepUntil(std::chrono::steady_clock::time_point until) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec rest{static_cast<time_t>(nanoseconds / 1000000000),
                  static_cast<long>(nanoseconds % 1000000000)};
    while (::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

}  // namespace

PortFailureKind openFailureKind(int error) {
    switch (error) {
        // Nothing by that name, or nothing behind it: /dev/tty without a
        // controlling terminal (ENXIO), a node whose driver is not there.
        case ENOENT:
        case ENXIO:
        case ENODEV:
            return PortFailureKind::NoDevice;
        case EACCES:
        case EPERM:
            return PortFailureKind::NoAccess;
        case EBUSY:
            return PortFailureKind::Busy;
        case EISDIR:
        case ENOTTY:
            return PortFailureKind::NotASerialLine;
        default:
            return PortFailureKind::OpenFailed;
    }
}

PosixSerialPort::PosixSerialPort() {
    quietFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (quietFd_ < 0) {
        throw SetupFailure{{"can't reserve the port's wake-up descriptor: " + errorText(errno)}};
    }
    wakeFd_ = ::fcntl(quietFd_, F_DUPFD_CLOEXEC, 0);
    if (wakeFd_ < 0) {
        const int error = errno;
        ::close(quietFd_);
        throw SetupFailure{{"can't reserve the port's wake-up descriptor: " + errorText(error)}};
    }
}

PosixSerialPort::~PosixSerialPort() {
    close();
    ::close(wakeFd_);
    ::close(quietFd_);
}

bool PosixSerialPort::open(const std::string& device, int baud, int bufferSize) {
    const std::optional<speed_t> speed = speedFor(baud);
    if (speed && open_ && device == device_) return reconfigure(baud, bufferSize);

    close();
    failure_.reset();
    device_ = device;
    if (!speed) {
        recordFailure(PortFailureKind::OpenFailed,
                      "unsupported speed " + std::to_string(baud) + " baud");
        return false;
    }
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        OpenRefusal refusal = refusalFor(errno, device);
        recordFailure(refusal.kind, std::move(refusal.detail), std::move(refusal.holder));
        return false;
    }
    const auto refuse = [&](int error) {
        ::close(fd);
        OpenRefusal refusal = refusalFor(error, device);
        recordFailure(refusal.kind, std::move(refusal.detail), std::move(refusal.holder));
        return false;
    };
    // A regular file or a pipe is no line at all: neither locked nor set.
    struct stat node {};
    if (::fstat(fd, &node) == 0 && !S_ISCHR(node.st_mode)) return refuse(ENOTTY);
    // The claim on the line is a lock the system drops with the last
    // descriptor, however the program ends: a program killed with SIGKILL
    // leaves nothing behind that would refuse the next one. (The tty's own
    // exclusive flag, TIOCEXCL, would outlive it wherever something else
    // keeps the line open, as the emulator's host does, and only root could
    // pass it then.)
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return refuse(errno == EWOULDBLOCK ? EBUSY : errno);
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) return refuse(errno);
    const termios settings = lineSettings(saved, *speed);
    if (::tcsetattr(fd, TCSANOW, &settings) != 0) return refuse(errno);
    setModemLines(fd);
    requestLowLatency(fd);
    ::tcflush(fd, TCIFLUSH);
    // From here on the device answers to the wake-up descriptor's number.
    if (::dup3(fd, wakeFd_, O_CLOEXEC) < 0) {
        const int error = errno;
        ::tcsetattr(fd, TCSANOW, &saved);
        return refuse(error);
    }
    ::close(fd);

    open_ = true;
    baud_ = baud;
    line_ = settings;
    wakeCount_ = 1;
    saved_ = saved;
    outputDoneAt_ = SteadyClock::now();
    resetBuffer(bufferSize);
    const std::optional<long> errors = lineErrorTotal(wakeFd_);
    lineErrorCounting_ = errors.has_value();
    lineErrorBaseline_ = errors.value_or(0);
    return true;
}

bool PosixSerialPort::reconfigure(int baud, int bufferSize) {
    drainOutput();
    termios settings = line_;
    const speed_t speed = *speedFor(baud);
    ::cfsetispeed(&settings, speed);
    ::cfsetospeed(&settings, speed);
    settings.c_cc[VMIN] = 1;
    if (::tcsetattr(wakeFd_, TCSANOW, &settings) != 0) {
        const int error = errno;
        close();
        failure_.reset();
        recordFailure(
            meansDeviceGone(error) ? PortFailureKind::DeviceGone : PortFailureKind::OpenFailed,
            meansDeviceGone(error) ? DISCONNECTED : errorText(error));
        return false;
    }
    line_ = settings;
    wakeCount_ = 1;
    setModemLines(wakeFd_);
    ::tcflush(wakeFd_, TCIFLUSH);
    failure_.reset();
    baud_ = baud;
    resetBuffer(bufferSize);
    return true;
}

void PosixSerialPort::close() {
    if (open_) {
        drainOutput();
        if (saved_) ::tcsetattr(wakeFd_, TCSANOW, &*saved_);
        letGo();
    }
    baud_ = 0;
    head_ = 0;
    count_ = 0;
}

bool PosixSerialPort::isOpen() const {
    return open_;
}

bool PosixSerialPort::sendByte(std::uint8_t byte) {
    return sendBytes(std::span(&byte, 1)) == 1;
}

// One write for the whole frame: the line sees the same bytes in the same
// order, and the program pays one system call for them.
std::size_t PosixSerialPort::sendBytes(std::span<const std::uint8_t> bytes) {
    std::size_t sent = 0;
    bool waitedForRoom = false;
    while (sent < bytes.size()) {
        if (!open_) {
            recordFailure(PortFailureKind::WriteFailed, "port is not open");
            return sent;
        }
        const ssize_t written = ::write(wakeFd_, bytes.data() + sent, bytes.size() - sent);
        if (written > 0) {
            const auto now = SteadyClock::now();
            const auto lineTime =
                std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(
                    static_cast<double>(written) * BITS_PER_BYTE / baud_));
            outputDoneAt_ = std::max(outputDoneAt_, now) + lineTime;
            sent += static_cast<std::size_t>(written);
            waitedForRoom = false;
            continue;
        }
        const int error = written < 0 ? errno : EAGAIN;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            if (waitedForRoom) {
                recordFailure(PortFailureKind::WriteFailed, "output blocked");
                return sent;
            }
            // The output queue is full: wait for room.
            pollfd room{wakeFd_, POLLOUT, 0};
            ::poll(&room, 1, OUTPUT_BLOCKED_LIMIT_MS);
            waitedForRoom = true;
            continue;
        }
        if (meansDeviceGone(error)) {
            recordFailure(PortFailureKind::DeviceGone, DISCONNECTED);
        } else {
            recordFailure(PortFailureKind::WriteFailed, "can't send: " + errorText(error));
        }
        return sent;
    }
    return sent;
}

std::int32_t PosixSerialPort::bytesWaiting() {
    lookAtTheLine();
    return static_cast<std::int32_t>(count_);
}

// A device found gone is let go at once: nothing more can come from it.
void PosixSerialPort::lookAtTheLine() {
    if (open_ && !drainDevice()) letGo();
}

void PosixSerialPort::setWakeCount(int count) {
    constexpr int MAX_WAKE_COUNT = 255;  // VMIN is a byte
    const int wanted = std::clamp(count, 1, MAX_WAKE_COUNT);
    if (!open_ || wanted == wakeCount_) return;
    termios settings = line_;
    settings.c_cc[VMIN] = static_cast<cc_t>(wanted);
    // Refused, the port wakes for every byte as before: slower, not wrong.
    if (::tcsetattr(wakeFd_, TCSANOW, &settings) == 0) wakeCount_ = wanted;
}

std::int32_t PosixSerialPort::bytesAlreadyReceived() {
    return static_cast<std::int32_t>(count_);
}

std::optional<std::uint8_t> PosixSerialPort::takeByte() {
    if (count_ == 0) lookAtTheLine();
    if (count_ == 0) return std::nullopt;
    const std::uint8_t byte = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
    --count_;
    return byte;
}

std::optional<PortFailure> PosixSerialPort::takeFailure() {
    if (count_ == 0) lookAtTheLine();
    std::optional<PortFailure> failure = std::move(failure_);
    failure_.reset();
    if (failure && failure->kind == PortFailureKind::BytesLost) {
        failure->detail = "receive buffer of " + std::to_string(ring_.size()) + " bytes full, " +
                          std::to_string(lost_) + " bytes lost";
    }
    return failure;
}

int PosixSerialPort::baud() const {
    return open_ ? baud_ : 0;
}

int PosixSerialPort::bufferCapacity() const {
    return static_cast<int>(ring_.size());
}

std::int64_t PosixSerialPort::lostByteCount() {
    bytesWaiting();
    return lost_;
}

void PosixSerialPort::resetBuffer(int bufferSize) {
    const int size = std::clamp(bufferSize, 1, MAX_BUFFER_SIZE);
    ring_.assign(static_cast<std::size_t>(size), 0);
    head_ = 0;
    count_ = 0;
    lost_ = 0;
}

// Reads everything the device holds into the buffer. False when the device
// has gone (a read of 0 bytes, EIO or the like): the failure is recorded.
bool PosixSerialPort::drainDevice() {
    // Left unset: read() fills what it returns, and a count costs one read.
    std::array<std::uint8_t, READ_CHUNK> chunk;
    for (;;) {
        const ssize_t got = ::read(wakeFd_, chunk.data(), chunk.size());
        if (got > 0) {
            deliver(chunk.data(), static_cast<std::size_t>(got));
            if (static_cast<std::size_t>(got) < chunk.size()) return true;
            continue;
        }
        const int error = got < 0 ? errno : 0;
        if (got < 0 && error == EINTR) continue;
        if (got < 0 && (error == EAGAIN || error == EWOULDBLOCK)) return true;
        // A read of 0 bytes or EIO: the device has gone (a USB adapter
        // unplugged, the far end of a pseudo-terminal closed).
        const bool gone = got == 0 || meansDeviceGone(error);
        recordFailure(PortFailureKind::DeviceGone, gone ? DISCONNECTED : errorText(error));
        return false;
    }
}

void PosixSerialPort::deliver(const std::uint8_t* bytes, std::size_t count) {
    const std::size_t capacity = ring_.size();
    const std::size_t kept = std::min(count, capacity - count_);
    for (std::size_t i = 0; i < kept; ++i) ring_[(head_ + count_ + i) % capacity] = bytes[i];
    count_ += kept;
    if (kept < count) {
        lost_ += static_cast<std::int64_t>(count - kept);
        recordFailure(PortFailureKind::BytesLost, {});
    }
    if (lineErrorCounting_) {
        const long errors = lineErrorTotal(wakeFd_).value_or(lineErrorBaseline_);
        if (errors > lineErrorBaseline_) {
            lineErrorBaseline_ = errors;
            recordFailure(PortFailureKind::LineError, "line error (framing or overrun)");
        }
    }
}

// What was sent leaves the line before its settings change: the driver's
// drain, then the line time of the bytes handed over, which a driver that
// cannot tell (a pseudo-terminal, some USB adapters) does not wait for.
void PosixSerialPort::drainOutput() {
    // Interrupted (Ctrl-C), the wait for the line time below still bounds it.
    if (::tcdrain(wakeFd_) != 0) { /* gone, or interrupted */
    }
    sleepUntil(std::min(outputDoneAt_, SteadyClock::now() + LONGEST_DRAIN));
}

// Nothing more can come from the device once it is let go: the wake-up
// descriptor is the quiet one again, which closes the device.
void PosixSerialPort::letGo() {
    if (!open_) return;
    if (::dup3(quietFd_, wakeFd_, O_CLOEXEC) < 0) {
        // Cannot happen with both descriptors valid; the device must go anyway.
        ::close(wakeFd_);
        wakeFd_ = ::fcntl(quietFd_, F_DUPFD_CLOEXEC, 0);
    }
    open_ = false;
    saved_.reset();
}

void PosixSerialPort::recordFailure(PortFailureKind kind, std::string detail, std::string holder) {
    const bool replaces = !failure_ || (kind == PortFailureKind::DeviceGone &&
                                        failure_->kind != PortFailureKind::DeviceGone);
    if (replaces) failure_ = PortFailure{kind, device_, std::move(detail), std::move(holder)};
}

}  // namespace kvtool
