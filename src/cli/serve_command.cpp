// kvtool36 serve: the live dashboard. The program's own loop owns the line:
// it signs on, takes one reading after another into the readings ring, and
// between readings applies what the browsers asked for through the request
// queue, one request after the other, each answered with the module's state
// after it. The web server (src/web/) runs on its own threads and never
// touches the module; a failure on the line shows as "module lost" and the
// module is signed on again every second until it answers.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>

#include "cli/serve_instrument.h"
#include "cli/subcommand_run.h"
#include "console/console.h"
#include "core/control_flow.h"
#include "core/exchange_failure.h"
#include "core/module_events.h"
#include "datalog/data_log.h"
#include "link/serial_port.h"
#include "link/transport.h"
#include "live/noise_statistics.h"
#include "loop/event_loop.h"
#include "module/calibration.h"
#include "module/conversion.h"
#include "module/counts_to_volts.h"
#include "module/dac_table.h"
#include "module/live_reading_row.h"
#include "module/module_settings.h"
#include "module/scan_codes.h"
#include "module/scan_engine.h"
#include "module/scan_interval_limits.h"
#include "module/scan_rows.h"
#include "module/setting_frames.h"
#include "scpi/scpi_server.h"
#include "web/dashboard_server.h"
#include "web/web_json.h"
#include "web/web_token.h"

namespace kvtool {

namespace {

constexpr int DEFAULT_PORT = 8036;
constexpr std::size_t RING_READINGS = 1 << 16;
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

struct ServeOptions {
    std::string host = "127.0.0.1";
    int port = DEFAULT_PORT;
    bool page = true;  // --listen none: SCPI alone
    std::string tokenFile;
    std::optional<ScpiServerOptions> scpi;
};

// ADDR:PORT, [IPV6]:PORT, or PORT alone on `host`.
std::pair<std::string, int> hostAndPort(const std::string& text, const std::string& host,
                                        const std::string& option) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
        return {host, integerArgument(text, 1, 65535, option + "'s port")};
    if (colon == 0) throw UsageError{option + " needs [ADDR:]PORT, not '" + text + "'"};
    std::string address = text.substr(0, colon);
    if (address.size() > 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    return {address, integerArgument(text.substr(colon + 1), 1, 65535, option + "'s port")};
}

ServeOptions parseServeOptions(const std::vector<std::string>& arguments) {
    ServeOptions options;
    std::vector<std::string> allow;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        if (arguments[index] == "--listen" && index + 1 < arguments.size() &&
            arguments[index + 1] == "none") {
            options.page = false;
            ++index;
        } else if (arguments[index] == "--scpi" || arguments[index].rfind("--scpi=", 0) == 0) {
            // The port may be left out: 5025 on loopback.
            ScpiServerOptions scpi;
            std::optional<std::string> value;
            if (arguments[index] != "--scpi") {
                value = arguments[index].substr(7);
            } else if (index + 1 < arguments.size() && arguments[index + 1].rfind("--", 0) != 0) {
                value = arguments[++index];
            }
            if (value) std::tie(scpi.host, scpi.port) = hostAndPort(*value, scpi.host, "--scpi");
            options.scpi = scpi;
        } else if (const auto prefixes = optionValue(arguments, index, "--scpi-allow")) {
            std::size_t at = 0;
            while (at <= prefixes->size()) {
                const std::size_t end = std::min(prefixes->find(',', at), prefixes->size());
                const std::string prefix = prefixes->substr(at, end - at);
                if (!validAddressPrefix(prefix)) {
                    throw UsageError{
                        "--scpi-allow takes addresses or prefixes such as "
                        "192.168.1.0/24, not '" +
                        prefix + "'"};
                }
                allow.push_back(prefix);
                at = end + 1;
            }
        } else if (const auto listen = optionValue(arguments, index, "--listen")) {
            // ADDR:PORT, [IPV6]:PORT
            const auto colon = listen->rfind(':');
            if (colon == std::string::npos || colon == 0)
                throw UsageError{"--listen needs ADDR:PORT, not '" + *listen + "'"};
            std::string host = listen->substr(0, colon);
            if (host.size() > 2 && host.front() == '[' && host.back() == ']')
                host = host.substr(1, host.size() - 2);
            options.host = host;
            options.port = integerArgument(listen->substr(colon + 1), 1, 65535, "--listen's port");
        } else if (const auto file = optionValue(arguments, index, "--token-file")) {
            options.tokenFile = *file;
        } else {
            throw UsageError{"unknown argument '" + arguments[index] + "'"};
        }
    }
    if (!allow.empty() && !options.scpi) throw UsageError{"--scpi-allow goes with --scpi"};
    if (!options.page && !options.scpi)
        throw UsageError{"--listen none leaves nothing to serve without --scpi"};
    if (options.scpi) {
        // A SCPI socket has no authentication: off loopback, only the
        // addresses named may connect.
        if (!isLoopbackHost(options.scpi->host) && allow.empty()) {
            throw UsageError{"--scpi on " + options.scpi->host +
                             " is off loopback: name the clients that may connect with "
                             "--scpi-allow PREFIX (a SCPI socket has no password)"};
        }
        options.scpi->allow = allow;
    }
    return options;
}

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double unixSeconds(std::chrono::system_clock::time_point when) {
    return std::chrono::duration<double>(when.time_since_epoch()).count();
}

class ServeLoop final : public ServeLine {
  public:
    ServeLoop(SubcommandRun& run, ReadingRing& readings, StatusBoard& status,
              RequestQueue& requests, ScanRecords& scanRecords)
        : session_(run.session),
          state_(run.session.state),
          readings_(readings),
          status_(status),
          requests_(requests),
          scanRecords_(scanRecords) {}

