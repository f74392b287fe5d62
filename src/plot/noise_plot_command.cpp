#include "plot/noise_plot_command.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>

#include "analysis/noise_analysis.h"
#include "analysis/noise_table.h"
#include "files/atomic_replace.h"
#include "plot/csv_records.h"
#include "plot/log_lines.h"
#include "plot/log_time.h"
#include "plot/noise_views.h"

namespace kvtool {

namespace {

// As the plot's own: 0 done, 1 the output could not be written, 2 usage or
// a log that cannot be read.
constexpr int NOISE_PLOT_DONE = 0;
constexpr int NOISE_PLOT_WRITE_FAILED = 1;
constexpr int NOISE_PLOT_REFUSED = 2;

struct NoisePlotOptions {
    std::string logPath;
    std::string outputPath;
    NoiseTableFormat format = NoiseTableFormat::Text;
    NoiseOptions analysis;
    bool help = false;
};

std::string noisePlotUsage() {
    return "Usage: kvtool36 plot --noise LOG.csv [--output FILE.svg|FILE.html] [--band LO:HI]\n"
           "                     [--format text|markdown|csv]\n"
           "\n"
           "  The noise of a data log's readings, one row per source, channel and setting:\n"
           "  offset, RMS and peak-to-peak noise, effective and noise-free resolution, density\n"
           "  floor; with --output the histogram, spectral density and Allan deviation.\n";
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::optional<double> numberOf(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() ||
        !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::string parseArguments(const std::vector<std::string>& arguments, NoisePlotOptions& options) {
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        const auto value = [&](const std::string& name) -> std::optional<std::string> {
            if (argument.rfind(name + "=", 0) == 0) return argument.substr(name.size() + 1);
            if (argument != name) return std::nullopt;
            if (index + 1 == arguments.size()) return std::string();
            return arguments[++index];
        };
        if (argument == "--noise") continue;
        if (argument == "--help" || argument == "-h") {
            options.help = true;
        } else if (const auto output = argument == "-o" ? value("-o") : value("--output")) {
            if (!endsWith(*output, ".svg") && !endsWith(*output, ".html"))
                return "--output must name a .svg or .html file";
            options.outputPath = *output;
        } else if (const auto format = value("--format")) {
            if (*format == "text") {
                options.format = NoiseTableFormat::Text;
            } else if (*format == "markdown") {
                options.format = NoiseTableFormat::Markdown;
            } else if (*format == "csv") {
                options.format = NoiseTableFormat::Csv;
            } else {
                return "--format must be text, markdown or csv";
            }
        } else if (const auto band = value("--band")) {
            const auto colon = band->find(':');
            const auto lo =
                colon == std::string::npos ? std::nullopt : numberOf(band->substr(0, colon));
            const auto hi =
                colon == std::string::npos ? std::nullopt : numberOf(band->substr(colon + 1));
            if (!lo || !hi || !(*lo >= 0 && *lo < *hi))
                return "--band must be LO:HI in Hz, LO below HI";
            options.analysis.bandLoHz = *lo;
            options.analysis.bandHiHz = *hi;
        } else if (argument.size() > 1 && argument[0] == '-') {
            return "unknown option '" + argument + "'";
        } else if (options.logPath.empty()) {
            options.logPath = argument;
        } else {
            return "one log at a time: '" + options.logPath + "' and '" + argument + "'";
        }
    }
    if (!options.help && options.logPath.empty()) return "which log? give the log file to analyse";
    return {};
}

// The readings of one source and channel under one setting (rate, averaging,
// gain), under the word and polarity of the first of them.
struct Group {
    std::string source;
    int channel = 0;
    std::string rate;
    std::string averaging;
    std::string gain;
    NoiseSeries series;
    std::int64_t otherWord = 0;  // readings under another word or polarity, left out
};

enum Column { TIME, SOURCE, CHANNEL, COUNT, GAIN, WORD, POLARITY, RATE, AVERAGING, COLUMNS };
constexpr const char* COLUMN_NAMES[COLUMNS] = {"time",     "source",         "channel",
                                               "count",    "gain",           "word_length",
                                               "polarity", "sample_rate_hz", "averaging"};

}  // namespace

int runNoisePlotCommand(const std::vector<std::string>& arguments, std::ostream& out,
                        std::ostream& err) {
    NoisePlotOptions options;
    if (const std::string why = parseArguments(arguments, options); !why.empty()) {
        err << "kvtool36 plot --noise: " << why << "\n" << noisePlotUsage();
        return NOISE_PLOT_REFUSED;
    }
    if (options.help) {
        out << noisePlotUsage();
        return NOISE_PLOT_DONE;
    }
    const std::string& logPath = options.logPath;
    LogFile file;
    if (!file.open(logPath)) {
        err << "kvtool36: can't read the log " << logPath << ": " << file.error() << "\n";
        return NOISE_PLOT_REFUSED;
    }
    LineReader lines = file.lines();
    CsvRecordReader records(lines);
    CsvRecord record;
    if (!records.next(record)) {
        err << "kvtool36: " << logPath << " line 1: the file is empty, not a data log\n";
        return NOISE_PLOT_REFUSED;
    }
    std::optional<std::size_t> columns[COLUMNS];
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
        std::string name = record.fields[i];
        if (i == 0 && name.rfind("\xEF\xBB\xBF", 0) == 0) name.erase(0, 3);
        for (int c = 0; c < COLUMNS; ++c)
            if (name == COLUMN_NAMES[c] && !columns[c]) columns[c] = i;
    }
    for (const int needed : {TIME, COUNT}) {
        if (!columns[needed]) {
            err << "kvtool36: " << logPath << " line " << record.line
                << ": not a data log: the header has no '" << COLUMN_NAMES[needed] << "' column\n";
            return NOISE_PLOT_REFUSED;
        }
    }
    const std::size_t fieldCount = record.fields.size();
    const auto field = [&](int column) -> std::string_view {
        return columns[column] ? std::string_view(record.fields[*columns[column]])
                               : std::string_view();
    };

