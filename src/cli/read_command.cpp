// kvtool36 read: live readings as they come, one row each, until the count or
// the duration is reached or a signal ends it; with --reconnect a failure is
// a row of its own, and the module is waited for and signed on again.
#include <algorithm>
#include <ostream>

#include "cli/row_output.h"
#include "cli/subcommand_run.h"
#include "console/console.h"
#include "core/control_flow.h"
#include "core/exchange_failure.h"
#include "datalog/data_log.h"
#include "link/serial_port.h"
#include "module/live_reading_row.h"
#include "module/module.h"

namespace kvtool {

namespace {

// How long a reconnect waits between two attempts.
constexpr double RECONNECT_RETRY_SECONDS = 1.0;

struct ReadOptions {
    std::optional<long> count;
    std::optional<double> duration;
    RowFormat format = RowFormat::Csv;
    bool reconnect = false;
    // The sign-on's calibration rows on standard output too (the log always
    // has them).
    bool calibrationRows = false;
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
        } else if (arguments[index] == "--calibration-rows") {
            options.calibrationRows = true;
        } else {
            throw UsageError{"unknown argument '" + arguments[index] + "'"};
        }
    }
    if (options.count && options.duration) {
        throw UsageError{"--count and --duration exclude each other"};
    }
    return options;
}

}  // namespace

int runReadCommand(SubcommandRun& run) {
    const ReadOptions options = parseReadOptions(run.arguments);
    LineSession& session = run.session;
    SessionState& state = session.state;
    // Rows to a file or pipe go in batches, written at the latest when the
    // oldest is ROW_HOLD_SECONDS old (in the waits too) and on every way out:
    // at the end below, or when `rows` goes with a failure.
    RowOutput rows(run, options.format,
                   options.calibrationRows ? RowOutput::Shown::Everything
                                           : RowOutput::Shown::AllButCalibrations,
                   RowOutput::Writes::BatchesWhereTaken);
    run.loadSettings();
    Module module = run.module();
    // What every sign-on after a failure starts from: a failure in the middle
    // of a system calibration leaves its channel and gain 1 in the module.
    const Settings configured = settingsOf(state);
    module.useSettings(configured);

    // The duration holds from the start: the sign-on and the waits for a
    // lost module count too.
    if (options.duration) run.clock.setDeadline(*options.duration);
    long readings = 0;
    int signalStatus = 0;
    bool signedOn = false;
    bool inGap = false;
    try {
        while (!options.count || readings < *options.count) {
            try {
                if (!signedOn) {
                    module.signOn();
                    signedOn = true;
                    if (inGap) run.err << "kvtool36: the module answers again; reading on\n";
                    inGap = false;
                }
                // A reading under way is finished and written; the deadline
                // holds in the sign-on and between readings.
                run.clock.holdDeadline(true);
                if (module.calibrationDue()) module.calibrate(CalibrationKind::System);
                const Reading reading = module.read();
                if (session.dataLog != nullptr) session.dataLog->record(liveReadingRow(reading));
                ++readings;
                run.clock.holdDeadline(false);
                // A reading that ends after the deadline is the last.
                if (options.duration && run.clock.elapsed() >= *options.duration) break;
            } catch (const ExchangeFailure& failure) {
                run.clock.holdDeadline(false);
                if (!options.reconnect) throw;
                module.close();
                signedOn = false;
                if (!inGap) {
                    // The row names the settings in force when the module was lost.
                    putSettings(state, module.settings());
                    // The gap is a row of its own, so that nothing is silently missing.
                    inGap = true;
                    LogRow row = logRowInForce(session, LOG_SOURCE_RECONNECT);
                    row.message = trimmedText(failure.message);
                    recordLogRow(session, row);
                    run.err << "kvtool36: " << row.message << "; waiting for the module\n";
                }
                module.useSettings(configured);
                session.clock.idle(RECONNECT_RETRY_SECONDS);
            }
        }
    } catch (const DurationReached&) {
        // The duration has passed, in a reading, a sign-on or a reconnect wait.
    } catch (const EndProgram& end) {
        // Ctrl-C or a termination request.
        signalStatus = end.exitStatus;
    }
    // The rows held back, whichever way the readings ended; a failure of
    // standard output ends the run as it does when a row is written at once.
    rows.flush();
    if (readings == 0) {
        if (signalStatus != 0) return signalStatus;
        run.err << "kvtool36 read: no reading was taken\n";
        return SUBCOMMAND_FAILED;
    }
    return SUBCOMMAND_DONE;
}

}  // namespace kvtool
