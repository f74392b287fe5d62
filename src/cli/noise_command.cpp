// kvtool36 noise: the noise table of the module and its wiring. For each
// combination of the sample rates, averaging factors and gains asked for it
// applies the setting as the command menu does, waits out the filter's
// settling, takes the readings and analyses them; then it puts back the
// settings it found, also when a signal ends the sweep.
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <iostream>
#include <ostream>

#include "analysis/noise_analysis.h"
#include "analysis/noise_table.h"
#include "cli/subcommand_run.h"
#include "core/control_flow.h"
#include "core/exchange_failure.h"
#include "datalog/data_log.h"
#include "files/atomic_replace.h"
#include "loop/event_loop.h"
#include "module/live_reading_row.h"
#include "module/module.h"
#include "module/module_settings.h"
#include "plot/log_time.h"
#include "plot/noise_views.h"
#include "web/noise_api.h"

namespace kvtool {

namespace {

constexpr long DEFAULT_COUNT = 256;
// How often the progress bar is drawn again at most, in readings' time.
constexpr double PROGRESS_PACE_SECONDS = 0.1;
constexpr int PROGRESS_WIDTH = 24;

enum class NoiseFormat { Text, Markdown, Csv, Json };

struct NoiseSweepOptions {
    std::vector<double> rates{10.0, 50.0, 199.0};
    std::vector<int> averaging{1};
    std::vector<int> gains{1};
    std::optional<long> count;
    std::optional<double> seconds;
    NoiseFormat format = NoiseFormat::Text;
    std::string reportPath;
    NoiseOptions analysis;
};

std::vector<std::string> listItems(const std::string& text, const std::string& option) {
    std::vector<std::string> items;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        items.push_back(text.substr(start, comma - start));
        if (items.back().empty()) throw UsageError{option + " takes a list such as 1,4,16"};
        if (comma == std::string::npos) return items;
        start = comma + 1;
    }
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

NoiseSweepOptions parseNoiseOptions(const std::vector<std::string>& arguments) {
    NoiseSweepOptions options;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        if (const auto rates = optionValue(arguments, index, "--rates")) {
            options.rates.clear();
            for (const std::string& item : listItems(*rates, "--rates"))
                options.rates.push_back(numberArgument(item, "--rates"));
        } else if (const auto averaging = optionValue(arguments, index, "--averaging")) {
            options.averaging.clear();
            for (const std::string& item : listItems(*averaging, "--averaging"))
                options.averaging.push_back(integerArgument(item, 1, 32768, "--averaging"));
        } else if (const auto gains = optionValue(arguments, index, "--gains")) {
            options.gains.clear();
            for (const std::string& item : listItems(*gains, "--gains"))
                options.gains.push_back(integerArgument(item, 1, 128, "--gains"));
        } else if (const auto count = optionValue(arguments, index, "--count")) {
            options.count = integerArgument(*count, 2, 10000000, "--count");
        } else if (const auto seconds = optionValue(arguments, index, "--seconds")) {
            options.seconds = numberArgument(*seconds, "--seconds");
            if (*options.seconds <= 0.0) throw UsageError{"--seconds must be above 0"};
        } else if (const auto format = optionValue(arguments, index, "--format")) {
            if (*format == "text") {
                options.format = NoiseFormat::Text;
            } else if (*format == "markdown") {
                options.format = NoiseFormat::Markdown;
            } else if (*format == "csv") {
                options.format = NoiseFormat::Csv;
            } else if (*format == "json") {
                options.format = NoiseFormat::Json;
            } else {
                throw UsageError{"--format must be text, markdown, csv or json, not '" + *format +
                                 "'"};
            }
        } else if (const auto report = optionValue(arguments, index, "--report")) {
            if (!endsWith(*report, ".svg") && !endsWith(*report, ".html")) {
                throw UsageError{"--report must name a .svg or .html file, not '" + *report + "'"};
            }
            options.reportPath = *report;
        } else if (const auto band = optionValue(arguments, index, "--band")) {
            const auto colon = band->find(':');
            if (colon == std::string::npos) throw UsageError{"--band must be LO:HI in Hz"};
            const double lo = numberArgument(band->substr(0, colon), "--band");
            const double hi = numberArgument(band->substr(colon + 1), "--band");
            if (!(lo >= 0 && lo < hi)) throw UsageError{"--band must be LO:HI in Hz, LO below HI"};
            options.analysis.bandLoHz = lo;
            options.analysis.bandHiHz = hi;
        } else {
            throw UsageError{"unknown argument '" + arguments[index] + "'"};
        }
    }
    if (options.count && options.seconds) {
        throw UsageError{"--count and --seconds exclude each other"};
    }
    if (!options.seconds && !options.count) options.count = DEFAULT_COUNT;
    return options;
}

struct Setting {
    double rateHz = 0;  // as asked
    int averaging = 1;
    int gain = 1;
};

// Each value checked against the limits the screens set it in, before the
// line is opened.
void checkSettings(const NoiseSweepOptions& options) {
    SessionState scratch;
    initialiseSessionState(scratch);
    try {
        for (const double rate : options.rates) storeSampleRate(scratch, rate);
        for (const int factor : options.averaging) storeAveraging(scratch, factor);
        for (const int gain : options.gains) storeGain(scratch, gain);
    } catch (const ValueRefused& refused) {
        throw SettingRefused{{refused.message}};
    }
}

std::string rateText(double hertz) {
    return scriptNumber(hertz);
}

// Ctrl-C and SIGTERM end the sweep at the next reading, so that the settings
// can still be put back; a second one ends the program at once.
class SweepSignals {
  public:
    explicit SweepSignals(EventLoop* loop) : loop_(loop) {
        if (loop_ == nullptr) return;
        for (const int number : {SIGINT, SIGTERM}) {
            loop_->onSignal(number, [this, number] {
                if (signal_ == 0) signal_ = number;
                loop_->endProgramOn(number);
            });
        }
    }
    ~SweepSignals() {
        if (loop_ == nullptr) return;
        for (const int number : {SIGINT, SIGTERM}) loop_->endProgramOn(number);
    }
    SweepSignals(const SweepSignals&) = delete;
    SweepSignals& operator=(const SweepSignals&) = delete;

