// The emulator's serial port in virtual time: the SerialPort the bench tests
// give the program. Host bytes leave paced at 10 bits per byte at the speed the
// port is open at and reach the emulator at their arrival time with that
// speed; module bytes land in a receive buffer of exactly the opened size when
// they are due (resampled when the speeds differ, lost when the buffer is
// full). As a VirtualEventSource it lets the clock's idle hook jump straight
// to the next byte due. Every byte on the wire is logged for the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "link/serial_port.h"
#include "testing/virtual_clock.h"

namespace kvtool {
class Kv36Emulator;
}

namespace kvtool::testing {

enum class WireDirection { HostToModule, ModuleToHost };

struct WireEntry {
    double time = 0.0;  // host bytes: when sent; module bytes: when due
    WireDirection direction = WireDirection::HostToModule;
    std::uint8_t byte = 0;
    int baud = 0;  // the sender's line speed
};

// What became of the bytes the module sent.
struct ModuleByteCounts {
    std::size_t sent = 0;        // put on the line by the module
    std::size_t received = 0;    // landed in the receive buffer
    std::size_t lostFull = 0;    // arrived while the buffer was full
    std::size_t lostClosed = 0;  // arrived while the port was closed
    std::size_t resampled = 0;   // arrived at another speed than the port's
};

class SimulatedPort : public SerialPort, public VirtualEventSource {
  public:
    // Registers itself with the clock; the emulator must outlive it.
    SimulatedPort(VirtualClock& clock, Kv36Emulator& emulator);
    ~SimulatedPort() override;
    SimulatedPort(const SimulatedPort&) = delete;
    SimulatedPort& operator=(const SimulatedPort&) = delete;

    bool open(const std::string& device, int baud, int bufferSize) override;
    void close() override;
    bool isOpen() const override { return open_; }
    bool sendByte(std::uint8_t byte) override;
    std::int32_t bytesWaiting() override;
    std::optional<std::uint8_t> takeByte() override;
    std::optional<PortFailure> takeFailure() override;

    std::optional<double> nextEventAfter(double now) const override;
    bool bringsBytes() const override { return true; }

    // The wire: every byte either side put on the line, in time order of
    // sending (host) and due time (module).
    const std::vector<WireEntry>& wireLog() const;
    std::size_t wireMark() const { return wireLog().size(); }
    // The host's bytes (and their speeds) from log position `since` on.
    std::vector<std::uint8_t> hostBytes(std::size_t since = 0) const;
    std::vector<int> hostSpeeds(std::size_t since = 0) const;
    std::vector<std::uint8_t> moduleBytes(std::size_t since = 0) const;

    // Fault hooks for tests: the device vanishes now (every later operation
    // fails with DeviceGone, the port closes); the next `count` opens fail
    // with `kind` (OpenFailed by default); bytes received at another speed
    // also record a LineError (a real UART's framing error) when enabled.
    void vanish();
    // The device is back (plugged in again): opens work again.
    void reappear() { gone_ = false; }
    // `detail` in place of the kind's usual one ("No such device or address"
    // for a node with nothing behind it); `holder` names who holds a busy port.
    void failNextOpens(int count, PortFailureKind kind = PortFailureKind::OpenFailed,
                       std::string detail = {}, std::string holder = {}) {
        failingOpens_ = count;
        failingOpenKind_ = kind;
        failingOpenDetail_ = std::move(detail);
        failingOpenHolder_ = std::move(holder);
    }
    void reportLineErrors(bool on) { reportLineErrors_ = on; }

    // Counted always, also with the wire log off.
    const ModuleByteCounts& moduleByteCounts() const {
        sync();
        return counts_;
    }
    // A long run can turn the wire log off, so that only the counts are kept.
    void keepWireLog(bool on) { keepWireLog_ = on; }

    // The open device and speed (0 when closed), and how often it was opened.
    const std::string& device() const { return device_; }
    int baud() const { return open_ ? baud_ : 0; }
    int openCount() const { return openCount_; }
    std::size_t bufferSize() const { return bufferSize_; }

  private:
    struct InFlight {
        std::uint8_t byte;
        int baud;
        double arrival;
    };

    // Brings the emulator and the receive buffer up to the clock's time.
    void sync() const;
    void deliver(const WireEntry& entry) const;
    void recordFailure(PortFailureKind kind, std::string detail) const;

    VirtualClock& clock_;
    Kv36Emulator& emulator_;
    // Mutable: the clock may ask for the next event at any time, and the
    // world is brought up to date lazily (the line can vanish meanwhile).
    mutable bool open_ = false;
    mutable bool gone_ = false;
    std::string device_;
    int baud_ = 300;
    std::size_t bufferSize_ = 0;
    int openCount_ = 0;
    int failingOpens_ = 0;
    PortFailureKind failingOpenKind_ = PortFailureKind::OpenFailed;
    std::string failingOpenDetail_;
    std::string failingOpenHolder_;
    bool reportLineErrors_ = false;
    bool keepWireLog_ = true;
    mutable ModuleByteCounts counts_;
    double hostLineFreeAt_ = 0.0;
    mutable std::deque<InFlight> inFlight_;
    mutable std::deque<std::uint8_t> buffer_;
    mutable std::optional<PortFailure> failure_;
    mutable std::vector<WireEntry> wire_;
};

}  // namespace kvtool::testing
