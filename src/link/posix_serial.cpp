#include "link/posix_serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#if defined(__linux__)
#include <linux/serial.h>
#endif

namespace kvtool {

struct PosixSerialPort::SavedSettings {
    termios settings{};
};

namespace {

constexpr std::size_t READ_CHUNK = 4096;
constexpr int OUTPUT_BLOCKED_LIMIT_MS = 2000;
constexpr int MAX_BUFFER_SIZE = 32767;
constexpr const char* DISCONNECTED = "device disconnected";
// While the program's thread counts the waiting bytes at least this often it
// reads the device itself, and the reader only looks in once per interval;
// when it stops, the reader takes over within two intervals (at 9600 baud
// about 200 bytes, far less than the driver holds).
constexpr std::int64_t WATCH_INTERVAL_MS = 50;

std::int64_t steadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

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

void makePipe(int (&ends)[2]) {
    if (::pipe(ends) != 0) throw std::runtime_error("can't create a pipe: " + errorText(errno));
    for (int fd : ends) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
}

void closePipe(int (&ends)[2]) {
    for (int& fd : ends) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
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
    // One byte satisfies a read; with O_NONBLOCK an empty read is EAGAIN and
    // a read of 0 bytes means the device has gone.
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

void releaseDescriptor(int fd) {
    if (::ioctl(fd, TIOCNXCL) != 0) { /* not exclusive, or gone */
    }
    ::close(fd);  // also releases the lock
}

}  // namespace

PosixSerialPort::PosixSerialPort() {
    makePipe(wakePipe_);
    try {
        makePipe(stopPipe_);
        wakeSet_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (wakeSet_ < 0)
            throw std::runtime_error("can't create an epoll set: " + errorText(errno));
        epoll_event wake{};
        wake.events = EPOLLIN;
        wake.data.fd = wakePipe_[0];
        if (::epoll_ctl(wakeSet_, EPOLL_CTL_ADD, wakePipe_[0], &wake) != 0) {
            throw std::runtime_error("can't watch the wake-up pipe: " + errorText(errno));
        }
    } catch (...) {
        if (wakeSet_ >= 0) ::close(wakeSet_);
        closePipe(wakePipe_);
        closePipe(stopPipe_);
        throw;
    }
}

PosixSerialPort::~PosixSerialPort() {
    close();
    ::close(wakeSet_);
    closePipe(wakePipe_);
    closePipe(stopPipe_);
}

bool PosixSerialPort::open(const std::string& device, int baud, int bufferSize) {
    const std::optional<speed_t> speed = speedFor(baud);
    if (speed && isOpen() && device == device_) return reconfigure(baud, bufferSize);

    close();
    std::lock_guard lock(mutex_);
    failure_.reset();
    device_ = device;
    if (!speed) {
        recordFailureLocked(PortFailureKind::OpenFailed,
                            "unsupported speed " + std::to_string(baud) + " baud");
        return false;
    }
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == EBUSY) {
            recordFailureLocked(PortFailureKind::Busy, "in use by another program");
        } else if (error == ENOENT || error == EACCES || error == EPERM) {
            recordFailureLocked(
                error == ENOENT ? PortFailureKind::NoDevice : PortFailureKind::NoAccess,
                errorText(error));
        } else {
            recordFailureLocked(PortFailureKind::OpenFailed, errorText(error));
        }
        return false;
    }
    // The lock first: TIOCEXCL must not be set on a line another program holds.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            recordFailureLocked(PortFailureKind::Busy, "in use by another program");
        } else {
            recordFailureLocked(PortFailureKind::OpenFailed, errorText(error));
        }
        return false;
    }
    auto saved = std::make_unique<SavedSettings>();
    if (::tcgetattr(fd, &saved->settings) != 0) {
        const int error = errno;
        ::close(fd);
        recordFailureLocked(PortFailureKind::OpenFailed,
                            error == ENOTTY ? "not a serial line" : errorText(error));
        return false;
    }
    if (::ioctl(fd, TIOCEXCL) != 0) { /* exclusivity is best effort; the lock holds */
    }
    const termios settings = lineSettings(saved->settings, *speed);
    if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
        const int error = errno;
        releaseDescriptor(fd);
        recordFailureLocked(PortFailureKind::OpenFailed, errorText(error));
        return false;
    }
    setModemLines(fd);
    requestLowLatency(fd);
    ::tcflush(fd, TCIFLUSH);

    fd_ = fd;
    baud_ = baud;
    line_ = settings;
    wakeCount_ = 1;
    saved_ = std::move(saved);
    resetBuffer(bufferSize);
    epoll_event readable{};
    readable.events = EPOLLIN;
    readable.data.fd = fd;
    if (::epoll_ctl(wakeSet_, EPOLL_CTL_ADD, fd, &readable) !=
        0) { /* the wake-up pipe still tells */
    }
    const std::optional<long> errors = lineErrorTotal(fd);
    lineErrorCounting_ = errors.has_value();
    lineErrorBaseline_ = errors.value_or(0);
    startReader();
    return true;
}

