#include "python/bound_module.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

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
    return {std::chrono::duration_cast<std::chrono::nanoseconds>(reading.when.time_since_epoch())
                .count(),
            static_cast<std::int32_t>(std::lround(reading.count)), reading.volts,
            static_cast<std::uint8_t>(reading.channel)};
}

// A scan's rest does not wake for each byte of a record that is coming in:
// the record's bytes are counted together once the hold-off is over.
constexpr double SCAN_BYTE_HOLD_OFF_SECONDS = 0.015;

std::int64_t nanosecondsOf(std::chrono::system_clock::time_point when) {
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count());
}

ScanRecord scanRecordOf(const LogRow& row) {
    ScanRecord record{};
    record.timeNanoseconds = nanosecondsOf(row.when);
    record.scan = row.scan.value_or(0);
    const std::size_t length =
        std::min(row.source.size(), static_cast<std::size_t>(SCAN_SOURCE_CHARACTERS));
    for (std::size_t i = 0; i < length; ++i) {
        record.source[i] = static_cast<unsigned char>(row.source[i]);
    }
    record.channel = static_cast<std::int8_t>(row.channel.value_or(-1));
    record.control = static_cast<std::int8_t>(row.control.value_or(-1));
    record.count = static_cast<std::int32_t>(std::lround(row.count.value_or(0.0)));
    record.volts = row.volts.empty() ? 0.0f : std::stof(row.volts);
    return record;
}

std::string outcomeOf(const ScanRunResult& result, bool cancelled) {
    if (cancelled) return "cancelled";
    if (result.bufferFull) return "Buffer full";
    switch (result.end) {
        case ScanEnd::Complete:
            return "complete";
        case ScanEnd::Incomplete:
            return "Last scan was incomplete";
        case ScanEnd::NoEndToken:
            break;
    }
    return result.framingFailed ? "Scan framing failure" : "No end scan token";
}

// What a new configuration holds: the settings a module starts from here.
// The handle's own start values are the record's zeros (rate code 0, no
// sample rate to time a conversion by), so the binding starts from the
// values the program writes into a new configuration file instead.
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

ScanTaken BoundModule::scan(const ScanRunPlan& plan, const ScanPassHook& onPass) {
    ScanRun run = module_.startScan(plan);
    ScanTaken taken;
    taken.startNanoseconds = nanosecondsOf(run.start());
    taken.intervalSeconds = run.progress().intervalSeconds;
    const auto takeRecords = [&] {
        for (const LogRow& row : run.takeRecords()) taken.records.push_back(scanRecordOf(row));
    };
    bool cancelled = false;
    std::optional<RaisedInPython> raised;
    try {
        while (!run.ended()) {
            const bool rest = run.step();
            takeRecords();
            if (run.ended()) break;
            if (!onPass(run.progress())) {
                run.cancel();
                cancelled = true;
                break;
            }
            if (rest) waits_.idleHoldingOffBytes(run.restSeconds(), SCAN_BYTE_HOLD_OFF_SECONDS);
        }
    } catch (RaisedInPython& interrupted) {
        // Ctrl-C in a wait, or a callback that raised: as Esc on the scan
        // table, the module stops and the scans it has taken are read.
        raised.emplace(std::move(interrupted));
        if (!run.ended()) run.cancel();
        cancelled = true;
    }
    const ScanRunResult result = run.finish();
    takeRecords();
    taken.scans = result.scans;
    taken.outcome = outcomeOf(result, cancelled);
    lastScan_ = taken;
    if (raised) throw std::move(*raised);
    return taken;
}

}  // namespace kvtool