    // Until a signal ends the program; the settings are loaded.
    void run() {
        configured_ = state_;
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
                endScanRun("the scan ended: " + trimmedText(failure.message));
                lose(failure);
            }
        }
    }

    // For the module events: a request waits and the conversion in
    // progress takes long enough (averaging / sample rate) that it should be
    // cancelled for it. Decided by the conversion's length, not by how long
    // it has run: the wait is woken when the request comes, and not again.
    bool requestShouldCancel() const {
        return inConversion_ && conversionSeconds_ > REQUEST_WAIT_SECONDS &&
               (requests_.hasWaiting() || (scpi_ != nullptr && scpi_->hasWaiting()));
    }

    void serveScpi(ScpiServer& scpi) { scpi_ = &scpi; }

    // The SCPI instrument's way to the line: the same checks and calls as a
    // request of the page.
    void applyAction(const DashboardAction& action) override {
        if (!signedOn_)
            throw InstrumentBusy{{"the module is not signed on; nothing was changed"}, true};
        if (scan_ && !std::holds_alternative<ScanStop>(action))
            throw InstrumentBusy{{"a scan is running; stop it first"}};
        try {
            if (state_.asleep != 0 && !std::holds_alternative<ModuleSleep>(action)) wake();
            applyOrRefuse(action);
        } catch (const ExchangeFailure& failure) {
            lose(failure);
            throw;
        }
        configured_ = state_;
        publish();
    }

    double readVolts() override {
        if (!signedOn_) throw InstrumentBusy{{"the module is not signed on"}, true};
        if (scan_) throw InstrumentBusy{{"a scan is running; stop it first"}};
        try {
            if (state_.asleep != 0) wake();
            if (state_.sysCalPending != 0) {
                systemCalibration(session_);
                configured_ = state_;
            }
            if (state_.standby == 1) throw InstrumentBusy{{"the converter is in standby"}};
            requestConversion(session_);
            return recordReading();
        } catch (const ExchangeFailure& failure) {
            lose(failure);
            throw;
        }
    }

    const SessionState& state() const override { return state_; }
    bool signedOn() const override { return signedOn_; }

    ScanState scanState() const override {
        ScanState scan;
        if (scan_) {
            scan.running = true;
            scan.read = scan_->read;
            scan.wanted = scan_->wanted;
            return scan;
        }
        if (lastScan_.is_object()) {
            scan.outcome = lastScan_.value("outcome", "");
            scan.read = lastScan_.value("scans", 0);
            scan.failed = scan.outcome != "complete";
        }
        return scan;
    }

    std::vector<ScanValue> scanValues(std::size_t from) const override {
        unsigned run = 0;
        std::vector<ScanValue> values;
        for (const LogRow& row : scanRecords_.since(from, run)) {
            values.push_back({row.scan.value_or(0), row.channel.value_or(0),
                              row.control.value_or(0), std::strtod(row.volts.c_str(), nullptr)});
        }
        return values;
    }

  private:
    void connect() {
        try {
            startLiveWork(session_);
            signedOn_ = true;
            connection_ = CONNECTION_SIGNED_ON;
            message_.clear();
            configured_ = state_;
            publish();
        } catch (const ExchangeFailure& failure) {
            lose(failure);
            session_.console.idle(RECONNECT_RETRY_SECONDS);
        }
    }

    void wake() {
        startLiveWork(session_);
        configured_ = state_;
    }

    void lose(const ExchangeFailure& failure) {
        if (session_.port.isOpen()) session_.port.close();
        signedOn_ = false;
        inConversion_ = false;
        connection_ = CONNECTION_LOST;
        message_ = trimmedText(failure.message);
        // What a sign-on starts from: the settings as the browsers last left
        // them, not a calibration's channel half-way through.
        state_ = configured_;
        state_.scanRunning = FALSE_FLAG;
        publish();
    }

    void takeReading() {
        if (state_.sysCalPending != 0) {
            systemCalibration(session_);
            configured_ = state_;
            publish();
        }
        if (state_.standby == 1 || state_.asleep != 0) {
            // Nothing to read (in standby, or asleep); a request or a signal
            // ends the wait.
            session_.console.idle(WAIT_FOREVER);
            return;
        }
        conversionSeconds_ = static_cast<double>(state_.averagingFactor) / state_.sampleRate;
        inConversion_ = true;
        requestConversion(session_);
        inConversion_ = false;
        if (state_.cancelled != 0) return;
        recordReading();
    }

    // The conversion just made: into the statistics, the ring, the log and
    // the SCPI clients' data memory.
    double recordReading() {
        state_.volts = countsToVolts(state_, state_.rawCount);
        if (state_.maxVolts < state_.volts) state_.maxVolts = state_.volts;
        if (state_.minVolts > state_.volts) state_.minVolts = state_.volts;
        updateStatistics(state_, state_.rawCount);
        computeNoiseBits(state_);
        WebReading reading;
        reading.unixSeconds = unixSeconds(session_.wallClock());
        reading.count = state_.rawCount;
        reading.volts = state_.volts;
        reading.voltsText = voltsDigits(state_.volts);
        reading.channel = state_.channel;
        reading.extCode = state_.extCode;
        reading.gain = state_.gain;
        reading.wordBits = state_.wordBits;
        reading.unipolar = state_.polarityCode == POLARITY_UNIPOLAR;
        reading.sampleRateHz = state_.sampleRate;
        reading.averaging = state_.averagingFactor;
        readings_.push(std::move(reading));
        recordLogRow(session_, [&] { return liveReadingRow(session_); });
        if (scpi_ != nullptr) scpi_->readingTaken(state_.volts);
        if (const double now = steadySeconds(); now - lastPublish_ >= STATE_REFRESH_SECONDS) {
            publish();
        }
        return state_.volts;
    }

    void serveRequests() {
        if (scpi_ != nullptr) scpi_->work();
        while (const auto ticket = requests_.take()) {
            if (!signedOn_) {
                requests_.answer(*ticket, {503, errorJson("the module is not signed on; nothing "
                                                          "was changed")});
                continue;
            }
            if (scan_ && !std::holds_alternative<ScanStop>(ticket->action)) {
                requests_.answer(*ticket, {409, errorJson("a scan is running; stop it first")});
                continue;
            }
            try {
                // As any key on the command menu, a request wakes a sleeping
                // module first.
                if (state_.asleep != 0 && !std::holds_alternative<ModuleSleep>(ticket->action))
                    wake();
                const std::string refusal = apply(ticket->action);
                if (!refusal.empty()) {
                    requests_.answer(*ticket,
                                     {409, errorJson(refusal, refusedField(ticket->action))});
                    continue;
                }
                configured_ = state_;
                publish();
                requests_.answer(*ticket, {200, status_.json()});
            } catch (const ExchangeFailure& failure) {
                lose(failure);
                nlohmann::json error = {{"error", trimmedText(failure.message)},
                                        {"advice", nlohmann::json::array()}};
                for (const std::string& line : failure.advice)
                    error["advice"].push_back(trimmedText(line));
                requests_.answer(*ticket, {502, error.dump()});
            }
        }
    }

    // Where the page shows a refusal of the module's state.
    static std::string refusedField(const DashboardAction& action) {
        if (std::holds_alternative<DacChange>(action)) return "volts";
        if (std::holds_alternative<ScanStart>(action) || std::holds_alternative<ScanStop>(action))
            return "scan";
        return {};
    }

    // Applies one action through the protocol layer's calls, which take the
    // screens' values and limits and send their frames; a value that only the
    // module's state can refuse (a DAC it does not have) is returned as text.
    std::string apply(const DashboardAction& action) {
        try {
            applyOrRefuse(action);
        } catch (const ValueRefused& refusal) {
            return refusal.message;
        }
        return {};
    }

    void applyOrRefuse(const DashboardAction& action) {
        if (const auto* change = std::get_if<SettingsChange>(&action)) {
            applySettings(*change);
        } else if (const auto* output = std::get_if<OutputChange>(&action)) {
            setOutputCode(session_, output->code);
        } else if (const auto* dac = std::get_if<DacChange>(&action)) {
            setDacVolts(session_, dac->output, dac->volts);
        } else if (std::holds_alternative<DigitalInputsQuery>(action)) {
            queryDigitalInputs(session_);
            inputsRead_ = true;
        } else if (std::holds_alternative<ChecksumQuery>(action)) {
            verifyChecksum(session_);
            checksumAgreed_ = true;
        } else if (const auto* calibration = std::get_if<CalibrationRequest>(&action)) {
            runCalibration(session_, calibration->kind);
            state_.keyText.clear();
            lastCalibration_ = std::string(calibrationKindName(calibration->kind));
        } else if (std::holds_alternative<SpreadReset>(action)) {
            state_.maxVolts = -5.0f;
            state_.minVolts = 5.0f;
        } else if (const auto* scan = std::get_if<ScanStart>(&action)) {
            startScanRun(*scan);
        } else if (std::holds_alternative<ModuleSleep>(action)) {
            if (state_.asleep == 0) sleepModule(session_);
        } else if (std::holds_alternative<ModuleWake>(action)) {
            // Woken above.
        } else if (std::holds_alternative<ScanStop>(action)) {
            if (!scan_) throw ValueRefused{{"no scan is running"}};
            scan_->stopAsked = true;
        }
    }

    // The scan configuration over the state, as the scanning screens set
    // it, then the start: the master reset, the scan's own sign-on and its
    // start frame. A configuration the module cannot run is refused before
    // anything is sent.
    void startScanRun(const ScanStart& scan) {
        SessionState& s = state_;
        const SessionState before = s;
        const auto refuse = [&](const std::string& why) {
            s = before;
            throw ValueRefused{{why}};
        };
        if (scan.type == ScanStart::Type::SelfCalibration && s.gain != 1) {
            refuse("a self-calibration scan needs gain 1; the gain in force is " +
                   std::to_string(s.gain));
        }
        s.scanType = static_cast<std::int16_t>(scan.type == ScanStart::Type::Single   ? 0
                                               : scan.type == ScanStart::Type::Normal ? 1
                                                                                      : 2);
        for (std::size_t i = 0; i < scan.channels.size(); ++i) {
            const auto& codes = scan.channels[i];
            s.channelCodes[i] = codes ? joinScanCode(codes->first, codes->second)
                                      : joinScanCode(SKIPPED_START, SKIPPED_END);
        }
        if (scan.single)
            s.singleChannelCode = joinScanCode(scan.single->first, scan.single->second);
        deriveChannelPoints(s);
        if (s.pointsPerScan == 0) refuse("the scan has no data points: give a channel its codes");
        const ScanIntervalLimits limits = scanIntervalLimits(s);
        const double interval = scan.intervalSeconds.value_or(s.scanInterval);
        if (!storeScanInterval(s, interval, limits)) {
            char range[96];
            std::snprintf(range, sizeof range, "%.4g to %.4g seconds", alignedMinInterval(limits),
                          alignedMaxInterval(limits));
            refuse("the interval must be from " + std::string(range) + " for this scan");
        }
        s.bytesPerScan = bytesPerScanOf(s);
        if (!scanFitsBuffer(s)) {
            refuse("Input buffer too small: this scan needs a receive buffer of " +
                   std::to_string(scanBufferNeeded(s)) + " bytes, the one set is " +
                   std::to_string(s.inputBufferSize));
        }
        scanRecords_.clear();
        s.signOnArgFlag = FALSE_FLAG;
        masterReset(session_);
        startScan(session_, loadScan(session_));
        scan_ = ScanRun{};
        scan_->wanted = scan.scans;
        scan_->start = session_.wallClock();
        scan_->outcome = "running";
        wakeForEveryByte(session_);
    }

    // One pass of the scan's watch: the scans that have come in are read out
    // of the buffer as they arrive; the run is stopped once enough are in (or
    // the page asks), and finished once the module has sent its last byte.
    void watchScan() {
        ScanRun& run = *scan_;
        countScans(session_);
        readArrivedScans();
        if (state_.scanRunning != 0 && (run.stopAsked || run.read >= run.wanted)) {
            endScan(session_);
            publish();
            return;
        }
        if (scanBufferNearlyFull(session_)) {
            cancelScan(session_);
            run.outcome = "Buffer full";
            finishScanRun();
            return;
        }
        if (state_.scanRunning == 0 && scanBufferQuiet(session_)) {
            finishScanRun();
            return;
        }
        if (const double now = steadySeconds(); now - lastPublish_ >= STATE_REFRESH_SECONDS) {
            publish();
        }
        session_.console.idleHoldingOffBytes(scanRestSeconds(), SCAN_BYTE_HOLD_OFF_SECONDS);
    }

    // Every whole scan the buffer holds, as rows stamped with the time its
    // scan began: the start plus (number - 1) intervals.
    void readArrivedScans() {
        ScanRun& run = *scan_;
        auto whole = static_cast<std::int32_t>(std::floor(state_.scansCompleted));
        for (; whole > 0; --whole) {
            const std::int32_t number = run.read + 1;
            const std::optional<std::vector<LogRow>> rows = readNextScanRows(session_, number);
            if (!rows) {
                run.framingFailed = true;
                return;
            }
            const auto taken =
                run.start + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                std::chrono::duration<double>(state_.scanInterval * (number - 1)));
            for (LogRow row : *rows) {
                row.when = taken;
                row.time = isoLocalTime(taken);
                recordLogRow(session_, row);
                scanRecords_.add(row);
            }
            run.read = number;
        }
        state_.scansCompleted -= std::floor(state_.scansCompleted);
    }

    void finishScanRun() {
        ScanRun& run = *scan_;
        countScans(session_);
        readArrivedScans();
        // The end token follows the whole scans of the run, read or not.
        state_.scansCompleted = static_cast<float>(run.read);
        const ScanEnd end = run.framingFailed ? ScanEnd::NoEndToken : takeScanEnd(session_);
        finishScanRetrieval(session_, end);
        if (run.outcome == "running") {
            run.outcome = end == ScanEnd::Complete     ? "complete"
                          : end == ScanEnd::Incomplete ? "Last scan was incomplete"
                          : run.framingFailed          ? "Scan framing failure"
                                                       : "No end scan token";
        }
        endScanRun(run.outcome);
    }

    // Back to live readings: the module signs on again, as after a scan on
    // the screens.
    void endScanRun(const std::string& outcome) {
        if (!scan_) return;
        lastScan_ = {{"outcome", outcome}, {"scans", scan_->read}};
        scan_.reset();
        signedOn_ = false;
        state_.asleep = TRUE_FLAG;
        publish();
    }

    double scanRestSeconds() const {
        if (state_.scanRunning == 0 || !(state_.scanInterval > 0.0)) return 1.0;
        const double elapsed = state_.elapsedSeconds;
        const double next =
            (std::floor(elapsed / state_.scanInterval) + 1.0) * state_.scanInterval - elapsed;
        return std::clamp(next, 0.01, 1.0);
    }

    // Each setting that changes, as its key on the command menu would: the
    // mode-register settings each with their warm start.
    void applySettings(const SettingsChange& change) {
        if (change.channel && *change.channel != state_.channel)
            setChannel(session_, *change.channel);
        if (change.extCode && *change.extCode != state_.extCode)
            setExtCode(session_, *change.extCode);
        if (change.gain && *change.gain != state_.gain) setGain(session_, *change.gain);
        if (change.wordBits && *change.wordBits != state_.wordBits)
            setWordLength(session_, *change.wordBits);
        if (change.unipolar && *change.unipolar != (state_.polarityCode == POLARITY_UNIPOLAR))
            setBipolar(session_, !*change.unipolar);
        if (change.standby && *change.standby != (state_.standby == 1))
            setStandby(session_, *change.standby);
        if (change.sampleRateHz && static_cast<float>(*change.sampleRateHz) != state_.sampleRate)
            setSampleRate(session_, *change.sampleRateHz);
        if (change.averaging && *change.averaging != static_cast<int>(state_.averagingFactor))
            setAveraging(session_, *change.averaging);
        if (change.filter && *change.filter != state_.filterIndex)
            setFilter(session_, *change.filter);
    }

    void publish() {
        lastPublish_ = steadySeconds();
        const SessionState& s = state_;
        nlohmann::json filters = nlohmann::json::array();
        for (const std::string& label : s.filterLabels) filters.push_back(trimmedText(label));
        nlohmann::json dacs = nlohmann::json::array();
        for (int output = 1; output <= std::min<int>(s.dacCount, 5); ++output) {
            const float value = s.dacValues[static_cast<std::size_t>(output)];
            dacs.push_back(
                {{"output", output},
                 {"value", value},
                 {"volts", s.dacScale != 0.0f ? value / s.dacScale - s.dacOffsetVolts : 0.0f}});
        }
        const bool haveSpread = s.maxVolts >= s.minVolts;
        nlohmann::json state = {
            {"connection", connection_},
            {"message", message_},
            {"port", s.portName},
            {"device", session_.devices.deviceFor(s.portName)},
            {"baud", baudRateOf(s)},
            {"firmwareVersion", s.firmwareVersion},
            {"settings",
             {{"channel", s.channel},
              {"ext", s.extCode},
              {"gain", s.gain},
              {"wordBits", s.wordBits},
              {"polarity", s.polarityCode == POLARITY_UNIPOLAR ? "unipolar" : "bipolar"},
              {"standby", s.standby == 1},
              {"averaging", s.averagingFactor},
              {"filter", s.filterIndex},
              {"sampleRateHz", s.sampleRate},
              {"asleep", s.asleep != 0}}},
            {"filters", filters},
            {"sampleRateLimits", {MIN_SAMPLE_RATE, MAX_SAMPLE_RATE}},
            {"outputCode", s.outputCode == OUTPUT_CODE_NEVER_SENT ? nlohmann::json()
                                                                  : nlohmann::json(s.outputCode)},
            {"dacs", dacs},
            {"dacVoltsRange", {dacVoltsRange(s).lowest, dacVoltsRange(s).highest}},
            {"digitalInputs", inputsRead_ ? nlohmann::json(s.digitalInputs) : nlohmann::json()},
            {"checksumAgreed", checksumAgreed_},
            {"lastCalibration", lastCalibration_},
            {"systemCalibrationDue", s.sysCalPending != 0},
            {"scan", scanJson()},
            {"scanConfiguration", scanConfigurationJson()},
            {"noise",
             {{"spreadVolts",
               haveSpread ? nlohmann::json(s.maxVolts - s.minVolts) : nlohmann::json()},
              {"countSd", s.countSd},
              {"resolutionBits", s.wordBits - s.noiseBits}}},
        };
        status_.publish(state.dump(), signedOn_);
    }

    nlohmann::json scanJson() const {
        if (!scan_) return {{"running", false}, {"last", lastScan_}};
        return {{"running", true},
                {"stopping", state_.scanRunning == 0},
                {"wanted", scan_->wanted},
                {"read", scan_->read},
                {"elapsedSeconds", state_.elapsedSeconds},
                {"intervalSeconds", state_.scanInterval},
                {"last", lastScan_}};
    }

    // The stored configuration, as the page's scan form starts from.
    nlohmann::json scanConfigurationJson() const {
        nlohmann::json channels = nlohmann::json::array();
        for (const std::int16_t code : state_.channelCodes) {
            const int from = code / 16;
            const int to = code % 16;
            channels.push_back(from > to ? nlohmann::json() : nlohmann::json::array({from, to}));
        }
        static constexpr const char* TYPES[] = {"single", "normal", "self-calibration"};
        return {{"type", TYPES[std::clamp<int>(state_.scanType, 0, 2)]},
                {"channels", channels},
                {"single", {state_.singleChannelCode / 16, state_.singleChannelCode % 16}},
                {"intervalSeconds", state_.scanInterval}};
    }

    struct ScanRun {
        int wanted = 1;
        std::int32_t read = 0;
        bool stopAsked = false;
        bool framingFailed = false;
        std::chrono::system_clock::time_point start;
        std::string outcome;
    };

    Session& session_;
    SessionState& state_;
    ReadingRing& readings_;
    StatusBoard& status_;
    RequestQueue& requests_;
    ScanRecords& scanRecords_;
    ScpiServer* scpi_ = nullptr;
    std::optional<ScanRun> scan_;
    nlohmann::json lastScan_;
    SessionState configured_;
    bool signedOn_ = false;
    std::string connection_{CONNECTION_SIGNING_ON};
    std::string message_;
    bool inConversion_ = false;
    double conversionSeconds_ = 0.0;
    double lastPublish_ = 0.0;
    bool inputsRead_ = false;
    bool checksumAgreed_ = false;
    std::string lastCalibration_;
};