bool PosixSerialPort::reconfigure(int baud, int bufferSize) {
    stopReader();
    // The device may have vanished after all: its failure is recorded.
    if (!isOpen()) return false;
    // Only this thread touches the descriptor while the reader is stopped.
    ::tcdrain(fd_);
    termios settings{};
    bool applied = ::tcgetattr(fd_, &settings) == 0;
    if (applied) {
        const speed_t speed = *speedFor(baud);
        ::cfsetispeed(&settings, speed);
        ::cfsetospeed(&settings, speed);
        settings.c_cc[VMIN] = 1;
        applied = ::tcsetattr(fd_, TCSANOW, &settings) == 0;
        if (applied) {
            line_ = settings;
            wakeCount_ = 1;
        }
    }
    if (!applied) {
        const int error = errno;
        close();
        std::lock_guard lock(mutex_);
        failure_.reset();
        recordFailureLocked(
            meansDeviceGone(error) ? PortFailureKind::DeviceGone : PortFailureKind::OpenFailed,
            meansDeviceGone(error) ? DISCONNECTED : errorText(error));
        return false;
    }
    setModemLines(fd_);
    ::tcflush(fd_, TCIFLUSH);
    {
        std::lock_guard lock(mutex_);
        failure_.reset();
        baud_ = baud;
        resetBuffer(bufferSize);
    }
    startReader();
    return true;
}

void PosixSerialPort::close() {
    stopReader();
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) {
        if (saved_) ::tcsetattr(fd_, TCSANOW, &saved_->settings);
        letGoLocked();
    }
    saved_.reset();
    baud_ = 0;
    head_ = 0;
    count_ = 0;
}

bool PosixSerialPort::isOpen() const {
    std::lock_guard lock(mutex_);
    return fd_ >= 0;
}

bool PosixSerialPort::sendByte(std::uint8_t byte) {
    return sendBytes(std::span(&byte, 1)) == 1;
}

// One write for the whole frame: the line sees the same bytes in the same
// order, and the program pays one system call for them.
std::size_t PosixSerialPort::sendBytes(std::span<const std::uint8_t> bytes) {
    std::unique_lock lock(mutex_);
    std::size_t sent = 0;
    bool waitedForRoom = false;
    while (sent < bytes.size()) {
        if (fd_ < 0) {
            recordFailureLocked(PortFailureKind::WriteFailed, "port is not open");
            return sent;
        }
        const ssize_t written = ::write(fd_, bytes.data() + sent, bytes.size() - sent);
        if (written > 0) {
            sent += static_cast<std::size_t>(written);
            waitedForRoom = false;
            continue;
        }
        const int error = written < 0 ? errno : EAGAIN;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            if (waitedForRoom) {
                recordFailureLocked(PortFailureKind::WriteFailed, "output blocked");
                return sent;
            }
            // The output queue is full: wait for room without holding the
            // reader off the receive buffer.
            pollfd room{fd_, POLLOUT, 0};
            lock.unlock();
            ::poll(&room, 1, OUTPUT_BLOCKED_LIMIT_MS);
            lock.lock();
            waitedForRoom = true;
            continue;
        }
        if (meansDeviceGone(error)) {
            recordFailureLocked(PortFailureKind::DeviceGone, DISCONNECTED);
        } else {
            recordFailureLocked(PortFailureKind::WriteFailed, "can't send: " + errorText(error));
        }
        return sent;
    }
    return sent;
}

