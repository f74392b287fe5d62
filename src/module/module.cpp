#include "module/module.h"

#include <algorithm>
#include <iterator>

#include "core/baud_rates.h"
#include "core/derived_settings.h"
#include "core/module_events.h"
#include "link/report_failure.h"
#include "link/serial_port.h"
#include "link/transport.h"
#include "module/calibration.h"
#include "module/conversion.h"
#include "module/counts_to_volts.h"
#include "module/scan_rows.h"
#include "module/setting_frames.h"
#include "module/sign_on.h"

namespace kvtool {

namespace {

int baudIndexOf(int baud) {
    const auto* found = std::find(BAUD_RATES.begin(), BAUD_RATES.end(), baud);
    if (found == BAUD_RATES.end()) {
        throw ValueRefused{{"the baud rate must be 9600, 4800, 2400, 1200, 600 or 300, not " +
                            std::to_string(baud)},
                           "9600, 4800, 2400, 1200, 600 or 300"};
    }
    return static_cast<int>(std::distance(BAUD_RATES.begin(), found));
}

void checkLine(const LineSettings& line) {
    if (line.portName != "COM1:" && line.portName != "COM2:") {
        throw ValueRefused{{"the port must be COM1: or COM2:, not " + line.portName},
                           "COM1: or COM2:"};
    }
    if (line.inputBufferSize < 1 || line.inputBufferSize > 32767) {
        throw ValueRefused{{"the input buffer must be a whole number from 1 to 32767, not " +
                            std::to_string(line.inputBufferSize)},
                           "a whole number from 1 to 32767"};
    }
}

}  // namespace

// The record the protocol layer's operations run on: the handle's own, which
// nothing outside it sees, or the line of the screens that made it.
struct Module::Working {
    Working(SerialPort& port, LineClock& clock, ModuleEvents& moduleEvents, ModuleOptions options)
        : owned(std::in_place, SessionState{}, clock, port, std::move(options.devices)),
          session(*owned) {
        initialiseSessionState(session.state);
        applyDerivedSettings(session.state);
        session.events = &moduleEvents;
        session.dataLog = options.log;
        session.wallClock = std::move(options.wallClock);
    }
    explicit Working(LineSession& line) : session(line) {}

    SessionState& state() { return session.state; }

    // The reading just converted; its volts once takeReading has left them.
    Reading readingNow(bool voltsDone) {
        SessionState& s = session.state;
        if (!voltsDone) s.volts = countsToVolts(s, s.rawCount);
        Reading reading;
        reading.count = s.rawCount;
        reading.volts = s.volts;
        reading.when = session.wallClock();
        reading.channel = s.channel;
        reading.extCode = s.extCode;
        reading.settings = {s.gain,       s.wordBits,        s.polarityCode == POLARITY_UNIPOLAR,
                            s.sampleRate, s.averagingFactor, s.filterIndex};
        return reading;
    }