    // Throws EndProgram once a signal has come.
    void check() const {
        if (signal_ != 0) throw EndProgram{128 + signal_};
    }

  private:
    EventLoop* loop_;
    int signal_ = 0;
};

class Progress {
  public:
    Progress(std::ostream& err, std::size_t rows)
        : err_(err), rows_(rows), bar_(&err == &std::cerr && ::isatty(STDERR_FILENO) == 1) {}

    void reading(std::size_t row, const std::string& what, double done, double elapsed) {
        if (!bar_ || elapsed - shownAt_ < PROGRESS_PACE_SECONDS) return;
        shownAt_ = elapsed;
        const double share = (static_cast<double>(row) + std::min(done, 1.0)) / rows_;
        const int filled = static_cast<int>(share * PROGRESS_WIDTH);
        err_ << "\r[" << std::string(filled, '#') << std::string(PROGRESS_WIDTH - filled, '.')
             << "] " << row + 1 << "/" << rows_ << " " << what << " "
             << static_cast<int>(std::min(done, 1.0) * 100) << " %\x1b[K" << std::flush;
    }
    void rowDone(std::size_t row, const std::string& what, const NoiseAnalysis& analysis) {
        if (bar_) err_ << "\r\x1b[K";
        err_ << "kvtool36 noise: " << row + 1 << "/" << rows_ << " " << what << ": "
             << analysis.readings << " readings";
        if (analysis.stats) err_ << ", " << analysis.stats->sigmaVolts * 1e6 << " uV RMS";
        err_ << "\n" << std::flush;
        shownAt_ = -1.0;
    }
    void end() {
        if (bar_) err_ << "\r\x1b[K" << std::flush;
    }