std::int32_t PosixSerialPort::bytesWaiting() {
    // Quiet the wake-up before the count is read: a byte that lands after it
    // wakes the idle hook again. Without a wake-up pending there is nothing
    // to drain; one found pending before its byte is in the pipe stays
    // pending, so that the pipe is drained when the byte is there.
    if (wakePending_.load() && drainWake()) wakePending_.store(false);
    lastLook_.store(steadyMilliseconds());
    std::unique_lock lock(mutex_);
    // What the device holds goes into the buffer first, which also quiets
    // the device's part of the wake-up descriptor.
    if (fd_ >= 0 && !readDeviceLocked(fd_)) {
        const int fd = fd_;
        lock.unlock();
        // The reader may be reading the same descriptor: it stops before the
        // descriptor is let go.
        stopReader();
        lock.lock();
        if (fd_ == fd) letGoLocked();
    }
    return static_cast<std::int32_t>(count_);
}

void PosixSerialPort::setWakeCount(int count) {
    constexpr int MAX_WAKE_COUNT = 255;  // VMIN is a byte
    const int wanted = std::clamp(count, 1, MAX_WAKE_COUNT);
    std::lock_guard lock(mutex_);
    if (fd_ < 0 || wanted == wakeCount_) return;
    termios settings = line_;
    settings.c_cc[VMIN] = static_cast<cc_t>(wanted);
    // Refused, the port wakes for every byte as before: slower, not wrong.
    if (::tcsetattr(fd_, TCSANOW, &settings) == 0) wakeCount_ = wanted;
}

std::int32_t PosixSerialPort::bytesAlreadyReceived() {
    std::lock_guard lock(mutex_);
    return static_cast<std::int32_t>(count_);
}

std::optional<std::uint8_t> PosixSerialPort::takeByte() {
    std::lock_guard lock(mutex_);
    if (count_ == 0) return std::nullopt;
    const std::uint8_t byte = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
    --count_;
    return byte;
}

std::optional<PortFailure> PosixSerialPort::takeFailure() {
    std::lock_guard lock(mutex_);
    std::optional<PortFailure> failure = std::move(failure_);
    failure_.reset();
    if (failure && failure->kind == PortFailureKind::BytesLost) {
        failure->detail = "receive buffer of " + std::to_string(ring_.size()) + " bytes full, " +
                          std::to_string(lost_) + " bytes lost";
    }
    return failure;
}

int PosixSerialPort::baud() const {
    std::lock_guard lock(mutex_);
    return fd_ >= 0 ? baud_ : 0;
}

int PosixSerialPort::bufferCapacity() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(ring_.size());
}

std::int64_t PosixSerialPort::lostByteCount() const {
    std::lock_guard lock(mutex_);
    return lost_;
}

void PosixSerialPort::resetBuffer(int bufferSize) {
    const int size =
        bufferSize < 1 ? 1 : (bufferSize > MAX_BUFFER_SIZE ? MAX_BUFFER_SIZE : bufferSize);
    ring_.assign(static_cast<std::size_t>(size), 0);
    head_ = 0;
    count_ = 0;
    lost_ = 0;
}

void PosixSerialPort::startReader() {
    const int fd = fd_;
    reader_ = std::thread([this, fd] { readerLoop(fd); });
}

void PosixSerialPort::stopReader() {
    if (!reader_.joinable()) return;
    const char stop = 1;
    if (::write(stopPipe_[1], &stop, 1) < 0) { /* full: a stop is already pending */
    }
    reader_.join();
    char drained[16];
    while (::read(stopPipe_[0], drained, sizeof drained) > 0) {
    }
}

