// The module as an object: one KV36 on one serial line, and the one way in
// for every front end. The subcommands, the dashboard's loop, SCPI and the
// Python package each hold a handle with a record of its own, which owns
// what the module holds (its registers, the sign-on, whether it sleeps, the
// running checksum of what it sent, the last frame's argument); the screens
// hold one made on their line, whose record they show, and change it only
// through the handle. Each operation takes its values and returns what it
// did. Two handles on two lines share one clock and one loop and know
// nothing of each other.
//
// Failures: an exchange that goes wrong throws ExchangeFailure (a port that
// no attempt can open, PortRefused) with the message and advice the front
// ends show; a value outside its limits throws ValueRefused before anything
// is sent.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/session.h"
#include "core/settings.h"
#include "module/dac_table.h"
#include "module/module_settings.h"
#include "module/scan_run.h"

namespace kvtool {

class LineClock;
class DataLog;
class ModuleEvents;

// The line a sign-on opens: "COM1:" or "COM2:", 300..9600 baud, a receive
// buffer of 1..32767 bytes.
struct LineSettings {
    std::string portName = "COM1:";
    int baud = 9600;
    int inputBufferSize = 512;
};

// What the module told at the sign-on.
struct SignOnResult {
    int firmwareVersion = 0;
    int wakeAttempts = 0;  // the attempt it answered, from 1
};

// The converter settings a reading was taken with.
struct ReadingSettings {
    int gain = 1;
    int wordBits = 24;
    bool unipolar = false;
    float sampleRateHz = 0.0f;
    float averaging = 1.0f;
    int filterIndex = 0;
};

struct Reading {
    double count = 0.0;
    float volts = 0.0f;
    std::chrono::system_clock::time_point when{};
    int channel = 0;
    int extCode = 0;
    ReadingSettings settings;
};

// A setting as the module took it: the value asked for and the value in
// force (a sample rate lands on its divider: 10 Hz gives 10.00064).
template <typename Value>
struct Applied {
    Value asked{};
    Value applied{};
};

// A DAC output set: the volts it is set to (the value's fraction does not
// reach the line) and the 16-bit value sent.
struct DacSet {
    int output = 0;
    float volts = 0.0f;
    float value = 0.0f;
};

// The checksums agreed: the program's sum of what the module sent, which
// starts again from 0. A difference is the failure " Checksum error".
struct ChecksumAgreement {
    int hostChecksum = 0;
};

struct CalibrationResult {
    CalibrationKind kind = CalibrationKind::Offset;
    int calibrations = 0;  // single offset or full-scale runs the module made
    CalibrationKind last = CalibrationKind::Offset;  // the kind of the last of them
};

// The line as it stands after a sign-on, for a front end that shows it.
struct LineInForce {
    std::string portName;
    std::string device;
    int baud = 0;
    int inputBufferSize = 0;
    float timeoutSeconds = 0.0f;
};

struct ModuleOptions {
    PortMap devices;
    // Calibrations and scan values are written here as they run; none: nothing.
    DataLog* log = nullptr;
    std::function<std::chrono::system_clock::time_point()> wallClock = [] {
        return std::chrono::system_clock::now();
    };
};

class Module {
  public:
    // `port`, `clock` (its time and its idle hook, the process's one wait)
    // and `events` must outlive the handle.
    Module(SerialPort& port, LineClock& clock, ModuleEvents& events, ModuleOptions options = {});
    // A handle on a line and record its maker keeps and shows (the screens'):
    // its port, clock, events, log and wall clock are the line's. The line
    // must outlive the handle.
    explicit Module(LineSession& line);
    ~Module();
    Module(Module&&) noexcept;
    Module& operator=(Module&&) noexcept;

    // The settings the next sign-on loads (and their derived values); sends
    // nothing. A new handle holds the start values.
    void useSettings(const Settings& settings);
    Settings settings() const;

    // Wakes the module at 300 baud and signs it on at the line's speed with
    // the settings (standby off), programs the DAC outputs, asks for the
    // firmware version and selects the channel.
    SignOnResult signOn(const LineSettings& line);
    // The same on the line of the settings.
    SignOnResult signOn();
    // The sign-on alone, without the DAC outputs, the version and the
    // channel that follow it above (a sleeping module woken in the menu).
    SignOnResult signOnAgain();
    // The sign-on with the line check in it (the events' lineCheck, which
    // sends with echoByte until the operator ends it), then the reset byte.
    void signOnCheckingTheLine();
    // One byte sent and its echo waited for, up to a second: the byte that
    // came back.
    int echoByte(int byte);
    // The reset that leaves the module asleep and the port open for the
    // next sign-on.
    void masterReset();
    LineInForce line() const;