  private:
    std::ostream& err_;
    std::size_t rows_;
    bool bar_;
    double shownAt_ = -1.0;
};

// The settings the sweep changes, as it found them.
struct FoundSettings {
    float sampleRate;
    float averagingFactor;
    std::int16_t gain;
};

// The record of a settings value, for the arithmetic that works on one.
SessionState recordOf(const Settings& settings) {
    SessionState state;
    putSettings(state, settings);
    return state;
}

void applySetting(Module& module, const Setting& setting) {
    if (module.settings().converter.gain != setting.gain) module.setGain(setting.gain);
    if (module.settings().converter.averagingFactor != static_cast<float>(setting.averaging))
        module.setAveraging(setting.averaging);
    SessionState probe = recordOf(module.settings());
    storeSampleRate(probe, setting.rateHz);
    if (probe.rateCode != module.settings().converter.rateCode)
        module.setSampleRate(setting.rateHz);
}

// After a whole sweep, the frames of the settings that changed; after one a
// signal cut short, perhaps in the middle of an exchange, a sign-on, which
// starts the line afresh and loads every setting.
void restoreSettings(Module& module, const FoundSettings& found, bool interrupted) {
    if (interrupted) {
        SessionState state = recordOf(module.settings());
        storeGain(state, found.gain);
        storeAveraging(state, found.averagingFactor);
        storeSampleRate(state, found.sampleRate);
        module.useSettings(settingsOf(state));
        module.signOn();
        return;
    }
    const ConverterSettings now = module.settings().converter;
    if (now.gain != found.gain) module.setGain(found.gain);
    if (module.settings().converter.averagingFactor != found.averagingFactor)
        module.setAveraging(static_cast<int>(found.averagingFactor));
    if (module.settings().converter.sampleRate != found.sampleRate)
        module.setSampleRate(found.sampleRate);
}

void writeResults(const SubcommandRun& run, const NoiseSweepOptions& options,
                  const std::vector<Setting>& done, const std::vector<NoiseTableRow>& rows) {
    static const std::vector<std::string> LABELS = {"rate_hz", "averaging", "gain"};
    if (options.format == NoiseFormat::Json) {
        nlohmann::json list = nlohmann::json::array();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            nlohmann::json row = noiseAnalysisJson(rows[i].analysis);
            row["sampleRateHz"] = std::stod(rows[i].labels[0]);
            row["averaging"] = done[i].averaging;
            row["gain"] = done[i].gain;
            list.push_back(std::move(row));
        }
        run.out << list.dump() << "\n";
    } else {
        const NoiseTableFormat format = options.format == NoiseFormat::Csv ? NoiseTableFormat::Csv
                                        : options.format == NoiseFormat::Markdown
                                            ? NoiseTableFormat::Markdown
                                            : NoiseTableFormat::Text;
        run.out << noiseTable(LABELS, rows, format);
    }
    run.out.flush();
}

void writeReport(const SubcommandRun& run, const std::string& path,
                 const std::vector<NoiseTableRow>& rows) {
    std::vector<NoiseView> views;
    for (const NoiseTableRow& row : rows) {
        views.push_back(
            {row.labels[0] + " Hz, averaging " + row.labels[1] + ", gain " + row.labels[2],
             row.analysis});
    }
    const std::string heading = "kvtool36 noise";
    const std::string content =
        endsWith(path, ".html")
            ? noiseReportHtml(heading, {"rate_hz", "averaging", "gain"}, rows, views)
            : noiseReportSvg(heading, views);
    if (int error = 0; !replaceFileAtomically(path, content, &error)) {
        throw ProgramFailure{"can't write the report " + path + ": " + std::strerror(error)};
    }
    run.err << "kvtool36 noise: wrote " << path << "\n";
}

}  // namespace

