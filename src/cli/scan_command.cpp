// kvtool36 scan: one scan run with the stored scan configuration, changed by
// the options, through the protocol layer's scan engine: the module is
// loaded and started, stopped once enough scans are in (or on a signal, when
// the scans already taken are still read out), and every scan it sent is
// written as rows, each with the time its scan began.
#include <chrono>
#include <cmath>
#include <csignal>
#include <ostream>

#include "cli/row_output.h"
#include "cli/subcommand_run.h"
#include "console/console.h"
#include "core/control_flow.h"
#include "datalog/data_log.h"
#include "link/transport.h"
#include "loop/event_loop.h"
#include "module/module.h"
#include "module/scan_codes.h"
#include "module/scan_engine.h"
#include "module/scan_interval_limits.h"
#include "module/scan_run.h"

namespace kvtool {

namespace {

constexpr int SCAN_CHANNELS = 6;
constexpr int HIGHEST_CODE = 15;
constexpr int HIGHEST_SINGLE_CHANNEL = 5;
// How long a rest holds off arriving bytes: the count of scans is looked at
// when a scan can have arrived, not byte by byte.
constexpr double BYTE_HOLD_OFF_SECONDS = 0.015;

struct ChannelOption {
    int channel = 0;
    std::optional<std::pair<int, int>> codes;  // none: the channel is skipped
};

struct ScanOptions {
    int scans = 1;
    RowFormat format = RowFormat::Csv;
    std::optional<int> type;
    std::vector<ChannelOption> channels;
    std::optional<std::pair<int, int>> single;  // input channel, control code
    std::optional<double> interval;
};

// "A:B" split at the colon; a UsageError naming `what` without one.
std::pair<std::string, std::string> splitAt(const std::string& text, char separator,
                                            const std::string& what) {
    const auto at = text.find(separator);
    if (at == std::string::npos) {
        throw UsageError{what + " must be of the form " + (separator == ':' ? "K:" : "FROM-TO") +
                         "..., not '" + text + "'"};
    }
    return {text.substr(0, at), text.substr(at + 1)};
}

ChannelOption channelOption(const std::string& text) {
    const auto [channel, codes] = splitAt(text, ':', "--channel");
    ChannelOption option;
    option.channel = integerArgument(channel, 0, SCAN_CHANNELS - 1, "--channel's scan channel");
    if (codes == "off") return option;
    const auto [from, to] = splitAt(codes, '-', "--channel's codes");
    const int first = integerArgument(from, 0, HIGHEST_CODE, "--channel's first code");
    const int last = integerArgument(to, 0, HIGHEST_CODE, "--channel's last code");
    if (last < first) {
        throw UsageError{"--channel's codes run from the first to the last, not '" + codes +
                         "' (K:off skips a channel)"};
    }
    option.codes = std::pair{first, last};
    return option;
}

int scanTypeOption(const std::string& text) {
    if (text == "single") return 0;
    if (text == "normal") return 1;
    if (text == "self-calibration") return 2;
    throw UsageError{"--type is single, normal or self-calibration, not '" + text + "'"};
}

ScanOptions parseScanOptions(const std::vector<std::string>& arguments) {
    ScanOptions options;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        if (const auto scans = optionValue(arguments, index, "--scans")) {
            options.scans = integerArgument(*scans, 1, 32767, "--scans");
        } else if (const auto type = optionValue(arguments, index, "--type")) {
            options.type = scanTypeOption(*type);
        } else if (const auto channel = optionValue(arguments, index, "--channel")) {
            options.channels.push_back(channelOption(*channel));
        } else if (const auto single = optionValue(arguments, index, "--single")) {
            const auto [channel, code] = splitAt(*single, ':', "--single");
            options.single =
                std::pair{integerArgument(channel, 0, HIGHEST_SINGLE_CHANNEL, "--single's channel"),
                          integerArgument(code, 0, HIGHEST_CODE, "--single's control code")};
        } else if (const auto interval = optionValue(arguments, index, "--interval")) {
            options.interval = numberArgument(*interval, "--interval");
        } else if (!takeFormatOption(arguments, index, options.format)) {
            throw UsageError{"unknown argument '" + arguments[index] + "'"};
        }
    }
    return options;
}

constexpr int SINGLE_CHANNEL_TYPE = 0;
constexpr int SELF_CALIBRATION_TYPE = 2;
constexpr const char* SCAN_TYPE_NAMES[] = {"single", "normal", "self-calibration"};

// The options over the stored configuration, as the scanning screen sets
// the same fields. An option the scan type in force would not use, and a
// stored pair of scan type and gain the screens would not run, are refused
// with the option that puts it right.
void applyScanOptions(const ScanOptions& options, SessionState& state) {
    if (options.type) {
        if (*options.type == SELF_CALIBRATION_TYPE && state.gain != 1) {
            throw SettingRefused{{"a self-calibration scan needs gain 1; the gain in force is " +
                                  std::to_string(state.gain)}};
        }
        state.scanType = static_cast<std::int16_t>(*options.type);
    } else if (state.scanType == SELF_CALIBRATION_TYPE && state.gain != 1) {
        throw SettingRefused{
            {"the stored scan type self-calibration needs gain 1; the gain "
             "stored is " +
             std::to_string(state.gain) +
             ": give --type single or --type normal (or kvtool36 config set "
             "gain 1)"}};
    }
    const std::string typeInForce =
        state.scanType >= 0 && state.scanType < 3 ? SCAN_TYPE_NAMES[state.scanType] : "unknown";
    if (!options.channels.empty() && state.scanType == SINGLE_CHANNEL_TYPE) {
        throw SettingRefused{
            {"--channel sets the scan channels of a normal or self-calibration "
             "scan, and the scan type in force is single: give --type normal "
             "(or --single CHANNEL:CODE for a single-channel scan)"}};
    }
    if (options.single && state.scanType != SINGLE_CHANNEL_TYPE) {
        throw SettingRefused{
            {"--single sets the channel of a single-channel scan, and the scan "
             "type in force is " +
             typeInForce + ": give --type single (or --channel K:FROM-TO for this scan)"}};
    }
    // The channels of the command line replace the stored ones: those it
    // does not name are skipped.
    if (!options.channels.empty()) {
        state.channelCodes.fill(joinScanCode(SKIPPED_START, SKIPPED_END));
    }
    for (const ChannelOption& channel : options.channels) {
        state.channelCodes[static_cast<std::size_t>(channel.channel)] =
            channel.codes ? joinScanCode(channel.codes->first, channel.codes->second)
                          : joinScanCode(SKIPPED_START, SKIPPED_END);
    }
    if (options.single) {
        state.singleChannelCode = joinScanCode(options.single->first, options.single->second);
    }
    deriveChannelPoints(state);
}

// The interval within the limits of this scan, as the interval check of the
// scan start finds it, with the averaging lowered where no interval can be.
void settleInterval(const ScanOptions& options, SessionState& state, std::ostream& err) {
    ScanIntervalLimits limits = scanIntervalLimits(state);
    while (limits.minInterval > limits.maxInterval && state.averagingExponent > 0) {
        state.averagingExponent = static_cast<std::int16_t>(state.averagingExponent - 1);
        state.averagingFactor = std::ldexp(1.0f, state.averagingExponent);
        limits = scanIntervalLimits(state);
        err << "kvtool36 scan: averaging lowered to " << scriptNumber(state.averagingFactor)
            << " so that a scan fits an interval\n";
    }
    const double interval = options.interval.value_or(state.scanInterval);
    if (storeScanInterval(state, interval, limits)) return;
    const std::string range = scanIntervalRangeText(limits);
    if (options.interval) {
        throw SettingRefused{
            {"--interval must be " + range + ", not " + scriptNumber(interval, 9)}};
    }
    throw SettingRefused{{"the stored scan interval of " + intervalText(interval) +
                          " seconds is out of limits: it must be " + range +
                          "; give --interval SECONDS"}};
}

// While a scan runs, Ctrl-C and a termination request stop it as Esc does on
// the screen: the event loop tells them, and the scans already taken are
// read out before the run ends with the signal's status.
class StopSignals {
  public:
    explicit StopSignals(EventLoop* loop) : loop_(loop) {
        if (loop_ == nullptr) return;
        for (const int signalNumber : SIGNALS) {
            loop_->onSignal(signalNumber, [this, signalNumber] {
                if (seen_ == 0) seen_ = signalNumber;
            });
        }
    }
    ~StopSignals() {
        if (loop_ == nullptr) return;
        for (const int signalNumber : SIGNALS) loop_->endProgramOn(signalNumber);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The status of the signal that came, or 0.
    int exitStatus() const { return seen_ == 0 ? 0 : 128 + seen_; }

  private:
    static constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
    EventLoop* loop_;
    int seen_ = 0;
};

}  // namespace

int runScanCommand(SubcommandRun& run) {
    const ScanOptions options = parseScanOptions(run.arguments);
    LineSession& session = run.session;
    SessionState& state = session.state;
    run.loadSettings();
    applyScanOptions(options, state);
    if (state.pointsPerScan == 0) {
        throw SettingRefused{
            {"the scan configuration has no data points; give --channel "
             "K:FROM-TO or set the scan channels on the scanning screen"}};
    }
    settleInterval(options, state, run.err);
    ScanRunPlan plan;
    plan.scan = static_cast<const ScanSettings&>(state);
    plan.scans = options.scans;
    const ScanCheck check = checkScanPlan(state, plan);
    if (check.refusal == ScanRefusal::InputBufferTooSmall) {
        throw SettingRefused{
            {"Input buffer too small: a scan of these settings needs a receive "
             "buffer of " +
             std::to_string(check.bufferNeeded) + " bytes, the one set is " +
             std::to_string(check.bufferInForce) +
             " (kvtool36 config set input_buffer N, or the serial menu)"}};
    }
    RowOutput rows(run, options.format);

    // As an operator starts a scan: live work first (the sign-on and the DAC
    // outputs), then the scan start's master reset and its own sign-on.
    Module module = run.module();
    module.useSettings(settingsOf(state));
    module.signOn();
    ScanRun scan = module.startScan(plan);

    StopSignals signals(run.clock.eventLoop());
    int signalStatus = 0;
    try {
        // Until the wanted scans are in and the module has sent its last
        // byte, or the buffer is about to overflow, or a signal came.
        while (!scan.ended() && signals.exitStatus() == 0) {
            if (scan.step())
                run.clock.idleHoldingOffBytes(scan.restSeconds(), BYTE_HOLD_OFF_SECONDS);
        }
        signalStatus = signals.exitStatus();
    } catch (const EndProgram& signal) {
        // A world that ends the wait itself on a signal.
        signalStatus = signal.exitStatus;
    }
    // As Esc on the screen: the module stops, and the scans it has taken are
    // read out before the run ends.
    if (signalStatus != 0) scan.cancel();
    const ScanRunResult result = scan.finish();
    if (signalStatus != 0) return signalStatus;

    int status = SUBCOMMAND_DONE;
    if (result.bufferFull) {
        run.err << "kvtool36 scan: Buffer full\n";
        status = SUBCOMMAND_FAILED;
    }
    if (result.end == ScanEnd::Incomplete) {
        run.err << "kvtool36 scan: Last scan was incomplete\n";
        status = SUBCOMMAND_FAILED;
    } else if (result.end == ScanEnd::NoEndToken) {
        run.err << "kvtool36 scan: "
                << (result.framingFailed ? "Scan framing failure" : "No end scan token") << "\n";
        status = SUBCOMMAND_FAILED;
    }
    return status;
}

}  // namespace kvtool
