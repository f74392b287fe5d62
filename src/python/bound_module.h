// One module on one line for Python: the module handle on a real serial
// port (or the emulator's pseudo-terminal), its waits, and what the handle
// does not keep for a front end (the device, whether a call was cut short).
// Every call here runs with Python's lock let go; the binding translates
// the failures.
#pragma once

#include <cstdint>
#include <functional>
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
static_assert(sizeof(ReadingRecord) == 17);

// One value of a scan as the scans' arrays hold it, packed: the time its
// scan began (UTC nanoseconds), the scan number, the data log's source as
// NumPy's UCS-4 text, the scan channel (or the input channel of a
// single-channel scan) and control code (-1 for a calibration reading),
// count, volts.
inline constexpr int SCAN_SOURCE_CHARACTERS = 22;
struct ScanRecord {
    std::int64_t timeNanoseconds;
    std::int32_t scan;
    std::uint32_t source[SCAN_SOURCE_CHARACTERS];
    std::int8_t channel;
    std::int8_t control;
    std::int32_t count;
    float volts;
};
#pragma pack(pop)
static_assert(sizeof(ScanRecord) == 110);

// A scan run to its end: its values, when it began, its interval on the
// module's clock grid, the scans read and how it ended ("complete",
// "cancelled", or the scan table's own text of a fault: "Buffer full",
// "Last scan was incomplete", "No end scan token", "Scan framing failure").
struct ScanTaken {
    std::vector<ScanRecord> records;
    std::int64_t startNanoseconds = 0;
    double intervalSeconds = 0.0;
    std::int32_t scans = 0;
    std::string outcome;
};

// Called after each pass of a scan with its progress; false cancels the
// scan. It may throw RaisedInPython (a callback that raised), which cancels
// the scan too.
using ScanPassHook = std::function<bool(const ScanRunProgress&)>;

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

    // A scan of `plan`, its values taken as they arrive, until the scans
    // wanted are in, the hook cancels it or Ctrl-C does (as Esc on the scan
    // table: the module stops at once and the whole scans it has sent are
    // read). The values read are lastScan() however the run ends; Ctrl-C's
    // KeyboardInterrupt is thrown on once they are in.
    ScanTaken scan(const ScanRunPlan& plan, const ScanPassHook& onPass);
    const std::optional<ScanTaken>& lastScan() const { return lastScan_; }

    // One call at a time: a call from a scan's callback, or from another
    // thread while one waits, is refused.
    bool busy() const { return busy_; }
    void setBusy(bool busy) { busy_ = busy; }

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
    bool busy_ = false;
    std::optional<ScanTaken> lastScan_;
    int firmware_ = 0;
};

}  // namespace kvtool
