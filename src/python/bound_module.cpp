#include "python/bound_module.h"

#include <chrono>
#include <cmath>

#include "config/configuration.h"
#include "core/derived_settings.h"

namespace kvtool {

namespace {

ModuleOptions optionsFor(const std::string& device) {
    ModuleOptions options;
    options.devices.com1 = device;
    options.devices.com2 = device;
    return options;
}

ReadingRecord recordOf(const Reading& reading) {
    const auto nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(reading.when.time_since_epoch());
    return {static_cast<std::int64_t>(nanoseconds.count()),
            static_cast<std::int32_t>(std::lround(reading.count)), reading.volts,
            static_cast<std::uint8_t>(reading.channel)};
}

// What a new configuration holds: the settings a module starts from here.
Settings startSettings() {
    SessionState state;
    initialiseSessionState(state);
    applyReadFailureDefaults(state);
    applyDerivedSettings(state);
    return settingsOf(state);
}

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

BoundModule::BoundModule(std::string device, std::shared_ptr<EmulatorHost> emulator)
    : device_(std::move(device)),
      emulator_(std::move(emulator)),
      waits_([this] { return port_.wakeDescriptor(); }),
      module_(port_, waits_, events_, optionsFor(device_)) {
    module_.useSettings(startSettings());
}

SignOnResult BoundModule::open(int baud, int buffer) {
    LineSettings line;
    line.portName = "COM1:";
    line.baud = baud;
    line.inputBufferSize = buffer;
    open_ = true;
    try {
        const SignOnResult result = module_.signOn(line);
        firmware_ = result.firmwareVersion;
        return result;
    } catch (...) {
        close();
        throw;
    }
}

void BoundModule::close() {
    module_.close();
    open_ = false;
}

bool BoundModule::portWasBusy() const {
    return port_.lastFailure && port_.lastFailure->kind == PortFailureKind::Busy;
}

void BoundModule::resume() {
    if (!cutShort_) return;
    module_.useSettings(module_.settings());
    module_.signOn();
    cutShort_ = false;
}

Reading BoundModule::read() {
    if (module_.calibrationDue()) module_.calibrate(CalibrationKind::System);
    return module_.read();
}

void BoundModule::readInto(ReadingRecord* into, std::int64_t count) {
    for (std::int64_t index = 0; index < count; ++index) into[index] = recordOf(read());
}

std::vector<ReadingRecord> BoundModule::readFor(double seconds) {
    std::vector<ReadingRecord> records;
    const double start = steadySeconds();
    while (steadySeconds() - start < seconds) records.push_back(recordOf(read()));
    return records;
}

}  // namespace kvtool