    // In the order they first come: a sweep's log gives the sweep's rows.
    std::vector<Group> groups;
    std::map<std::vector<std::string>, std::size_t> groupIndex;
    std::int64_t skipped = 0;
    while (records.next(record)) {
        if (!record.complete() || record.fields.size() != fieldCount) {
            ++skipped;
            continue;
        }
        const auto count = numberOf(field(COUNT));
        if (!count) continue;  // a calibration or a reconnect: no reading
        const auto micros = parseLogTime(field(TIME));
        const auto channel = columns[CHANNEL] ? numberOf(field(CHANNEL)) : 0.0;
        if (!micros || !channel) {
            ++skipped;
            continue;
        }
        const std::string source(field(SOURCE));
        const std::vector<std::string> key = {
            source, std::to_string(static_cast<int>(*channel)), std::string(field(RATE)),
            std::string(field(AVERAGING)), std::string(field(GAIN))};
        const auto [at, added] = groupIndex.try_emplace(key, groups.size());
        if (added) groups.emplace_back();
        Group& group = groups[at->second];
        const int wordBits = numberOf(field(WORD)).value_or(24) == 16 ? 16 : 24;
        const bool unipolar = field(POLARITY) == "unipolar";
        if (group.series.counts.empty()) {
            group.source = source;
            group.channel = static_cast<int>(*channel);
            group.series.wordBits = wordBits;
            group.series.unipolar = unipolar;
            group.rate = field(RATE);
            group.averaging = field(AVERAGING);
            group.gain = field(GAIN);
            const double rate = numberOf(field(RATE)).value_or(0.0);
            const double averaging = numberOf(field(AVERAGING)).value_or(1.0);
            group.series.setRateHz = averaging > 0 ? rate / averaging : 0.0;
        } else if (wordBits != group.series.wordBits || unipolar != group.series.unipolar) {
            ++group.otherWord;
            continue;
        }
        group.series.seconds.push_back(static_cast<double>(*micros) * 1e-6);
        group.series.counts.push_back(*count);
    }
    if (!file.error().empty()) {
        err << "kvtool36: can't read the log " << logPath << ": " << file.error() << "\n";
        return NOISE_PLOT_REFUSED;
    }
    if (skipped > 0) err << "kvtool36: " << logPath << ": " << skipped << " rows skipped\n";
    if (groups.empty()) {
        err << "kvtool36: " << logPath << ": no readings with a count to analyse\n";
        return NOISE_PLOT_REFUSED;
    }

    std::vector<NoiseTableRow> rows;
    std::vector<NoiseView> views;
    for (const Group& group : groups) {
        if (group.otherWord > 0) {
            err << "kvtool36: " << logPath << ": " << group.otherWord << " " << group.source
                << " readings of channel " << group.channel
                << " under another word length or polarity left out\n";
        }
        NoiseTableRow row{
            {group.source, std::to_string(group.channel), group.rate, group.averaging, group.gain},
            analyseNoise(group.series, options.analysis)};
        views.push_back({group.source + " readings, channel " + std::to_string(group.channel) +
                             ", " + group.rate + " Hz, averaging " + group.averaging + ", gain " +
                             group.gain,
                         row.analysis});
        rows.push_back(std::move(row));
    }
    static const std::vector<std::string> LABELS = {"source", "channel", "rate_hz", "averaging",
                                                    "gain"};
    out << noiseTable(LABELS, rows, options.format);
    if (!options.outputPath.empty()) {
        const std::string heading = "kvtool36 plot --noise " + logPath;
        const std::string content = endsWith(options.outputPath, ".html")
                                        ? noiseReportHtml(heading, LABELS, rows, views)
                                        : noiseReportSvg(heading, views);
        if (int error = 0; !replaceFileAtomically(options.outputPath, content, &error)) {
            err << "kvtool36: can't write " << options.outputPath << ": " << std::strerror(error)
                << "\n";
            return NOISE_PLOT_WRITE_FAILED;
        }
        err << "kvtool36: wrote " << options.outputPath << "\n";
    }
    return NOISE_PLOT_DONE;
}

}  // namespace kvtool