    std::optional<LineSession> owned;
    LineSession& session;
};

Module::Module(SerialPort& port, LineClock& clock, ModuleEvents& events, ModuleOptions options)
    : working_(std::make_unique<Working>(port, clock, events, std::move(options))) {}

Module::Module(LineSession& line) : working_(std::make_unique<Working>(line)) {}

Module::~Module() = default;
Module::Module(Module&&) noexcept = default;
Module& Module::operator=(Module&&) noexcept = default;

void Module::useSettings(const Settings& settings) {
    SessionState& state = working_->state();
    putSettings(state, settings);
    applyDerivedSettings(state);
}

Settings Module::settings() const {
    return settingsOf(working_->session.state);
}

SignOnResult Module::signOn(const LineSettings& line) {
    checkLine(line);
    SessionState& state = working_->state();
    const int baudIndex = baudIndexOf(line.baud);
    state.portName = line.portName;
    state.baudIndex = static_cast<std::int16_t>(baudIndex);
    state.inputBufferSize = static_cast<std::int16_t>(line.inputBufferSize);
    return signOn();
}

SignOnResult Module::signOn() {
    SessionState& state = working_->state();
    startLiveWork(working_->session);
    return {static_cast<int>(state.firmwareVersion), state.signOnAttempts};
}

LineInForce Module::line() const {
    const LineSession& session = working_->session;
    const SessionState& state = session.state;
    return {state.portName, session.devices.deviceFor(state.portName), baudRateOf(state),
            state.inputBufferSize, state.timeoutSeconds};
}

bool Module::calibrationDue() const {
    return working_->session.state.sysCalPending != 0;
}

CalibrationResult Module::calibrate(CalibrationKind kind) {
    const SessionState& state = working_->state();
    CalibrationResult result{kind, 1, kind};
    if (kind == CalibrationKind::System) {
        // Offset and full scale at gain 1, and the offset again at a gain above it.
        const bool atGain = state.gain != 1;
        result.calibrations = atGain ? 3 : 2;
        result.last = atGain ? CalibrationKind::Offset : CalibrationKind::FullScale;
    }
    runCalibration(working_->session, kind);
    return result;
}

Reading Module::read() {
    takeReading(working_->session);
    return working_->readingNow(true);
}

std::optional<Reading> Module::readCancellable() {
    requestConversion(working_->session);
    if (working_->state().cancelled != 0) return std::nullopt;
    return working_->readingNow(false);
}

double Module::conversionSeconds() const {
    const SessionState& state = working_->session.state;
    return static_cast<double>(state.averagingFactor) / state.sampleRate;
}

Applied<int> Module::setChannel(int channel) {
    kvtool::setChannel(working_->session, channel);
    return {channel, working_->state().channel};
}

Applied<int> Module::setExtCode(int extCode) {
    kvtool::setExtCode(working_->session, extCode);
    return {extCode, working_->state().extCode};
}

Applied<int> Module::setGain(int gain) {
    kvtool::setGain(working_->session, gain);
    return {gain, working_->state().gain};
}

Applied<int> Module::setWordLength(int bits) {
    kvtool::setWordLength(working_->session, bits);
    return {bits, working_->state().wordBits};
}

Applied<bool> Module::setBipolar(bool bipolar) {
    kvtool::setBipolar(working_->session, bipolar);
    return {bipolar, working_->state().polarityCode == POLARITY_BIPOLAR};
}

Applied<bool> Module::setStandby(bool standby) {
    kvtool::setStandby(working_->session, standby);
    return {standby, working_->state().standby == 1};
}

Applied<double> Module::setSampleRate(double hertz) {
    kvtool::setSampleRate(working_->session, hertz);
    return {hertz, working_->state().sampleRate};
}

Applied<int> Module::setAveraging(int factor) {
    kvtool::setAveraging(working_->session, factor);
    return {factor, static_cast<int>(working_->state().averagingFactor)};
}

Applied<int> Module::setFilter(int filterIndex) {
    kvtool::setFilter(working_->session, filterIndex);
    return {filterIndex, working_->state().filterIndex};
}

Applied<int> Module::setOutput(int code) {
    setOutputCode(working_->session, code);
    return {code, working_->state().outputCode};
}

DacSet Module::setDac(int output, double volts) {
    setDacVolts(working_->session, output, volts);
    const SessionState& state = working_->state();
    const float value = state.dacValues[static_cast<std::size_t>(output)];
    return {output, dacVoltsOfValue(state, value), value};
}

DacSet Module::setDacHeld(int output, float volts) {
    checkDacOutput(working_->session.state, output);
    SessionState& state = working_->state();
    const float value = dacValueForVolts(state, volts);
    state.dacValues[static_cast<std::size_t>(output)] = value;
    sendDacValue(working_->session, output);
    return {output, dacVoltsOfValue(state, value), value};
}

int Module::dacCount() const {
    SessionState table;
    resetDacTable(table);
    return table.dacCount;
}

DacVoltsRange Module::dacRange() const {
    SessionState table;
    resetDacTable(table);
    return dacVoltsRange(table);
}

ScanCheck Module::checkScan(const ScanRunPlan& plan) const {
    return checkScanPlan(working_->session.state, plan);
}

ScanRun Module::startScan(const ScanRunPlan& plan) {
    return ScanRun(working_->session, plan);
}

ScanRun Module::startEnteredScan(const ScanEntry& entry) {
    return ScanRun(working_->session, entry);
}

std::vector<DacSet> Module::dacs() const {
    const SessionState& state = working_->session.state;
    std::vector<DacSet> outputs;
    const int count = std::min<int>(state.dacCount, static_cast<int>(state.dacValues.size()) - 1);
    for (int output = 1; output <= count; ++output) {
        const float value = state.dacValues[static_cast<std::size_t>(output)];
        outputs.push_back({output, dacVoltsOfValue(state, value), value});
    }
    return outputs;
}

std::array<std::string, 3> Module::filterLabels() const {
    return working_->session.state.filterLabels;
}

void Module::beginScanning() {
    working_->state().scanFault = FALSE_FLAG;
    sendFilterFrame(working_->session);
}

float Module::lowerAveraging() {
    SessionState& state = working_->state();
    state.averagingExponent = static_cast<std::int16_t>(state.averagingExponent - 1);
    applyAveraging(working_->session);
    return state.averagingFactor;
}

Module::ScanValue Module::readScanValue() {
    SessionState& state = working_->state();
    state.rawCount = readScanCount(working_->session);
    state.volts = countsToVolts(state, state.rawCount);
    return {state.rawCount, state.volts};
}

Module::ScanValue Module::waitForScanValue() {
    SessionState& state = working_->state();
    state.expectedCount = state.bytesPerConversion;
    waitForBytes(working_->session);
    return readScanValue();
}

void Module::expectScanMark(int mark) {
    receiveByte(working_->session);
    if (working_->state().lastByte != mark) {
        reportFailure(working_->session, "Scan framing failure");
    }
}

std::optional<std::vector<LogRow>> Module::readScanRows(std::int32_t scanNumber) {
    return readNextScanRows(working_->session, scanNumber);
}

ScanEnd Module::takeScanEnd() {
    return kvtool::takeScanEnd(working_->session);
}

void Module::finishScanRetrieval(ScanEnd end) {
    kvtool::finishScanRetrieval(working_->session, end);
}

bool Module::backFromScanning() {
    SessionState& state = working_->state();
    state.signOnArgFlag = TRUE_FLAG;
    if (state.scanFault == 0) return false;
    kvtool::signOn(working_->session);
    return true;
}

void Module::resumeAfterScan() {
    LineSession& session = working_->session;
    flushInput(session);
    session.state.sysCalPending = FALSE_FLAG;
    sendChannelSelect(session);
    filterDelayWait(session);
}

std::uint8_t Module::readInputs() {
    return static_cast<std::uint8_t>(queryDigitalInputs(working_->session));
}

ChecksumAgreement Module::compareChecksum() {
    verifyChecksum(working_->session);
    return {working_->state().lastChecksum};
}

void Module::masterReset() {
    kvtool::masterReset(working_->session);
}

SignOnResult Module::signOnAgain() {
    kvtool::signOn(working_->session);
    return {static_cast<int>(working_->state().firmwareVersion), working_->state().signOnAttempts};
}

void Module::signOnCheckingTheLine() {
    SessionState& state = working_->state();
    state.serialCheckOnSignOn = TRUE_FLAG;
    kvtool::signOn(working_->session);
    sendResetByte(working_->session);
    state.serialCheckOnSignOn = FALSE_FLAG;
}

int Module::echoByte(int byte) {
    LineSession& session = working_->session;
    SessionState& state = session.state;
    constexpr float ECHO_TIMEOUT = 1.0f;
    sendByte(session, byte);
    state.timeoutSeconds = ECHO_TIMEOUT;
    state.expectedCount = 1;
    waitForBytes(session);
    receiveByte(session);
    return state.lastByte;
}

std::optional<std::uint8_t> Module::takeWaitingByte() {
    const std::optional<std::uint8_t> byte = working_->session.port.takeByte();
    working_->state().lastByte = byte ? *byte : 0;
    return byte;
}

void Module::sleep() {
    if (!asleep()) sleepModule(working_->session);
}

void Module::wake() {
    if (asleep()) signOn();
}

bool Module::asleep() const {
    return working_->session.state.asleep != 0;
}

void Module::close() {
    if (working_->session.port.isOpen()) working_->session.port.close();
}

}  // namespace kvtool
