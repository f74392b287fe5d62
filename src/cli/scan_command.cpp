// kvtool36 scan: one scan run with the stored scan configuration, the scanning
// screens' own start, monitor and retrieval, answered without a screen: the
// run is stopped once enough scans are in, and every scan the module sent is
// written as rows.
#include <ostream>

#include "cli/row_output.h"
#include "cli/subcommand_run.h"
#include "console/console.h"
#include "module/conversion.h"
#include "scan/scan_configuration.h"
#include "scan/scan_run.h"

namespace kvtool {

namespace {

// The data table's prompt on row 25 starts so.
constexpr std::string_view TABLE_PROMPT = "SCAN ";

struct ScanOptions {
    int scans = 1;
    RowFormat format = RowFormat::Csv;
};

ScanOptions parseScanOptions(const std::vector<std::string>& arguments) {
    ScanOptions options;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        if (const auto scans = optionValue(arguments, index, "--scans")) {
            options.scans = integerArgument(*scans, 1, 32767, "--scans");
        } else if (!takeFormatOption(arguments, index, options.format)) {
            throw UsageError{"unknown argument '" + arguments[index] + "'"};
        }
    }
    return options;
}

// A message that waits for any key, without its "press any key" part.
std::optional<std::string> anyKeyMessage(const std::string& screenText) {
    for (std::string_view tail : {", press any key to continue", ". Press space to continue"}) {
        const auto at = screenText.find(tail);
        if (at == std::string::npos) continue;
        // Its own row of the summary.
        const auto rowStart = screenText.rfind("; ", at);
        const auto from = rowStart == std::string::npos ? 0 : rowStart + 2;
        return screenText.substr(from, at - from);
    }
    return std::nullopt;
}

}  // namespace

int runScanCommand(SubcommandRun& run) {
    const ScanOptions options = parseScanOptions(run.arguments);
    Session& session = run.session;
    SessionState& state = session.state;
    run.loadSettings();
    deriveChannelPoints(state);
    if (state.pointsPerScan == 0) {
        run.err << "kvtool36 scan: the stored scan configuration has no data points; set the "
                   "scan channels on the scanning screen\n";
        return SUBCOMMAND_FAILED;
    }
    RowOutput rows(run, options.format);

    // The keys an operator would press: any key once enough scans are in, a
    // key for every scan the table shows, and one for each message that only
    // waits for a key (they are told on stderr afterwards).
    std::vector<std::string> messages;
    bool stopGiven = false;
    run.keys.setKeySource([&]() -> std::string {
        if (!stopGiven && state.scanRunning != 0 &&
            state.scansCompleted >= static_cast<float>(options.scans)) {
            stopGiven = true;
            return " ";
        }
        // Everything else answers a screen that waits for a key, not the
        // keyboard polls of the monitor and the table's start.
        if (!run.keys.keyAwaited()) return "";
        const Screen& screen = session.console.screen();
        if (screen.rowText(SCREEN_ROWS).rfind(TABLE_PROMPT, 0) == 0) return " ";
        if (const auto message = anyKeyMessage(screenSummary(screen))) {
            messages.push_back(*message);
            return " ";
        }
        return "";
    });
    // Signed on with the settings already loaded for the check above.
    startLiveWork(session);
    runScan(session);
    for (const std::string& message : messages) run.err << "kvtool36 scan: " << message << "\n";
    return messages.empty() ? SUBCOMMAND_DONE : SUBCOMMAND_FAILED;
}

}  // namespace kvtool
