#include "cli/serve_instrument.h"

#include <algorithm>

#include "module/dac_table.h"

namespace kvtool {

namespace {

SettingsChange settingsChangeOf(const SessionState& s) {
    SettingsChange change;
    change.channel = s.channel;
    change.extCode = s.extCode;
    change.gain = s.gain;
    change.wordBits = s.wordBits;
    change.unipolar = s.polarityCode == POLARITY_UNIPOLAR;
    change.standby = s.standby == 1;
    change.sampleRateHz = s.sampleRate;
    change.averaging = static_cast<int>(s.averagingFactor);
    change.filter = s.filterIndex;
    return change;
}

}  // namespace

ServeInstrument::ServeInstrument(ServeLine& line)
    : line_(line), start_(settingsChangeOf(line.state())) {}

InstrumentIdentity ServeInstrument::identity() {
    const SessionState& s = line_.state();
    return {s.portName, s.firmwareVersion};
}

InstrumentSettings ServeInstrument::settings() {
    const SessionState& s = line_.state();
    InstrumentSettings settings;
    settings.channel = s.channel;
    settings.extCode = s.extCode;
    settings.gain = s.gain;
    settings.wordBits = s.wordBits;
    settings.bipolar = s.polarityCode == POLARITY_BIPOLAR;
    settings.standby = s.standby == 1;
    settings.sampleRateHz = s.sampleRate;
    settings.averaging = static_cast<int>(s.averagingFactor);
    settings.filter = s.filterIndex;
    if (s.outputCode != OUTPUT_CODE_NEVER_SENT) settings.outputCode = s.outputCode;
    for (int output = 1; output <= std::min<int>(s.dacCount, 5); ++output) {
        const float value = s.dacValues[static_cast<std::size_t>(output)];
        settings.dacVolts.push_back(s.dacScale != 0.0f ? value / s.dacScale - s.dacOffsetVolts
                                                       : 0.0);
    }
    const DacVoltsRange range = dacVoltsRange(s);
    settings.dacLowestVolts = range.lowest;
    settings.dacHighestVolts = range.highest;
    for (const std::string& label : s.filterLabels) settings.filterLabels.push_back(label);
    settings.asleep = s.asleep != 0;
    settings.calibrationDue = s.sysCalPending != 0;
    settings.signedOn = line_.signedOn();
    return settings;
}

void ServeInstrument::setChannel(int channel) {
    SettingsChange change;
    change.channel = channel;
    line_.applyAction(change);
}

void ServeInstrument::setExtCode(int extCode) {
    SettingsChange change;
    change.extCode = extCode;
    line_.applyAction(change);
}

void ServeInstrument::setGain(int gain) {
    SettingsChange change;
    change.gain = gain;
    line_.applyAction(change);
}

void ServeInstrument::setWordLength(int bits) {
    SettingsChange change;
    change.wordBits = bits;
    line_.applyAction(change);
}

void ServeInstrument::setBipolar(bool bipolar) {
    SettingsChange change;
    change.unipolar = !bipolar;
    line_.applyAction(change);
}

void ServeInstrument::setStandby(bool standby) {
    SettingsChange change;
    change.standby = standby;
    line_.applyAction(change);
}

void ServeInstrument::setSampleRate(double hertz) {
    SettingsChange change;
    change.sampleRateHz = hertz;
    line_.applyAction(change);
}

void ServeInstrument::setAveraging(int factor) {
    SettingsChange change;
    change.averaging = factor;
    line_.applyAction(change);
}

void ServeInstrument::setFilter(int filterIndex) {
    SettingsChange change;
    change.filter = filterIndex;
    line_.applyAction(change);
}

void ServeInstrument::setOutput(int code) {
    line_.applyAction(OutputChange{code});
}

void ServeInstrument::setDac(int output, double volts) {
    line_.applyAction(DacChange{output, volts});
}

void ServeInstrument::reset() {
    line_.applyAction(start_);
}

int ServeInstrument::readInputs() {
    line_.applyAction(DigitalInputsQuery{});
    return line_.state().digitalInputs;
}

int ServeInstrument::compareChecksum() {
    line_.applyAction(ChecksumQuery{});
    return line_.state().lastChecksum;
}

void ServeInstrument::calibrate(CalibrationKind kind) {
    line_.applyAction(CalibrationRequest{kind});
}

void ServeInstrument::sleep() {
    line_.applyAction(ModuleSleep{});
}

void ServeInstrument::wake() {
    line_.applyAction(ModuleWake{});
}

double ServeInstrument::measure() {
    return line_.readVolts();
}

void ServeInstrument::startScan(const ScanRequest& request) {
    ScanStart start;
    start.type = request.kind == ScanKind::Single   ? ScanStart::Type::Single
                 : request.kind == ScanKind::Normal ? ScanStart::Type::Normal
                                                    : ScanStart::Type::SelfCalibration;
    if (request.kind == ScanKind::Single) {
        start.single = std::pair{request.channels.at(0).channel, request.channels.at(0).fromCode};
    } else {
        for (const ScanChannel& channel : request.channels) {
            start.channels.at(static_cast<std::size_t>(channel.channel)) =
                std::pair{channel.fromCode, channel.toCode};
        }
    }
    start.intervalSeconds = request.intervalSeconds;
    start.scans = request.scans;
    line_.applyAction(start);
}

void ServeInstrument::stopScan() {
    line_.applyAction(ScanStop{});
}

ScanState ServeInstrument::scanState() {
    return line_.scanState();
}

std::vector<ScanValue> ServeInstrument::scanValues(std::size_t from) {
    return line_.scanValues(from);
}

}  // namespace kvtool
