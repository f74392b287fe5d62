// The module's line on a real serial device (or a pseudo-terminal, which
// behaves the same): exclusive access, raw 8N1, CLOCAL, no flow control, DTR
// raised and RTS dropped. The device is drained into a receive buffer of
// exactly the opened size, counting the bytes lost when it is full and
// recording line errors and a vanished device as port failures. While the
// program counts the waiting bytes (as every wait does, many times a second)
// its own thread does the draining when it counts, so a byte costs it one
// read and no hand-over; a reader thread plays the port driver whenever the
// program has not counted for a while, and looks in now and then otherwise.
#pragma once

#include <termios.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/serial_port.h"

namespace kvtool {

class PosixSerialPort final : public SerialPort {
  public:
    // Creates the wake-up descriptor, which lives as long as the object.
    // Throws std::runtime_error when the system refuses it.
    PosixSerialPort();
    ~PosixSerialPort() override;
    PosixSerialPort(const PosixSerialPort&) = delete;
    PosixSerialPort& operator=(const PosixSerialPort&) = delete;

    // Reopening the device that is open changes its speed in place (output
    // drained first, no DTR pulse) and discards whatever was received.
    bool open(const std::string& device, int baud, int bufferSize) override;
    // Restores the device's original settings and lets it go.
    void close() override;
    bool isOpen() const override;
    bool sendByte(std::uint8_t byte) override;
    std::size_t sendBytes(std::span<const std::uint8_t> bytes) override;
    std::int32_t bytesWaiting() override;
    std::int32_t bytesAlreadyReceived() override;
    std::optional<std::uint8_t> takeByte() override;
    std::optional<PortFailure> takeFailure() override;
    // Readable when bytes (or a failure) arrived since bytesWaiting() last
    // looked; bytesWaiting() quiets it again. An epoll set of the device and
    // the reader's wake-up pipe, the same for the object's whole life.
    int wakeDescriptor() const override { return wakeSet_; }
    // The line discipline's minimum read count (VMIN), which also decides
    // when the device polls readable: one change of the line's settings
    // when the count differs from the last one, none otherwise.
    void setWakeCount(int count) override;

    // What the port holds now, for diagnostics and tests.
    int baud() const;
    int bufferCapacity() const;
    std::int64_t lostByteCount() const;

  private:
    struct SavedSettings;  // the device's own termios, restored on close

    bool reconfigure(int baud, int bufferSize);
    void resetBuffer(int bufferSize);
    void startReader();
    void stopReader();
    void readerLoop(int fd);
    bool readDeviceLocked(int fd);
    void deliverLocked(int fd, const std::uint8_t* bytes, std::size_t count);
    void letGoLocked();
    void deviceVanished(int fd, const std::string& detail);
    void recordFailureLocked(PortFailureKind kind, std::string detail);
    void signalWake();
    bool drainWake();  // true when it took the pending wake-up byte

    mutable std::mutex mutex_;
    int fd_ = -1;
    std::string device_;
    int baud_ = 0;
    std::vector<std::uint8_t> ring_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::int64_t lost_ = 0;
    std::optional<PortFailure> failure_;
    std::unique_ptr<SavedSettings> saved_;
    termios line_{};     // the line's settings as the port set them
    int wakeCount_ = 1;  // VMIN in line_ as applied
    bool lineErrorCounting_ = false;
    long lineErrorBaseline_ = 0;

    std::thread reader_;
    int wakePipe_[2] = {-1, -1};
    // Set before the reader writes the wake-up byte, cleared once the
    // program's thread has read it.
    std::atomic<bool> wakePending_{false};
    // The wake-up descriptor: an epoll set of the wake-up pipe and the device.
    int wakeSet_ = -1;
    // When the program's thread last counted the bytes (steady milliseconds).
    std::atomic<std::int64_t> lastLook_{0};
    int stopPipe_[2] = {-1, -1};
};

}  // namespace kvtool