// The subcommands' events (a long sign-on told on stderr), and a
// conversion that takes long cancelled for a request that waits.
class ServeEvents final : public ModuleEvents {
  public:
    ServeEvents(const ServeLoop& loop, ModuleEvents& told) : loop_(loop), told_(told) {}
    void wakeAttempt(Session& session, int attempt) override {
        told_.wakeAttempt(session, attempt);
    }
    void moduleAnswered(Session& session) override { told_.moduleAnswered(session); }
    bool cancelRequested(Session&) override { return loop_.requestShouldCancel(); }

  private:
    const ServeLoop& loop_;
    ModuleEvents& told_;
};

}  // namespace

int runServeCommand(SubcommandRun& run) {
    const ServeOptions options = parseServeOptions(run.arguments);
    EventLoop* events = run.clock.eventLoop();
    if (events == nullptr) {
        run.err << "kvtool36 serve: needs the program's own event loop\n";
        return SUBCOMMAND_FAILED;
    }
    // Everything that can be refused is, before the port is bound.
    run.loadSettings();
    DashboardServerOptions server;
    server.host = options.host;
    server.port = options.port;
    if (!options.tokenFile.empty()) {
        std::string why;
        server.token = readTokenFile(options.tokenFile, why);
        if (server.token.empty()) {
            run.err << "kvtool36 serve: can't take the token from " << options.tokenFile << ": "
                    << why << "\n";
            return SUBCOMMAND_USAGE;
        }
    } else if (!isLoopbackHost(options.host)) {
        server.token = generateWebToken();
    }

    ReadingRing readings(RING_READINGS);
    StatusBoard status;
    RequestQueue requests;
    ScanRecords scanRecords;
    ServeLoop loop(run, readings, status, requests, scanRecords);
    // The web side's requests wake the loop; it takes them between readings.
    struct Watch {
        EventLoop& loop;
        EventLoop::WatchId id;
        Watch(EventLoop& loop, EventLoop::WatchId id) : loop(loop), id(id) {}
        Watch(const Watch&) = delete;
        ~Watch() { loop.unwatch(id); }
    } const watch{*events, events->watch(requests.wakeDescriptor(),
                                         [&requests](short) { requests.clearWake(); })};
    ServeEvents moduleEvents(loop, eventsOf(run.session));
    run.session.events = &moduleEvents;

    // SCPI clients' messages wake the loop as the page's requests do.
    ServeInstrument instrument(loop);
    std::optional<ScpiServer> scpi;
    std::optional<Watch> scpiWatch;
    if (options.scpi) {
        ScpiServerOptions scpiOptions = *options.scpi;
        std::ostream& err = run.err;
        scpiOptions.report = [&err](const std::string& text) {
            err << "kvtool36 serve: " << text << std::endl;
        };
        scpi.emplace(scpiOptions, instrument);
        try {
            scpi->listen();
        } catch (const std::runtime_error& error) {
            run.err << "kvtool36 serve: " << error.what() << "\n";
            return SUBCOMMAND_FAILED;
        }
        ScpiServer& server = *scpi;
        scpiWatch.emplace(*events, events->watch(scpi->wakeDescriptor(),
                                                 [&server](short) { server.clearWake(); }));
        loop.serveScpi(*scpi);
    }

    DashboardServer web(server, readings, status, requests, &scanRecords);
    if (options.page) {
        try {
            web.start();
        } catch (const std::runtime_error& error) {
            run.err << "kvtool36 serve: " << error.what() << "\n";
            return SUBCOMMAND_FAILED;
        }
        // The only place the token is shown: the address to open, once.
        run.out << "kvtool36 serve: open " << web.address();
        if (!server.token.empty() && options.tokenFile.empty())
            run.out << "?token=" << server.token;
        run.out << std::endl;
    }
    if (scpi) {
        scpi->serve();
        run.out << "kvtool36 serve: SCPI on " << scpi->address() << std::endl;
    }
    // Whatever ends the loop, nothing on the web side waits for it any more.
    struct Closing {
        RequestQueue& requests;
        DashboardServer& web;
        std::optional<ScpiServer>& scpi;
        ~Closing() {
            requests.close();
            web.stop();
            if (scpi) scpi->stop();
        }
    } const closing{requests, web, scpi};
    try {
        loop.run();
    } catch (const EndProgram& end) {
        // Ctrl-C or a termination request: 128 + the signal.
        return end.exitStatus;
    }
    return SUBCOMMAND_DONE;
}

}  // namespace kvtool
