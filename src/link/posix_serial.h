// The module's line on a real serial device (or a pseudo-terminal, which
// behaves the same): claimed with a lock that ends with the program, raw 8N1, CLOCAL, no flow
// control, DTR raised and RTS dropped. The port plays the part of the port driver without a thread
// of its own: whenever the program counts the waiting bytes (as every wait does after its idle hook
// wakes), it first drains the device into a receive buffer of exactly the opened size, counting the
// bytes lost when it is full and recording line errors and a vanished device as port failures.
// Until then the bytes wait in the system's own buffer. Before the line's settings change or are
// given back, what was sent has left the line.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link/serial_port.h"

namespace kvtool {

// The kind of failure an open that failed with `error` (errno) is: the ones
// no retry can change (NoDevice, NoAccess, Busy, NotASerialLine) apart from
// those another attempt may get past (OpenFailed).
PortFailureKind openFailureKind(int error);

class PosixSerialPort final : public SerialPort {
  public:
    // Reserves the wake-up descriptor, which keeps its number for the
    // object's whole life. Throws SetupFailure when the system refuses it.
    PosixSerialPort();
    ~PosixSerialPort() override;
    PosixSerialPort(const PosixSerialPort&) = delete;
    PosixSerialPort& operator=(const PosixSerialPort&) = delete;

    // Reopening the device that is open changes its speed in place (output
    // drained first, no DTR pulse) and discards whatever was received.
    bool open(const std::string& device, int baud, int bufferSize) override;
    // Drains the output, restores the device's original settings and lets it
    // go.
    void close() override;
    bool isOpen() const override;
    bool sendByte(std::uint8_t byte) override;
    std::size_t sendBytes(std::span<const std::uint8_t> bytes) override;
    // Drains the device into the buffer first.
    std::int32_t bytesWaiting() override;
    std::int32_t bytesAlreadyReceived() override;
    // With nothing left in the buffer these two drain the device first, so
    // that a caller that only takes still sees what came and what failed;
    // while bytes wait to be taken they cost no look at the line.
    std::optional<std::uint8_t> takeByte() override;
    std::optional<PortFailure> takeFailure() override;
    // The device itself while the port is open (readable when bytes have
    // arrived, hung up when it vanished; bytesWaiting() quiets it), a
    // descriptor that never becomes readable while it is closed: the same
    // number for the object's whole life.
    int wakeDescriptor() const override { return wakeFd_; }
    // The line discipline's minimum read count (VMIN), which also decides
    // when the device polls readable: one change of the line's settings
    // when the count differs from the last one, none otherwise.
    void setWakeCount(int count) override;

    // What the port holds now, for diagnostics and tests.
    int baud() const;
    int bufferCapacity() const;
    // Drains the device first, as a count does.
    std::int64_t lostByteCount();

  private:
    using SteadyClock = std::chrono::steady_clock;

    bool reconfigure(int baud, int bufferSize);
    void resetBuffer(int bufferSize);
    void lookAtTheLine();
    bool drainDevice();
    void deliver(const std::uint8_t* bytes, std::size_t count);
    void drainOutput();
    void letGo();
    void recordFailure(PortFailureKind kind, std::string detail, std::string holder = {});

    // While open, the device's descriptor is wakeFd_; closed, wakeFd_ is a
    // second name of quietFd_, which nothing ever signals.
    int wakeFd_ = -1;
    int quietFd_ = -1;
    bool open_ = false;
    std::string device_;
    int baud_ = 0;
    std::vector<std::uint8_t> ring_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::int64_t lost_ = 0;
    std::optional<PortFailure> failure_;
    std::optional<termios> saved_;  // the device's own settings, restored on close
    termios line_{};                // the line's settings as the port set them
    int wakeCount_ = 1;             // VMIN in line_ as applied
    bool lineErrorCounting_ = false;
    long lineErrorBaseline_ = 0;
    // When the last byte handed to the system will have left the line at
    // the line's speed (a pseudo-terminal's drain cannot tell).
    SteadyClock::time_point outputDoneAt_{};
};

}  // namespace kvtool