void PosixSerialPort::readerLoop(int fd) {
    for (;;) {
        // While the program's thread counts the bytes, it reads them itself:
        // the reader only looks in now and then.
        if (steadyMilliseconds() - lastLook_.load() < WATCH_INTERVAL_MS) {
            pollfd stop{stopPipe_[0], POLLIN, 0};
            const int ready = ::poll(&stop, 1, static_cast<int>(WATCH_INTERVAL_MS));
            if (ready > 0) return;
            continue;
        }
        pollfd watched[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            deviceVanished(fd, errorText(errno));
            return;
        }
        if (watched[1].revents != 0) return;
        const short events = watched[0].revents;
        if (events == 0) continue;
        if ((events & POLLNVAL) != 0) {
            deviceVanished(fd, DISCONNECTED);
            return;
        }
        bool stillThere = true;
        bool news = false;
        {
            std::lock_guard lock(mutex_);
            if (fd_ != fd) return;  // let go meanwhile
            const std::size_t before = count_ + static_cast<std::size_t>(lost_);
            stillThere = readDeviceLocked(fd);
            // A hang-up that leaves nothing to read is the device gone too.
            if (stillThere && (events & (POLLHUP | POLLERR)) != 0 &&
                count_ + static_cast<std::size_t>(lost_) == before) {
                recordFailureLocked(PortFailureKind::DeviceGone, DISCONNECTED);
                stillThere = false;
            }
            if (!stillThere) letGoLocked();
            // The program's thread may have read the bytes first.
            news = !stillThere || failure_.has_value() ||
                   count_ + static_cast<std::size_t>(lost_) != before;
        }
        if (news) signalWake();
        if (!stillThere) return;
    }
}

// Reads everything the device holds into the buffer. False when the device
// has gone (a read of 0 bytes, EIO or the like): the failure is recorded.
bool PosixSerialPort::readDeviceLocked(int fd) {
    // Left unset: read() fills what it returns, and a reading costs a few reads.
    std::array<std::uint8_t, READ_CHUNK> chunk;
    for (;;) {
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got > 0) {
            deliverLocked(fd, chunk.data(), static_cast<std::size_t>(got));
            if (static_cast<std::size_t>(got) < chunk.size()) return true;
            continue;
        }
        const int error = got < 0 ? errno : 0;
        if (got < 0 && error == EINTR) continue;
        if (got < 0 && (error == EAGAIN || error == EWOULDBLOCK)) return true;
        // A read of 0 bytes or EIO: the device has gone (a USB adapter
        // unplugged, the far end of a pseudo-terminal closed).
        const bool gone = got == 0 || meansDeviceGone(error);
        recordFailureLocked(PortFailureKind::DeviceGone, gone ? DISCONNECTED : errorText(error));
        return false;
    }
}

void PosixSerialPort::letGoLocked() {
    if (fd_ < 0) return;
    ::epoll_ctl(wakeSet_, EPOLL_CTL_DEL, fd_, nullptr);
    releaseDescriptor(fd_);
    fd_ = -1;
    saved_.reset();
}

void PosixSerialPort::deliverLocked(int fd, const std::uint8_t* bytes, std::size_t count) {
    const long errors = lineErrorCounting_ ? lineErrorTotal(fd).value_or(0) : 0;
    {
        const std::size_t capacity = ring_.size();
        for (std::size_t i = 0; i < count; ++i) {
            if (count_ < capacity) {
                ring_[(head_ + count_) % capacity] = bytes[i];
                ++count_;
            } else {
                ++lost_;
                recordFailureLocked(PortFailureKind::BytesLost, {});
            }
        }
        if (errors > lineErrorBaseline_) {
            lineErrorBaseline_ = errors;
            recordFailureLocked(PortFailureKind::LineError, "line error (framing or overrun)");
        }
    }
}

void PosixSerialPort::deviceVanished(int fd, const std::string& detail) {
    {
        std::lock_guard lock(mutex_);
        recordFailureLocked(PortFailureKind::DeviceGone, detail);
        // Let it go at once; nothing more can come from it.
        if (fd_ == fd) letGoLocked();
    }
    signalWake();
}

void PosixSerialPort::recordFailureLocked(PortFailureKind kind, std::string detail) {
    const bool replaces = !failure_ || (kind == PortFailureKind::DeviceGone &&
                                        failure_->kind != PortFailureKind::DeviceGone);
    if (replaces) failure_ = PortFailure{kind, device_, std::move(detail)};
}

// One byte in the pipe for any number of arrivals until the count is read:
// the pipe holds a byte only while the flag is set, so it never stays
// readable with nobody to drain it.
void PosixSerialPort::signalWake() {
    if (wakePending_.exchange(true)) return;
    const char wake = 1;
    if (::write(wakePipe_[1], &wake, 1) < 0) { /* cannot be full: it holds one byte */
    }
}

bool PosixSerialPort::drainWake() {
    char drained[64];
    return ::read(wakePipe_[0], drained, sizeof drained) > 0;
}

}  // namespace kvtool
