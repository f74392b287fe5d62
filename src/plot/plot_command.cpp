#include "plot/plot_command.h"

#include <cstring>
#include <exception>
#include <filesystem>

#include "files/atomic_replace.h"
#include "plot/log_lines.h"
#include "plot/log_reader.h"
#include "plot/plot_axis.h"
#include "plot/plot_series.h"
#include "plot/svg_plot.h"

namespace kvtool {

namespace {

constexpr std::size_t SKIPPED_ROWS_SHOWN = 10;

struct PlotOptions {
    std::string logPath;
    std::string outputPath;
    bool help = false;
};

// Empty when the arguments were understood; otherwise why not.
std::string parsePlotArguments(const std::vector<std::string>& arguments, PlotOptions& options) {
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        if (argument == "--output") {
            if (index + 1 == arguments.size() || arguments[index + 1].rfind("--", 0) == 0) {
                return "--output needs a file path";
            }
            options.outputPath = arguments[++index];
        } else if (argument.rfind("--output=", 0) == 0) {
            options.outputPath = argument.substr(9);
        } else if (argument == "--help" || argument == "-h") {
            options.help = true;
        } else if (argument.size() > 1 && argument[0] == '-') {
            return "unknown option '" + argument + "'";
        } else if (options.logPath.empty()) {
            options.logPath = argument;
        } else {
            return "one log at a time: '" + options.logPath + "' and '" + argument + "'";
        }
    }
    if (options.help) return {};
    if (options.logPath.empty()) return "which log? give the log file to plot";
    if (options.outputPath.empty())
        return "--output FILE.svg is missing: where should the plot go?";
    return {};
}

bool isSameFile(const std::string& a, const std::string& b) {
    std::error_code error;
    return std::filesystem::equivalent(a, b, error) && !error;
}

void reportSkippedRows(const std::string& logPath, const LogReader& reader, std::ostream& err) {
    for (const SkippedLogRow& skipped : reader.firstSkipped()) {
        err << "kvtool36: " << logPath << " line " << skipped.line
            << ": skipped: " << skipped.reason << "\n";
    }
    const auto shown = static_cast<std::int64_t>(reader.firstSkipped().size());
    if (reader.skippedCount() > shown) {
        err << "kvtool36: " << logPath << ": " << reader.skippedCount() - shown
            << " more rows skipped\n";
    }
}

int plot(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    PlotOptions options;
    if (const std::string why = parsePlotArguments(arguments, options); !why.empty()) {
        err << "kvtool36 plot: " << why << "\n" << plotUsageText();
        return PLOT_REFUSED;
    }
    if (options.help) {
        out << plotUsageText();
        return PLOT_DONE;
    }
    const std::string& logPath = options.logPath;
    if (isSameFile(logPath, options.outputPath)) {
        err << "kvtool36: the output " << options.outputPath
            << " is the log itself; the plot would replace it\n";
        return PLOT_REFUSED;
    }

    const auto cannotRead = [&](const std::string& why) {
        err << "kvtool36: can't read the log " << logPath << ": " << why << "\n";
        return PLOT_REFUSED;
    };
    LogFile file;
    if (!file.open(logPath)) return cannotRead(file.error());

    // The first pass: what the axes need, and the rows that cannot be read.
    LineReader firstLines = file.lines();
    LogReader firstPass(firstLines, SKIPPED_ROWS_SHOWN);
    const bool isLog = firstPass.readHeader();
    if (!file.error().empty()) return cannotRead(file.error());
    if (!isLog) {
        err << "kvtool36: " << logPath << " line " << firstPass.errorLine() << ": "
            << firstPass.error() << "\n";
        return PLOT_REFUSED;
    }
    PlotExtent extent;
    std::int64_t rowsRead = 0;
    for (LoggedRow row; firstPass.next(row); ++rowsRead) extent.add(row);
    if (!file.error().empty()) return cannotRead(file.error());
    reportSkippedRows(logPath, firstPass, err);
    if (extent.pointCount() == 0) {
        const bool noneRead = rowsRead == 0 && firstPass.skippedCount() > 0;
        err << "kvtool36: " << logPath
            << ": no readings to plot: " << (noneRead ? "no row could be read" : "no row has volts")
            << "\n";
        return PLOT_REFUSED;
    }

    // The second pass places the same rows on the axes.
    const std::int64_t readings = extent.pointCount();
    PlotBuilder builder(std::move(extent), logPath);
    if (!file.rewind()) return cannotRead(file.error());
    LineReader secondLines = file.lines();
    LogReader secondPass(secondLines, 0);
    if (secondPass.readHeader()) {
        for (LoggedRow row; secondPass.next(row);) builder.add(row);
    }
    if (!file.error().empty()) return cannotRead(file.error());
    if (builder.pointCount() != readings) {
        return cannotRead("it changed while it was read; plot it again");
    }
    const PlotData data = builder.finish();

    if (int error = 0; !replaceFileAtomically(options.outputPath, renderPlotSvg(data), &error)) {
        err << "kvtool36: can't write the plot " << options.outputPath << ": "
            << std::strerror(error) << "\n";
        return PLOT_WRITE_FAILED;
    }
    out << "kvtool36: wrote " << options.outputPath << ": " << data.series.size() << " line"
        << (data.series.size() == 1 ? "" : "s") << ", " << data.pointCount << " reading"
        << (data.pointCount == 1 ? "" : "s") << " over " << spanText(data.spanSeconds) << "\n";
    return PLOT_DONE;
}

}  // namespace

int runPlotCommand(const std::vector<std::string>& arguments, std::ostream& out,
                   std::ostream& err) {
    // Runs before the program's own error handling: a log too large for
    // the memory must still end with a message.
    try {
        return plot(arguments, out, err);
    } catch (const std::exception& error) {
        err << "kvtool36 plot: " << error.what() << "\n";
    }
    return PLOT_WRITE_FAILED;
}

std::string plotUsageText() {
    return "Usage: kvtool36 plot LOG.csv --output FILE.svg\n"
           "\n"
           "  Draws volts against time from a data log, one line per channel and\n"
           "  source, as an SVG file that any browser opens.\n";
}

}  // namespace kvtool