    // The system calibration the settings call for before the next reading
    // (after a sign-on, a new sample rate or polarity).
    bool calibrationDue() const;
    CalibrationResult calibrate(CalibrationKind kind);

    // One conversion, waited for without cancel.
    Reading read();
    // The same, cancelled when the events ask for it on a pass of the wait
    // (a request that should not wait for a long conversion): nothing then.
    std::optional<Reading> readCancellable();
    // Seconds one conversion takes at the settings in force.
    double conversionSeconds() const;

    Applied<int> setChannel(int channel);         // 0..7
    Applied<int> setExtCode(int extCode);         // 0..15
    Applied<int> setGain(int gain);               // 1, 2, 4 .. 128
    Applied<int> setWordLength(int bits);         // 16 or 24
    Applied<bool> setBipolar(bool bipolar);       //
    Applied<bool> setStandby(bool standby);       //
    Applied<double> setSampleRate(double hertz);  // 10..1027 Hz
    Applied<int> setAveraging(int factor);        // 1, 2, 4 .. 32768
    Applied<int> setFilter(int filterIndex);      // 0..2
    Applied<int> setOutput(int code);             // 0..255
    DacSet setDac(int output, double volts);      // 1..dacCount(), within dacRange()
    // The same for any volts, held to what the DAC can give (the screens'
    // entry, which refuses nothing).
    DacSet setDacHeld(int output, float volts);
    int dacCount() const;
    DacVoltsRange dacRange() const;
    // Each DAC output as it stands (the values the sign-on programs until
    // one is set), from output 1.
    std::vector<DacSet> dacs() const;
    // The filters' names at the sample rate in force ("Filter 1 ..."), as
    // the settings' filter index chooses among them.
    std::array<std::string, 3> filterLabels() const;

    // Whether a scan of the plan fits the settings and the line in force;
    // sends nothing.
    ScanCheck checkScan(const ScanRunPlan& plan) const;
    // The scan start on a signed-on module (ScanRefused, nothing sent, when
    // the plan does not fit); the run is stepped by the caller's loop and
    // must not outlive the handle.
    ScanRun startScan(const ScanRunPlan& plan);
    // The scan configured in the record, started as the operator enters it
    // (ScanRun's ScanEntry form): the screens'.
    ScanRun startEnteredScan(const ScanEntry& entry);

    // On to the scanning screens: the fault of a scan before forgotten and
    // the filter in force sent again, whatever its index.
    void beginScanning();
    // One step less averaging for a scan whose interval it leaves no room
    // for, loaded now on an awake module, else by the next sign-on's mode
    // frames: the factor now in force.
    float lowerAveraging();

    // The scanning screens' data table reads the scans left in the input
    // buffer itself, a value at a time, drawing between them. Each value read
    // is also the record's count and volts.
    struct ScanValue {
        double count = 0.0;
        float volts = 0.0f;
    };
    ScanValue readScanValue();
    // The same once a value's bytes have come (the record's calibration
    // values, which the module takes longer to send).
    ScanValue waitForScanValue();
    // A record's start or end byte; any other is the failure "Scan framing
    // failure".
    void expectScanMark(int mark);
    // A whole scan as the data log's rows, nothing when it is malformed.
    std::optional<std::vector<LogRow>> readScanRows(std::int32_t scanNumber);
    // The end token after the last whole scan (Incomplete, nothing read,
    // when the count is not whole), then the input buffer emptied and the
    // checksum compared (a system calibration due after a bad end).
    ScanEnd takeScanEnd();
    void finishScanRetrieval(ScanEnd end);
    // Back from the scanning screens to live readings: the live sign-on
    // again after a scan that ended badly (true); otherwise nothing is sent
    // (false) and resumeAfterScan follows: the input buffer emptied, the live
    // channel selected again, the filter's settling waited out.
    bool backFromScanning();
    void resumeAfterScan();

    std::uint8_t readInputs();
    ChecksumAgreement compareChecksum();
    // A byte of the input buffer as it stands after a failure, for the
    // report's dump: it is not added to the checksum, and becomes the last
    // byte received (0 when none was waiting).
    std::optional<std::uint8_t> takeWaitingByte();

    void sleep();
    // A sleeping module signs on again with the settings in force.
    void wake();
    bool asleep() const;

    // Lets go of the line (a failure leaves it open for the report).
    void close();

  private:
    struct Working;
    std::unique_ptr<Working> working_;
};

}  // namespace kvtool
