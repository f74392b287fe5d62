// One module on one line for Python: the module handle on a real serial
// port (or the emulator's pseudo-terminal), its waits, and what the handle
// does not keep for a front end (the device, whether a call was cut short).
// Every call here runs with Python's lock let go; the binding translates
// the failures.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/module_events.h"
#include "link/posix_serial.h"
#include "module/module.h"
#include "python/emulator_host.h"
#include "python/python_waits.h"

namespace kvtool {

// One reading as the arrays hold it, packed: UTC nanoseconds, count, volts,
// channel (17 bytes, the dtype's own layout).
#pragma pack(push, 1)
struct ReadingRecord {
    std::int64_t timeNanoseconds;
    std::int32_t count;
    float volts;
    std::uint8_t channel;
};
#pragma pack(pop)
static_assert(sizeof(ReadingRecord) == 17);

// The port's failures as the port gave them: the sign-on's refusal does not
// say which kind it was, and a busy port is a failure of its own in Python.
class FailureWatchingPort final : public ForwardingPort {
  public:
    using ForwardingPort::ForwardingPort;
    std::optional<PortFailure> takeFailure() override {
        std::optional<PortFailure> failure = ForwardingPort::takeFailure();
        if (failure) lastFailure = failure;
        return failure;
    }
    std::optional<PortFailure> lastFailure;
};

class BoundModule {
  public:
    BoundModule(std::string device, std::shared_ptr<EmulatorHost> emulator);
    BoundModule(const BoundModule&) = delete;
    BoundModule& operator=(const BoundModule&) = delete;

    // The sign-on at `baud` with a receive buffer of `buffer` bytes.
    SignOnResult open(int baud, int buffer);
    // Lets the line go, its settings restored; a closed module refuses calls.
    void close();
    bool isOpen() const { return open_; }

    // Before each call: a module whose last call was cut short (Ctrl-C in a
    // wait, a failed exchange) is signed on again with the settings in force,
    // so that what the module had still under way is forgotten by both sides.
    void resume();
    void callCutShort() { cutShort_ = true; }

    // One reading, with the system calibration the settings call for first.
    Reading read();
    // `count` readings into `into`.
    void readInto(ReadingRecord* into, std::int64_t count);
    // Readings for `seconds` (a reading under way at the end is the last).
    std::vector<ReadingRecord> readFor(double seconds);

    Module& handle() { return module_; }
    const std::string& device() const { return device_; }
    int firmware() const { return firmware_; }
    bool portWasBusy() const;
    EmulatorHost* emulator() const { return emulator_.get(); }

  private:
    std::string device_;
    std::shared_ptr<EmulatorHost> emulator_;
    PosixSerialPort posix_;
    FailureWatchingPort port_{posix_};
    PythonWaits waits_;
    ModuleEvents events_;
    Module module_;
    bool open_ = false;
    bool cutShort_ = false;
    int firmware_ = 0;
};

}  // namespace kvtool