int runNoiseCommand(SubcommandRun& run) {
    const NoiseSweepOptions options = parseNoiseOptions(run.arguments);
    checkSettings(options);
    std::vector<Setting> settings;
    for (const double rate : options.rates)
        for (const int gain : options.gains)
            for (const int factor : options.averaging) settings.push_back({rate, factor, gain});

    SweepSignals signals(run.clock.eventLoop());
    Module module = run.module();
    run.signOn(module);
    const ConverterSettings atStart = module.settings().converter;
    const FoundSettings found{atStart.sampleRate, atStart.averagingFactor, atStart.gain};

    Progress progress(run.err, settings.size());
    std::vector<NoiseTableRow> rows;
    std::vector<Setting> done;
    int signalStatus = 0;
    try {
        for (std::size_t index = 0; index < settings.size(); ++index) {
            const Setting& setting = settings[index];
            applySetting(module, setting);
            if (module.calibrationDue()) module.calibrate(CalibrationKind::System);
            const ConverterSettings state = module.settings().converter;
            const std::string what = rateText(state.sampleRate) + " Hz, averaging " +
                                     std::to_string(setting.averaging) + ", gain " +
                                     std::to_string(setting.gain);
            // The filter's settling, as after a filter change, and three
            // conversions for the new setting to reach the output.
            const double settle =
                state.filterDelay * 2.0 + 0.5 + 3.0 * state.averagingFactor / state.sampleRate;
            const double settleStart = run.clock.elapsed();
            while (run.clock.elapsed() - settleStart < settle) {
                signals.check();
                run.clock.idle(settle - (run.clock.elapsed() - settleStart));
            }
            signals.check();

            NoiseSeries series;
            series.wordBits = state.wordBits;
            series.unipolar = state.polarityCode == POLARITY_UNIPOLAR;
            series.setRateHz = state.sampleRate / state.averagingFactor;
            const double start = run.clock.elapsed();
            for (;;) {
                const double elapsed = run.clock.elapsed() - start;
                if (options.count ? static_cast<long>(series.counts.size()) >= *options.count
                                  : elapsed >= *options.seconds) {
                    break;
                }
                signals.check();
                const Reading reading = module.read();
                const LogRow row = liveReadingRow(reading);
                if (run.session.dataLog != nullptr) run.session.dataLog->record(row);
                // The times as the log keeps them, so that the log of a
                // sweep analysed later gives the same figures.
                const auto micros = parseLogTime(row.time);
                series.seconds.push_back(micros ? static_cast<double>(*micros) * 1e-6 : elapsed);
                series.counts.push_back(reading.count);
                progress.reading(index, what,
                                 options.count ? static_cast<double>(series.counts.size()) /
                                                     static_cast<double>(*options.count)
                                               : elapsed / *options.seconds,
                                 run.clock.elapsed());
            }
            NoiseTableRow row{{rateText(state.sampleRate), std::to_string(setting.averaging),
                               std::to_string(setting.gain)},
                              analyseNoise(series, options.analysis)};
            progress.rowDone(index, what, row.analysis);
            rows.push_back(std::move(row));
            done.push_back(setting);
        }
    } catch (const EndProgram& end) {
        signalStatus = end.exitStatus;
    } catch (const ExchangeFailure&) {
        // What was measured is not lost; the module is beyond restoring.
        progress.end();
        writeResults(run, options, done, rows);
        throw;
    }
    progress.end();
    restoreSettings(module, found, signalStatus != 0);
    writeResults(run, options, done, rows);
    if (!options.reportPath.empty() && !rows.empty()) writeReport(run, options.reportPath, rows);
    if (signalStatus != 0) {
        run.err << "kvtool36 noise: stopped by a signal after " << rows.size() << " of "
                << settings.size() << " settings; the settings found are back\n";
        return signalStatus;
    }
    return SUBCOMMAND_DONE;
}

}  // namespace kvtool
