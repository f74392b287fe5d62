#include "web/serve_instrument.h"

namespace kvtool {

namespace {

SettingsChange settingsChangeOf(const ConverterSettings& c) {
    SettingsChange change;
    change.channel = c.channel;
    change.extCode = c.extCode;
    change.gain = c.gain;
    change.wordBits = c.wordBits;
    change.unipolar = c.polarityCode == POLARITY_UNIPOLAR;
    change.standby = c.standby == 1;
    change.sampleRateHz = c.sampleRate;
    change.averaging = static_cast<int>(c.averagingFactor);
    change.filter = c.filterIndex;
    return change;
}

// A change of one setting, the others left as they are.
template <typename Field, typename Value>
void changeOne(ServeLine& line, Field SettingsChange::*field, Value value) {
    SettingsChange change;
    change.*field = value;
    line.applyAction(change);
}

}  // namespace

ServeInstrument::ServeInstrument(ServeLine& line)
    : line_(line), start_(settingsChangeOf(line.lineState().settings.converter)) {}

InstrumentIdentity ServeInstrument::identity() {
    const ServeLineState state = line_.lineState();
    return {state.portName, static_cast<double>(state.firmwareVersion)};
}

InstrumentSettings ServeInstrument::settings() {
    const ServeLineState state = line_.lineState();
    const ConverterSettings& c = state.settings.converter;
    InstrumentSettings settings;
    settings.channel = c.channel;
    settings.extCode = c.extCode;
    settings.gain = c.gain;
    settings.wordBits = c.wordBits;
    settings.bipolar = c.polarityCode == POLARITY_BIPOLAR;
    settings.standby = c.standby == 1;
    settings.sampleRateHz = c.sampleRate;
    settings.averaging = static_cast<int>(c.averagingFactor);
    settings.filter = c.filterIndex;
    if (c.outputCode != OUTPUT_CODE_NEVER_SENT) settings.outputCode = c.outputCode;
    for (const DacSet& dac : state.dacs) settings.dacVolts.push_back(dac.volts);
    settings.dacLowestVolts = state.dacRange.lowest;
    settings.dacHighestVolts = state.dacRange.highest;
    for (const std::string& label : state.filterLabels) settings.filterLabels.push_back(label);
    settings.asleep = state.asleep;
    settings.calibrationDue = state.calibrationDue;
    settings.signedOn = state.signedOn;
    return settings;
}

void ServeInstrument::setChannel(int channel) {
    changeOne(line_, &SettingsChange::channel, channel);
}

void ServeInstrument::setExtCode(int extCode) {
    changeOne(line_, &SettingsChange::extCode, extCode);
}

void ServeInstrument::setGain(int gain) {
    changeOne(line_, &SettingsChange::gain, gain);
}

void ServeInstrument::setWordLength(int bits) {
    changeOne(line_, &SettingsChange::wordBits, bits);
}

void ServeInstrument::setBipolar(bool bipolar) {
    changeOne(line_, &SettingsChange::unipolar, !bipolar);
}

void ServeInstrument::setStandby(bool standby) {
    changeOne(line_, &SettingsChange::standby, standby);
}

void ServeInstrument::setSampleRate(double hertz) {
    changeOne(line_, &SettingsChange::sampleRateHz, hertz);
}

void ServeInstrument::setAveraging(int factor) {
    changeOne(line_, &SettingsChange::averaging, factor);
}

void ServeInstrument::setFilter(int filterIndex) {
    changeOne(line_, &SettingsChange::filter, filterIndex);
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
    return line_.lineState().digitalInputs.value_or(0);
}

int ServeInstrument::compareChecksum() {
    line_.applyAction(ChecksumQuery{});
    return line_.lineState().lastChecksum;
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
