// What the SCPI commands act on: the module as one instrument, with a call
// for each setting, output and action and its answer as a value. The program
// implements it on its loop (every call there goes to the line in turn); the
// parser's tests implement it with a recorder. A value outside its limits
// throws ValueRefused before anything is sent; an exchange that fails throws
// ExchangeFailure; a call the instrument cannot take now throws
// InstrumentBusy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/program_failure.h"
#include "module/module_settings.h"

namespace kvtool {

// A call that conflicts with what the instrument is doing (a scan runs) or
// that it cannot take in its state (the module is not signed on).
struct InstrumentBusy : ProgramFailure {
    bool notSignedOn = false;
};

struct InstrumentIdentity {
    std::string port;  // "COM1:"
    double firmwareVersion = 0.0;
};

// The settings in force.
struct InstrumentSettings {
    int channel = 0;
    int extCode = 0;
    int gain = 1;
    int wordBits = 24;
    bool bipolar = true;
    bool standby = false;
    double sampleRateHz = 0.0;
    int averaging = 1;
    int filter = 0;
    std::optional<int> outputCode;  // none: never sent
    std::vector<double> dacVolts;   // output 1 first
    double dacLowestVolts = 0.0;
    double dacHighestVolts = 0.0;
    std::vector<std::string> filterLabels;
    bool asleep = false;
    bool calibrationDue = false;
    bool signedOn = false;
};

enum class ScanKind { Single, Normal, SelfCalibration };

struct ScanChannel {
    int channel = 0;
    int fromCode = 0;
    int toCode = 0;
};

struct ScanRequest {
    ScanKind kind = ScanKind::Normal;
    std::vector<ScanChannel> channels;  // a single scan: one channel, one code
    std::optional<double> intervalSeconds;
    int scans = 1;
};

struct ScanValue {
    int scan = 0;  // from 1
    int channel = 0;
    int extCode = 0;
    double volts = 0.0;
};

struct ScanState {
    bool running = false;
    int read = 0;    // scans read so far (of the run, or of the last one)
    int wanted = 0;  // 0: no scan since the start
    std::string outcome;
    // A run that ended without its scans: the module's or the program's text.
    bool failed = false;
};

class ScpiInstrument {
  public:
    virtual ~ScpiInstrument() = default;

    virtual InstrumentIdentity identity() = 0;
    virtual InstrumentSettings settings() = 0;

    virtual void setChannel(int channel) = 0;
    virtual void setExtCode(int extCode) = 0;
    virtual void setGain(int gain) = 0;
    virtual void setWordLength(int bits) = 0;
    virtual void setBipolar(bool bipolar) = 0;
    virtual void setStandby(bool standby) = 0;
    virtual void setSampleRate(double hertz) = 0;
    virtual void setAveraging(int factor) = 0;
    virtual void setFilter(int filterIndex) = 0;
    virtual void setOutput(int code) = 0;
    virtual void setDac(int output, double volts) = 0;
    // The settings the instrument started with, back in force.
    virtual void reset() = 0;

    virtual int readInputs() = 0;
    // The program's checksum of what the module sent, when they agree.
    virtual int compareChecksum() = 0;
    virtual void calibrate(CalibrationKind kind) = 0;
    virtual void sleep() = 0;
    virtual void wake() = 0;

    // One conversion now, in volts.
    virtual double measure() = 0;

    virtual void startScan(const ScanRequest& request) = 0;
    virtual void stopScan() = 0;
    virtual ScanState scanState() = 0;
    // The values of the last run from index `from` on.
    virtual std::vector<ScanValue> scanValues(std::size_t from) = 0;
};

}  // namespace kvtool
