// kvtool36 read: live readings as they come, one row each, until the count or
// the duration is reached or a signal ends it; with --reconnect a failure is
// a row of its own, and the module is waited for and signed on again.
#include <algorithm>
#include <chrono>
#include <functional>
#include <ostream>

#include "cli/row_output.h"
#include "cli/subcommand_run.h"
#include "console/console.h"
#include "core/control_flow.h"
#include "core/exchange_failure.h"
#include "datalog/data_log.h"
#include "link/serial_port.h"
#include "module/calibration.h"
#include "module/conversion.h"
#include "module/counts_to_volts.h"
#include "module/live_reading_row.h"

namespace kvtool {

namespace {

// How long a reconnect waits between two attempts.
constexpr double RECONNECT_RETRY_SECONDS = 1.0;

struct ReadOptions {
    std::optional<long> count;
    std::optional<double> duration;
    RowFormat format = RowFormat::Csv;
    bool reconnect = false;
};

ReadOptions parseReadOptions(const std::vector<std::string>& arguments) {
    ReadOptions options;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        if (const auto count = optionValue(arguments, index, "--count")) {
            options.count = integerArgument(*count, 1, 2147483647, "--count");
        } else if (const auto duration = optionValue(arguments, index, "--duration")) {
            options.duration = numberArgument(*duration, "--duration");
            if (*options.duration <= 0.0) throw UsageError{"--duration must be above 0 seconds"};
        } else if (takeFormatOption(arguments, index, options.format)) {
        } else if (arguments[index] == "--reconnect") {
            options.reconnect = true;
        } else {
            throw UsageError{"unknown argument '" + arguments[index] + "'"};
        }
    }
    if (options.count && options.duration) {
        throw UsageError{"--count and --duration exclude each other"};
    }
    return options;
}

// Seconds since it was started, on the session's wall clock (UTC, so a
// change to or from summer time does not end a duration early).
class Stopwatch {
  public:
    explicit Stopwatch(const Session& session)
        : clock_(session.wallClock), start_(session.wallClock()) {}

    double elapsed() const { return std::chrono::duration<double>(clock_() - start_).count(); }

  private:
    std::function<std::chrono::system_clock::time_point()> clock_;
    std::chrono::system_clock::time_point start_;
};

}  // namespace

int runReadCommand(SubcommandRun& run) {
    const ReadOptions options = parseReadOptions(run.arguments);
    Session& session = run.session;
    SessionState& state = session.state;
    RowOutput rows(run, options.format);
    run.loadSettings();
    // What every sign-on after a failure starts from: a failure in the middle
    // of a system calibration leaves its channel and gain 1 in the session.
    const SessionState configured = state;

    // The duration counts from the first sign-on (or the first failure).
    std::optional<Stopwatch> stopwatch;
    long readings = 0;
    const auto done = [&] {
        if (options.count) return readings >= *options.count;
        return options.duration && stopwatch && stopwatch->elapsed() >= *options.duration;
    };
    bool signedOn = false;
    bool inGap = false;
    try {
        while (!done()) {
            try {
                if (!signedOn) {
                    startLiveWork(session);
                    signedOn = true;
                    inGap = false;
                    if (!stopwatch) stopwatch.emplace(session);
                    if (done()) break;
                }
                if (state.sysCalPending != 0) systemCalibration(session);
                requestConversion(session);
                state.volts = countsToVolts(state, state.rawCount);
                recordLogRow(session, [&] { return liveReadingRow(session); });
                ++readings;
            } catch (const ExchangeFailure& failure) {
                if (!options.reconnect) throw;
                if (session.port.isOpen()) session.port.close();
                signedOn = false;
                if (!inGap) {
                    // The gap is a row of its own, so that nothing is silently missing.
                    inGap = true;
                    LogRow row = logRowInForce(session, LOG_SOURCE_RECONNECT);
                    row.message = trimmedText(failure.message);
                    recordLogRow(session, row);
                    run.err << "kvtool36: " << row.message << "; waiting for the module\n";
                }
                state = configured;
                if (!stopwatch) stopwatch.emplace(session);
                if (done()) break;
                double rest = RECONNECT_RETRY_SECONDS;
                if (options.duration)
                    rest = std::min(rest, *options.duration - stopwatch->elapsed());
                session.console.idle(rest);
            }
        }
    } catch (const EndProgram&) {
        // Ctrl-C or a termination request: every row written has been flushed.
    }
    return SUBCOMMAND_DONE;
}

}  // namespace kvtool
