// The module's line as the program sees it: open at a speed with a receive
// buffer of a given size, send bytes, count and take received bytes. Two
// implementations: the POSIX termios binding and the emulator's simulated port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kvtool {

enum class PortFailureKind {
    OpenFailed,      // the open failed otherwise
    NoDevice,        // no such device: nothing by that name
    NoAccess,        // the device may not be opened (permission denied)
    Busy,            // another program holds the port
    NotASerialLine,  // a file, a directory or a device that is no line
    LineError,       // framing, parity or overrun error on a received byte
    BytesLost,       // the receive buffer was full
    DeviceGone,      // the device vanished (a USB adapter unplugged)
    WriteFailed,
};

struct PortFailure {
    PortFailureKind kind = PortFailureKind::OpenFailed;
    std::string device;       // the device path
    std::string detail;       // e.g. "No such file or directory", "device disconnected"
    std::string holder = {};  // a busy port's holder where the system names it: "minicom, PID 4242"
};

class SerialPort {
  public:
    virtual ~SerialPort() = default;

    // Opens (or reopens) the device at baud (300..9600), 8N1, raw, with a
    // receive buffer of exactly bufferSize bytes; whatever was buffered is
    // discarded. Returns false when it failed; takeFailure() then says why.
    virtual bool open(const std::string& device, int baud, int bufferSize) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;

    // Returns false when the byte could not be sent (failure recorded).
    virtual bool sendByte(std::uint8_t byte) = 0;

    // Sends the bytes in order and returns how many went out: all of them, or
    // those before the one that could not be sent (failure recorded). A port
    // that can hand the system a whole frame at once overrides it; this one
    // sends byte by byte.
    virtual std::size_t sendBytes(std::span<const std::uint8_t> bytes);

    // Bytes waiting in the receive buffer. Never counts a byte that
    // takeByte() cannot then return.
    virtual std::int32_t bytesWaiting() = 0;

    // What the receive buffer holds without looking for more on the line:
    // never more than bytesWaiting() would say. A wait asks it first, so that
    // a wait that must idle anyway costs no look at an empty line; a port
    // with nothing cheaper counts as bytesWaiting() does.
    virtual std::int32_t bytesAlreadyReceived() { return bytesWaiting(); }

    // The oldest waiting byte, or nothing when the buffer is empty.
    virtual std::optional<std::uint8_t> takeByte() = 0;

    // The first port failure recorded since the last call (line error, lost
    // bytes, vanished device, failed open or write), cleared by reading it. A
    // vanished device replaces a lesser failure still pending: it is the one
    // the operator must hear about. A successful open clears the record.
    virtual std::optional<PortFailure> takeFailure() = 0;

    // A descriptor that becomes readable when bytes arrive (for the real
    // world's idle hook); -1 where there is none.
    virtual int wakeDescriptor() const { return -1; }

    // The wake-up descriptor may stay quiet until `count` more bytes have
    // arrived (1: every byte; a vanished device wakes it at once). A wait
    // for a whole reply sets it so that the reply wakes the program once;
    // the count holds until it is set again. Ports without a wake-up
    // descriptor ignore it.
    virtual void setWakeCount(int /*count*/) {}

    // The link names the byte it sends next (a token, a mode frame) for a
    // trace of the line; a port that keeps no trace ignores it.
    virtual void nameNextByte(std::string_view /*name*/) {}
};

// A port that stands in front of another and passes every call on: what
// watches the line (a trace, a benchmark's counter) overrides only what it
// watches.
class ForwardingPort : public SerialPort {
  public:
    // `inner` must outlive this port.
    explicit ForwardingPort(SerialPort& inner) : inner_(inner) {}

    bool open(const std::string& device, int baud, int bufferSize) override {
        return inner_.open(device, baud, bufferSize);
    }
    void close() override { inner_.close(); }
    bool isOpen() const override { return inner_.isOpen(); }
    bool sendByte(std::uint8_t byte) override { return inner_.sendByte(byte); }
    std::size_t sendBytes(std::span<const std::uint8_t> bytes) override {
        return inner_.sendBytes(bytes);
    }
    std::int32_t bytesWaiting() override { return inner_.bytesWaiting(); }
    std::int32_t bytesAlreadyReceived() override { return inner_.bytesAlreadyReceived(); }
    std::optional<std::uint8_t> takeByte() override { return inner_.takeByte(); }
    std::optional<PortFailure> takeFailure() override { return inner_.takeFailure(); }
    int wakeDescriptor() const override { return inner_.wakeDescriptor(); }
    void setWakeCount(int count) override { inner_.setWakeCount(count); }
    void nameNextByte(std::string_view name) override { inner_.nameNextByte(name); }

  protected:
    SerialPort& inner() { return inner_; }
    const SerialPort& inner() const { return inner_; }

  private:
    SerialPort& inner_;
};

// " Serial port failure: /dev/ttyUSB0: device disconnected": the device and
// the failure's detail (or, without one, a text for its kind).
std::string describePortFailure(const PortFailure& failure);

// The text for a kind of failure when the port gave no detail.
std::string_view portFailureKindText(PortFailureKind kind);

// An open that no retry can get past while nobody acts: nothing by that
// name (or no device behind it), no permission, not a serial line, or a port
// another program holds.
bool isPermanentOpenFailure(const PortFailure& failure);

}  // namespace kvtool
