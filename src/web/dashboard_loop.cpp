#include "web/dashboard_loop.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <variant>

#include "core/exchange_failure.h"
#include "datalog/data_log.h"
#include "live/noise_statistics.h"
#include "loop/line_clock.h"
#include "module/counts_to_volts.h"
#include "module/live_reading_row.h"
#include "module/scan_codes.h"
#include "scpi/scpi_server.h"
#include "web/reading_ring.h"
#include "web/request_queue.h"
#include "web/scan_records.h"
#include "web/status_board.h"
#include "web/web_json.h"

namespace kvtool {

namespace {

constexpr double RECONNECT_RETRY_SECONDS = 1.0;
// A request waits for the conversion in progress unless that takes longer
// than this; then the conversion is cancelled for it.
constexpr double REQUEST_WAIT_SECONDS = 0.3;
// The spread and resolution in the state are brought up to date this often.
constexpr double STATE_REFRESH_SECONDS = 0.5;
// How long a rest of the scan's watch holds off arriving bytes: the count of
// scans is looked at when a scan can have arrived, not byte by byte.
constexpr double SCAN_BYTE_HOLD_OFF_SECONDS = 0.015;

constexpr std::string_view CONNECTION_SIGNING_ON = "signing on";
constexpr std::string_view CONNECTION_SIGNED_ON = "signed on";
constexpr std::string_view CONNECTION_LOST = "module lost";

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double unixSeconds(std::chrono::system_clock::time_point when) {
    return std::chrono::duration<double>(when.time_since_epoch()).count();
}

// The module's texts without the blanks that place them on the screen.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Where the page shows a refusal of the module's state.
std::string refusedField(const DashboardAction& action) {
    if (std::holds_alternative<DacChange>(action)) return "volts";
    if (std::holds_alternative<ScanStart>(action) || std::holds_alternative<ScanStop>(action))
        return "scan";
    return {};
}

}  // namespace

bool DashboardEvents::cancelRequested() {
    return loop_ != nullptr && loop_->requestShouldCancel();
}

DashboardLoop::DashboardLoop(DashboardParts parts)
    : parts_(parts), connection_(CONNECTION_SIGNING_ON) {
    initialiseNoiseStatistics(noise_);
    parts_.events.loop_ = this;
}

void DashboardLoop::run() {
    configured_ = parts_.module.settings();
    publish();
    for (;;) {
        serveRequests();
        if (!signedOn_) {
            connect();
            continue;
        }
        try {
            if (scan_) {
                watchScan();
            } else {
                takeReading();
            }
        } catch (const ExchangeFailure& failure) {
            endScanRun("the scan ended: " + trimmed(failure.message));
            lose(failure);
        }
    }
}

bool DashboardLoop::requestShouldCancel() const {
    return inConversion_ && conversionSeconds_ > REQUEST_WAIT_SECONDS &&
           (parts_.requests.hasWaiting() || (scpi_ != nullptr && scpi_->hasWaiting()));
}

void DashboardLoop::connect() {
    try {
        firmwareVersion_ = parts_.module.signOn().firmwareVersion;
        signedOn_ = true;
        awaitingSignOnAfterScan_ = false;
        connection_ = CONNECTION_SIGNED_ON;
        message_.clear();
        configured_ = parts_.module.settings();
        publish();
    } catch (const ExchangeFailure& failure) {
        lose(failure);
        parts_.clock.idle(RECONNECT_RETRY_SECONDS);
    }
}

void DashboardLoop::lose(const ExchangeFailure& failure) {
    parts_.module.close();
    signedOn_ = false;
    inConversion_ = false;
    connection_ = CONNECTION_LOST;
    message_ = trimmed(failure.message);
    // What a sign-on starts from: the settings as the browsers last left
    // them, not a calibration's channel half-way through.
    parts_.module.useSettings(configured_);
    publish();
}

void DashboardLoop::takeReading() {
    Module& module = parts_.module;
    if (module.calibrationDue()) {
        module.calibrate(CalibrationKind::System);
        configured_ = module.settings();
        publish();
    }
    if (module.settings().converter.standby == 1 || module.asleep()) {
        // Nothing to read (in standby, or asleep); a request or a signal
        // ends the wait. A request that came during the last exchange has
        // had its wake-up taken by that exchange's own waits: it is served
        // first, or it would wait for the next one.
        const bool waiting =
            parts_.requests.hasWaiting() || (scpi_ != nullptr && scpi_->hasWaiting());
        if (!waiting) parts_.clock.idle(WAIT_FOREVER);
        return;
    }
    conversionSeconds_ = module.conversionSeconds();
    inConversion_ = true;
    const std::optional<Reading> reading = module.readCancellable();
    inConversion_ = false;
    if (reading) recordReading(*reading);
}

void DashboardLoop::recordReading(const Reading& reading) {
    maxVolts_ = std::max(maxVolts_, reading.volts);
    minVolts_ = std::min(minVolts_, reading.volts);
    updateStatistics(noise_, reading.count);
    computeNoiseBits(noise_);
    WebReading web;
    web.unixSeconds = unixSeconds(reading.when);
    web.count = reading.count;
    web.volts = reading.volts;
    web.voltsText = voltsDigits(reading.volts);
    web.channel = static_cast<std::int16_t>(reading.channel);
    web.extCode = static_cast<std::int16_t>(reading.extCode);
    web.gain = static_cast<std::int16_t>(reading.settings.gain);
    web.wordBits = static_cast<std::int16_t>(reading.settings.wordBits);
    web.unipolar = reading.settings.unipolar;
    web.sampleRateHz = reading.settings.sampleRateHz;
    web.averaging = reading.settings.averaging;
    parts_.readings.push(std::move(web));
    if (parts_.log != nullptr) parts_.log->record(liveReadingRow(reading));
    if (scpi_ != nullptr) scpi_->readingTaken(reading.volts);
    if (const double now = steadySeconds(); now - lastPublish_ >= STATE_REFRESH_SECONDS) {
        publish();
    }
}

void DashboardLoop::recordAction(const DashboardAction& action) {
    if (parts_.log == nullptr) return;
    LogRow row = logRowInForce(parts_.module.settings().converter, LOG_SOURCE_ACTION,
                               std::chrono::system_clock::now());
    row.message = dashboardActionNote(action);
    parts_.log->record(row);
}

void DashboardLoop::serveRequests() {
    if (scpi_ != nullptr) scpi_->work();
    RequestQueue& requests = parts_.requests;
    while (const auto ticket = requests.take()) {
        if (!signedOn_) {
            requests.answer(*ticket, {503, errorJson("the module is not signed on; nothing "
                                                     "was changed")});
            continue;
        }
        if (scan_ && !std::holds_alternative<ScanStop>(ticket->action)) {
            requests.answer(*ticket, {409, errorJson("a scan is running; stop it first")});
            continue;
        }
        try {
            applyRequest(ticket->action);
            requests.answer(*ticket, {200, parts_.status.json()});
        } catch (const ValueRefused& refusal) {
            // A value that only the module's state can refuse (a DAC it
            // does not have).
            requests.answer(*ticket,
                            {409, errorJson(refusal.message, refusedField(ticket->action))});
        } catch (const ExchangeFailure& failure) {
            nlohmann::json error = {{"error", trimmed(failure.message)},
                                    {"advice", nlohmann::json::array()}};
            for (const std::string& line : failure.advice) error["advice"].push_back(trimmed(line));
            requests.answer(*ticket, {502, error.dump()});
        }
    }
}

void DashboardLoop::applyRequest(const DashboardAction& action) {
    Module& module = parts_.module;
    try {
        // As any key on the command menu, a request wakes a sleeping module
        // first.
        if (module.asleep() && !std::holds_alternative<ModuleSleep>(action)) {
            module.wake();
            configured_ = module.settings();
        }
        applyOrRefuse(action);
    } catch (const ExchangeFailure& failure) {
        lose(failure);
        throw;
    }
    configured_ = module.settings();
    recordAction(action);
    publish();
}

void DashboardLoop::applyAction(const DashboardAction& action) {
    if (!signedOn_)
        throw InstrumentBusy{{"the module is not signed on; nothing was changed"}, true};
    if (scan_ && !std::holds_alternative<ScanStop>(action))
        throw InstrumentBusy{{"a scan is running; stop it first"}};
    applyRequest(action);
}

// One reading the way the loop takes its own, without the cancel: a SCPI
// client waits for the conversion it asked for.
double DashboardLoop::readVolts() {
    if (!signedOn_) throw InstrumentBusy{{"the module is not signed on"}, true};
    if (scan_) throw InstrumentBusy{{"a scan is running; stop it first"}};
    Module& module = parts_.module;
    try {
        if (module.asleep()) {
            module.wake();
            configured_ = module.settings();
        }
        if (module.calibrationDue()) {
            module.calibrate(CalibrationKind::System);
            configured_ = module.settings();
            publish();
        }
        if (module.settings().converter.standby == 1)
            throw InstrumentBusy{{"the converter is in standby"}};
        const Reading reading = module.read();
        recordReading(reading);
        return reading.volts;
    } catch (const ExchangeFailure& failure) {
        lose(failure);
        throw;
    }
}

ServeLineState DashboardLoop::lineState() const {
    const Module& module = parts_.module;
    ServeLineState state;
    state.portName = module.line().portName;
    state.firmwareVersion = firmwareVersion_;
    state.settings = module.settings();
    state.dacs = module.dacs();
    state.dacRange = module.dacRange();
    state.filterLabels = module.filterLabels();
    state.asleep = module.asleep();
    state.calibrationDue = module.calibrationDue();
    state.signedOn = signedOn_;
    state.digitalInputs = digitalInputs_;
    state.lastChecksum = lastChecksum_;
    return state;
}

ScanState DashboardLoop::scanState() const {
    ScanState scan;
    if (scan_) {
        scan.running = true;
        scan.read = scan_->progress().scansRead;
        scan.wanted = scanWanted_;
        return scan;
    }
    if (lastScan_.is_object()) {
        scan.outcome = lastScan_.value("outcome", "");
        scan.read = lastScan_.value("scans", 0);
        scan.failed = scan.outcome != "complete";
    }
    return scan;
}

std::vector<ScanValue> DashboardLoop::scanValues(std::size_t from) const {
    unsigned run = 0;
    std::vector<ScanValue> values;
    for (const LogRow& row : parts_.scanRecords.since(from, run)) {
        values.push_back({row.scan.value_or(0), row.channel.value_or(0), row.control.value_or(0),
                          std::strtod(row.volts.c_str(), nullptr)});
    }
    return values;
}

void DashboardLoop::applyOrRefuse(const DashboardAction& action) {
    Module& module = parts_.module;
    if (const auto* change = std::get_if<SettingsChange>(&action)) {
        applySettings(*change);
    } else if (const auto* output = std::get_if<OutputChange>(&action)) {
        module.setOutput(output->code);
    } else if (const auto* dac = std::get_if<DacChange>(&action)) {
        module.setDac(dac->output, dac->volts);
    } else if (std::holds_alternative<DigitalInputsQuery>(action)) {
        digitalInputs_ = module.readInputs();
    } else if (std::holds_alternative<ChecksumQuery>(action)) {
        lastChecksum_ = module.compareChecksum().hostChecksum;
        checksumAgreed_ = true;
    } else if (const auto* calibration = std::get_if<CalibrationRequest>(&action)) {
        module.calibrate(calibration->kind);
        lastCalibration_ = std::string(calibrationKindName(calibration->kind));
    } else if (std::holds_alternative<SpreadReset>(action)) {
        maxVolts_ = -5.0f;
        minVolts_ = 5.0f;
    } else if (const auto* scan = std::get_if<ScanStart>(&action)) {
        startScanRun(*scan);
    } else if (std::holds_alternative<ModuleSleep>(action)) {
        module.sleep();
    } else if (std::holds_alternative<ModuleWake>(action)) {
        // Woken before the action.
    } else if (std::holds_alternative<ScanStop>(action)) {
        if (!scan_) throw ValueRefused{{"no scan is running"}};
        scan_->stop();
    }
}

// Each setting that changes, as its key on the command menu would: the
// mode-register settings each with their warm start.
void DashboardLoop::applySettings(const SettingsChange& change) {
    Module& module = parts_.module;
    const auto now = [&module] { return module.settings().converter; };
    if (change.channel && *change.channel != now().channel) module.setChannel(*change.channel);
    if (change.extCode && *change.extCode != now().extCode) module.setExtCode(*change.extCode);
    if (change.gain && *change.gain != now().gain) module.setGain(*change.gain);
    if (change.wordBits && *change.wordBits != now().wordBits)
        module.setWordLength(*change.wordBits);
    if (change.unipolar && *change.unipolar != (now().polarityCode == POLARITY_UNIPOLAR))
        module.setBipolar(!*change.unipolar);
    if (change.standby && *change.standby != (now().standby == 1))
        module.setStandby(*change.standby);
    if (change.sampleRateHz && static_cast<float>(*change.sampleRateHz) != now().sampleRate)
        module.setSampleRate(*change.sampleRateHz);
    if (change.averaging && *change.averaging != static_cast<int>(now().averagingFactor))
        module.setAveraging(*change.averaging);
    if (change.filter && *change.filter != now().filterIndex) module.setFilter(*change.filter);
}

// The scan configuration over the stored one, as the scanning screens set
// it, then the scan start. A configuration the module cannot run is refused
// before anything is sent or changed.
void DashboardLoop::startScanRun(const ScanStart& scan) {
    const Settings settings = parts_.module.settings();
    if (scan.type == ScanStart::Type::SelfCalibration && settings.converter.gain != 1) {
        throw ValueRefused{{"a self-calibration scan needs gain 1; the gain in force is " +
                            std::to_string(settings.converter.gain)}};
    }
    ScanRunPlan plan;
    plan.scan = settings.scan;
    plan.scan.scanType = static_cast<std::int16_t>(scan.type == ScanStart::Type::Single   ? 0
                                                   : scan.type == ScanStart::Type::Normal ? 1
                                                                                          : 2);
    for (std::size_t i = 0; i < scan.channels.size(); ++i) {
        const auto& codes = scan.channels[i];
        plan.scan.channelCodes[i] = codes ? joinScanCode(codes->first, codes->second)
                                          : joinScanCode(SKIPPED_START, SKIPPED_END);
    }
    if (scan.single)
        plan.scan.singleChannelCode = joinScanCode(scan.single->first, scan.single->second);
    plan.scan.scanInterval = scan.intervalSeconds.value_or(settings.scan.scanInterval);
    plan.scans = scan.scans;
    plan.recordsAsTheyArrive = true;
    scan_.emplace(parts_.module.startScan(plan));
    parts_.scanRecords.clear();
    scanWanted_ = scan.scans;
}

// One pass of the scan's watch: the scans that have come in are read out of
// the buffer as they arrive; the run is stopped once enough are in (or the
// page asks), and finished once the module has sent its last byte.
void DashboardLoop::watchScan() {
    ScanRun& run = *scan_;
    const bool rest = run.step();
    for (const LogRow& row : run.takeRecords()) parts_.scanRecords.add(row);
    if (run.ended()) {
        finishScanRun();
        return;
    }
    if (!rest) {
        publish();
        return;
    }
    if (const double now = steadySeconds(); now - lastPublish_ >= STATE_REFRESH_SECONDS) {
        publish();
    }
    parts_.clock.idleHoldingOffBytes(run.restSeconds(), SCAN_BYTE_HOLD_OFF_SECONDS);
}

void DashboardLoop::finishScanRun() {
    const ScanRunResult result = scan_->finish();
    for (const LogRow& row : scan_->takeRecords()) parts_.scanRecords.add(row);
    endScanRun(result.bufferFull                   ? "Buffer full"
               : result.end == ScanEnd::Complete   ? "complete"
               : result.end == ScanEnd::Incomplete ? "Last scan was incomplete"
               : result.framingFailed              ? "Scan framing failure"
                                                   : "No end scan token");
}

// Back to live readings: the module signs on again, as after a scan on the
// screens.
void DashboardLoop::endScanRun(const std::string& outcome) {
    if (!scan_) return;
    lastScan_ = {{"outcome", outcome}, {"scans", scan_->progress().scansRead}};
    scan_.reset();
    signedOn_ = false;
    awaitingSignOnAfterScan_ = true;
    publish();
}

void DashboardLoop::publish() {
    lastPublish_ = steadySeconds();
    const Module& module = parts_.module;
    const Settings settings = module.settings();
    const ConverterSettings& c = settings.converter;
    const LineInForce line = module.line();
    nlohmann::json filters = nlohmann::json::array();
    for (const std::string& label : module.filterLabels()) filters.push_back(trimmed(label));
    nlohmann::json dacs = nlohmann::json::array();
    for (const DacSet& dac : module.dacs()) {
        dacs.push_back({{"output", dac.output}, {"value", dac.value}, {"volts", dac.volts}});
    }
    const DacVoltsRange range = module.dacRange();
    const bool haveSpread = maxVolts_ >= minVolts_;
    nlohmann::json state = {
        {"connection", connection_},
        {"message", message_},
        {"port", line.portName},
        {"device", line.device},
        {"baud", line.baud},
        {"firmwareVersion", firmwareVersion_},
        {"settings",
         {{"channel", c.channel},
          {"ext", c.extCode},
          {"gain", c.gain},
          {"wordBits", c.wordBits},
          {"polarity", c.polarityCode == POLARITY_UNIPOLAR ? "unipolar" : "bipolar"},
          {"standby", c.standby == 1},
          {"averaging", c.averagingFactor},
          {"filter", c.filterIndex},
          {"sampleRateHz", c.sampleRate},
          {"asleep", module.asleep() || awaitingSignOnAfterScan_}}},
        {"filters", filters},
        {"sampleRateLimits", {MIN_SAMPLE_RATE, MAX_SAMPLE_RATE}},
        {"outputCode",
         c.outputCode == OUTPUT_CODE_NEVER_SENT ? nlohmann::json() : nlohmann::json(c.outputCode)},
        {"dacs", dacs},
        {"dacVoltsRange", {range.lowest, range.highest}},
        {"digitalInputs", digitalInputs_ ? nlohmann::json(*digitalInputs_) : nlohmann::json()},
        {"checksumAgreed", checksumAgreed_},
        {"lastCalibration", lastCalibration_},
        {"systemCalibrationDue", module.calibrationDue()},
        {"scan", scanJson()},
        {"scanConfiguration", scanConfigurationJson()},
        {"noise",
         {{"spreadVolts", haveSpread ? nlohmann::json(maxVolts_ - minVolts_) : nlohmann::json()},
          {"countSd", noise_.countSd},
          {"resolutionBits", c.wordBits - noise_.noiseBits}}},
    };
    parts_.status.publish(state.dump(), signedOn_);
}

nlohmann::json DashboardLoop::scanJson() const {
    if (!scan_) return {{"running", false}, {"last", lastScan_}};
    const ScanRunProgress progress = scan_->progress();
    return {{"running", true},
            {"stopping", progress.stopping},
            {"wanted", scanWanted_},
            {"read", progress.scansRead},
            {"elapsedSeconds", progress.elapsedSeconds},
            {"intervalSeconds", progress.intervalSeconds},
            {"last", lastScan_}};
}

// The stored configuration, as the page's scan form starts from.
nlohmann::json DashboardLoop::scanConfigurationJson() const {
    const ScanSettings scan = parts_.module.settings().scan;
    nlohmann::json channels = nlohmann::json::array();
    for (const std::int16_t code : scan.channelCodes) {
        const int from = code / 16;
        const int to = code % 16;
        channels.push_back(from > to ? nlohmann::json() : nlohmann::json::array({from, to}));
    }
    static constexpr const char* TYPES[] = {"single", "normal", "self-calibration"};
    return {{"type", TYPES[std::clamp<int>(scan.scanType, 0, 2)]},
            {"channels", channels},
            {"single", {scan.singleChannelCode / 16, scan.singleChannelCode % 16}},
            {"intervalSeconds", scan.scanInterval}};
}

}  // namespace kvtool
