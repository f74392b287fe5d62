// Program entry: the command line, the real world (terminal, serial port or
// the built-in emulator on a pseudo-terminal) and the top loop.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/program.h"
#include "cli/exit_status.h"
#include "cli/row_output.h"
#include "cli/subcommands.h"
#include "config/configuration.h"
#include "console/console.h"
#include "console/headless_terminal.h"
#include "console/screen_session.h"
#include "console/terminal.h"
#include "core/program_failure.h"
#include "core/setup_failure.h"
#include "datalog/data_log.h"
#include "link/port_list.h"
#include "link/port_trace.h"
#include "link/posix_serial.h"
#include "live/screen_events.h"
#include "loop/event_loop.h"
#include "plot/noise_plot_command.h"
#include "plot/plot_command.h"
#include "publish/publishers.h"
#include "sim/pty_host.h"

namespace {

constexpr int FAILURE_EXIT_STATUS = 1;
constexpr int LOG_FILE_EXIT_STATUS = 2;

// The path names the file standard output writes to (`--log f >> f`).
bool isStandardOutput(const std::string& path) {
    struct stat file {};
    struct stat output {};
    return ::stat(path.c_str(), &file) == 0 && ::fstat(STDOUT_FILENO, &output) == 0 &&
           file.st_dev == output.st_dev && file.st_ino == output.st_ino;
}

// The --log file of a subcommand: opened just before the line is, so that a
// run refused before it reaches the module creates no file. Until then it
// takes no row (none comes before the line is open).
class LogOpenedWithTheLine final : public kvtool::DataLog {
  public:
    explicit LogOpenedWithTheLine(std::string path) : path_(std::move(path)) {}
    bool open(std::string& why) {
        file_ = kvtool::FileDataLog::open(path_, why);
        return file_ != nullptr;
    }
    void record(const kvtool::LogRow& row) override {
        if (file_) file_->record(row);
    }
    std::string takeFailure() override { return file_ ? file_->takeFailure() : std::string(); }
    // The file once it is open; none before.
    kvtool::FileDataLog* file() const { return file_.get(); }

  private:
    std::string path_;
    std::unique_ptr<kvtool::FileDataLog> file_;
};

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The module's line as the options name it (a device, or the built-in
// emulator on a pseudo-terminal, with or without a trace), for `run`.
template <typename Run>
int withModuleLine(const kvtool::CommandLineOptions& options, std::ofstream* traceFile, Run run) {
    kvtool::PortMap devices;
    devices.com1 = options.com1Device;
    devices.com2 = options.com2Device;

    // Declared before the port and the terminal so that it outlives both: the
    // program lets the port go before the emulator stops.
    std::unique_ptr<kvtool::PtyHost> emulator;
    if (options.simulate) {
        kvtool::PtyHostOptions simulated;
        simulated.emulator.signal = options.simulatedSignal;
        // The emulator is a library of its own, with the standard library's
        // exceptions; its refusal is the program's failure to set up.
        try {
            emulator = std::make_unique<kvtool::PtyHost>(std::move(simulated));
            emulator->start();
        } catch (const std::exception& error) {
            throw kvtool::SetupFailure{{error.what()}};
        }
        devices.com1 = emulator->devicePath();
        devices.com2 = emulator->devicePath();
    }

    kvtool::PosixSerialPort port;
    std::unique_ptr<kvtool::PortTrace> trace;
    if (traceFile != nullptr) {
        trace = std::make_unique<kvtool::PortTrace>(port, *traceFile, steadySeconds);
    }
    kvtool::SerialPort& line = trace ? static_cast<kvtool::SerialPort&>(*trace) : port;
    const int status = run(line, devices);
    // The terminal is restored by now, so the operator sees this.
    if (trace && trace->writeFailed()) {
        std::cerr << "kvtool36: the trace file " << options.traceFile
                  << " is incomplete: a line could not be written\n";
    }
    return status;
}

// The device the configuration's port name stands for, as the sign-on will
// choose it, to name the line in topics and tags before the run starts.
std::string portLabel(const kvtool::CommandLineOptions& options) {
    kvtool::SessionState state;
    kvtool::loadConfigurationFile(options.configPath, state);
    const kvtool::PortMap devices{options.com1Device, options.com2Device};
    return kvtool::portLabelOf(devices.deviceFor(state.portName), options.simulate);
}

int runInTerminal(const kvtool::CommandLineOptions& options, std::ofstream* traceFile,
                  kvtool::FileDataLog* fileLog, kvtool::DataLog* dataLog) {
    const int status = withModuleLine(
        options, traceFile, [&](kvtool::SerialPort& line, const kvtool::PortMap& devices) {
            // Its signal handlers go in before curses starts.
            kvtool::EventLoop loop;
            loop.watchLine([&line] { return line.wakeDescriptor(); });
            kvtool::Terminal terminal(loop);
            kvtool::Console console(terminal);
            kvtool::ScreenEvents screenEvents;
            kvtool::Session session{kvtool::SessionState{}, console, line, devices};
            screenEvents.attach(session);
            session.configPath = options.configPath;
            session.dataLog = dataLog;
            return kvtool::runProgram(session);
        });
    // The screen showed that logging stopped; the reason comes now that the
    // terminal is restored.
    if (fileLog != nullptr && fileLog->failed()) {
        std::cerr << "kvtool36: logging stopped: " << fileLog->failure() << "\n";
    }
    return status;
}

// Standard output appended to a file that is not empty (">> lab.csv" run
// after run): its header line is there already.
bool outputIsFileWithContent() {
    struct stat status {};
    return ::fstat(STDOUT_FILENO, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0;
}

int runWithoutScreen(const kvtool::CommandLineOptions& options, std::ofstream* traceFile,
                     LogOpenedWithTheLine* fileLog, kvtool::DataLog* dataLog,
                     const kvtool::InfluxTags& influxTags) {
    const int status = withModuleLine(
        options, traceFile, [&](kvtool::SerialPort& line, const kvtool::PortMap& devices) {
            kvtool::EventLoop loop;
            loop.watchLine([&line] { return line.wakeDescriptor(); });
            if (fileLog != nullptr) {
                // Log rotation moves the file and sends SIGHUP: the rows go on
                // in a new file of the same name.
                loop.onSignal(SIGHUP, [&] {
                    if (fileLog->file() == nullptr) return;  // not open yet: nothing to move
                    std::string why;
                    if (fileLog->file()->reopen(why)) {
                        std::cerr << "kvtool36: SIGHUP: the log file " << options.logFile
                                  << " was opened again\n";
                    } else {
                        std::cerr << "kvtool36: SIGHUP: can't open the log file " << options.logFile
                                  << " again: " << why
                                  << "; the rows go on to the file that was open\n";
                    }
                });
            }
            kvtool::HeadlessTerminal terminal(loop);
            kvtool::SubcommandWorld world{terminal,           line,      devices,
                                          options.configPath, std::cout, std::cerr};
            world.dataLog = dataLog;
            world.influxTags = influxTags;
            world.configNamed = options.configNamed;
            world.outputHoldsRows = outputIsFileWithContent();
            if (fileLog != nullptr) {
                world.beforeLineOpens = [&] {
                    if (std::string why; !fileLog->open(why)) {
                        throw kvtool::RunRefused{
                            {"can't open the log file " + options.logFile + ": " + why},
                            LOG_FILE_EXIT_STATUS};
                    }
                };
            }
            return kvtool::runSubcommand(world, options.subcommand, options.subcommandArguments);
        });
    // The rows' own output tells a failure when it happens; this is for one
    // that no row output saw.
    if (fileLog != nullptr && fileLog->file() != nullptr) {
        kvtool::FileDataLog& file = *fileLog->file();
        if (const std::string failure = file.takeFailure(); !failure.empty())
            std::cerr << "kvtool36: logging stopped: " << failure << "\n";
        // Rows are missing from the log: a run that was otherwise done says so.
        if (file.failed() && status == kvtool::SUBCOMMAND_DONE)
            return kvtool::SUBCOMMAND_OUTPUT_FAILED;
    }
    return status;
}

// A standard descriptor the program was started without stays taken, by one
// that fails every transfer the way a closed one does (EBADF); otherwise the
// first file opened (the log, the trace, the port) would get its number and
// take in what was meant for standard output or error.
void keepStandardDescriptorsTaken() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number: this one, as the lower ones are open by now.
        const int standIn = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        if (standIn >= 0 && standIn != fd) {
            ::dup2(standIn, fd);
            ::close(standIn);
        }
    }
}

// The status of a run whose text went to standard output: a write that
// failed makes it 3, with the reason; a reader that has gone is the normal
// end of a pipe. The text was written since errno was cleared.
int statusAfterOutput(int status) {
    const std::optional<kvtool::OutputFailure> failure = kvtool::flushFailure(std::cout);
    if (!failure || failure->closedPipe) return status;
    std::cerr << "kvtool36: " << failure->message << "\n";
    return status == 0 ? kvtool::SUBCOMMAND_OUTPUT_FAILED : status;
}

}  // namespace

int main(int argc, char** argv) {
    // A reader or a terminal that has gone shows up as a failed write (the
    // run's status says so) instead of killing the program before it has
    // done its work.
    std::signal(SIGPIPE, SIG_IGN);
    keepStandardDescriptorsTaken();
    // Without TZ the C library looks at /etc/localtime again for every row's
    // local time (a system call a reading); naming the zone file once has it
    // read once, with the same zone.
    if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 1);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (!arguments.empty() && arguments.front() == "plot") {
        const std::vector<std::string> plotArguments(arguments.begin() + 1, arguments.end());
        const bool noise =
            std::find(plotArguments.begin(), plotArguments.end(), "--noise") != plotArguments.end();
        int status = FAILURE_EXIT_STATUS;
        try {
            status = noise ? kvtool::runNoisePlotCommand(plotArguments, std::cout, std::cerr)
                           : kvtool::runPlotCommand(plotArguments, std::cout, std::cerr);
        } catch (const kvtool::ProgramFailure& failure) {
            std::cerr << "kvtool36: " << failure.message << "\n";
        }
        // Its summary line waits in the buffer: written now, with its reason.
        errno = 0;
        return statusAfterOutput(status);
    }
    const kvtool::ParsedCommandLine parsed = kvtool::parseCommandLine(arguments);
    if (!parsed.ok()) {
        std::cerr << "kvtool36: " << parsed.error << "\n" << kvtool::usageText();
        return kvtool::USAGE_EXIT_STATUS;
    }
    if (parsed.options.help || parsed.options.version || parsed.options.listPorts) {
        const std::string text = parsed.options.help ? kvtool::helpText()
                                 : parsed.options.version
                                     ? kvtool::versionText()
                                     : kvtool::portListText(kvtool::listSerialPorts());
        errno = 0;
        std::cout << text;
        return statusAfterOutput(0);
    }
    const std::string& subcommand = parsed.options.subcommand;
    // Refused before the terminal is touched: the screen needs a terminal
    // that can place the cursor.
    if (subcommand.empty() && (::isatty(STDIN_FILENO) == 0 || ::isatty(STDOUT_FILENO) == 0)) {
        std::cerr << "kvtool36: the screens need a terminal: standard input and output must be "
                     "one; these subcommands need none: "
                  << kvtool::subcommandNamesText() << " (kvtool36 --help)\n";
        return FAILURE_EXIT_STATUS;
    }
    if (std::string why; subcommand.empty() && !kvtool::Terminal::canAddressCursor(why)) {
        std::cerr << "kvtool36: " << why << "\n";
        return FAILURE_EXIT_STATUS;
    }
    // A configuration file named with --config must be usable: the screens
    // say so before the terminal is touched (the subcommands when they load
    // it). The file found by itself keeps the screens' message and defaults.
    if (parsed.options.configNamed && subcommand.empty()) {
        kvtool::SessionState probe;
        kvtool::initialiseSessionState(probe);
        const kvtool::ConfigurationLoad load =
            kvtool::loadConfigurationFile(parsed.options.configPath, probe);
        if (!load.read()) {
            std::cerr << "kvtool36: "
                      << kvtool::configurationRefusal(parsed.options.configPath, load) << "\n";
            return kvtool::USAGE_EXIT_STATUS;
        }
    }
    // The publishers' secrets and files are read before any file of the run
    // is made, so that a refusal leaves nothing behind; they start later.
    const std::string label = portLabel(parsed.options);
    std::optional<kvtool::PublishPlan> publishPlan;
    if (parsed.options.publish.any()) {
        std::string why;
        publishPlan = kvtool::planPublishing(parsed.options.publish, label, why);
        if (!publishPlan) {
            std::cerr << "kvtool36: " << why << "\n";
            return kvtool::USAGE_EXIT_STATUS;
        }
    }
    std::ofstream traceFile;
    if (!parsed.options.traceFile.empty()) {
        traceFile.open(parsed.options.traceFile, std::ios::out | std::ios::trunc);
        if (!traceFile) {
            const int error = errno;
            std::cerr << "kvtool36: can't write the trace file " << parsed.options.traceFile
                      << (error != 0 ? std::string(": ") + std::strerror(error) : std::string())
                      << "\n";
            return FAILURE_EXIT_STATUS;
        }
    }

    // The screens' log is opened before the terminal is touched, so the
    // refusal stays readable; a subcommand's when it opens the line.
    std::unique_ptr<kvtool::FileDataLog> screenLog;
    std::unique_ptr<LogOpenedWithTheLine> subcommandLog;
    kvtool::DataLog* dataLog = nullptr;
    if (!parsed.options.logFile.empty()) {
        if (isStandardOutput(parsed.options.logFile)) {
            std::cerr << "kvtool36: the log file " << parsed.options.logFile
                      << " is standard output: every row would be written to it twice; leave "
                         "out --log, or send standard output elsewhere\n";
            return LOG_FILE_EXIT_STATUS;
        }
        if (subcommand.empty()) {
            std::string why;
            screenLog = kvtool::FileDataLog::open(parsed.options.logFile, why);
            if (!screenLog) {
                std::cerr << "kvtool36: can't open the log file " << parsed.options.logFile << ": "
                          << why << "\n";
                return LOG_FILE_EXIT_STATUS;
            }
            dataLog = screenLog.get();
        } else {
            subcommandLog = std::make_unique<LogOpenedWithTheLine>(parsed.options.logFile);
            dataLog = subcommandLog.get();
        }
    }

    // With the screen, the publishers' lines wait until the terminal is restored.
    kvtool::PublishLines publishLines(subcommand.empty());
    std::unique_ptr<kvtool::Publishers> publishers;
    if (publishPlan) {
        try {
            publishers = kvtool::Publishers::start(std::move(*publishPlan), publishLines.notice());
        } catch (const kvtool::ProgramFailure& failure) {
            std::cerr << "kvtool36: " << failure.message << "\n";
            return FAILURE_EXIT_STATUS;
        }
    }
    kvtool::DataLog* rows = publishers ? publishers->dataLog(dataLog) : dataLog;
    // The terminal is restored by now; what is queued is given its time.
    const auto finishPublishing = [&] {
        if (publishers) publishers->finish();
        publishLines.release(std::cerr);
    };
    try {
        std::ofstream* trace = traceFile.is_open() ? &traceFile : nullptr;
        const int status =
            subcommand.empty()
                ? runInTerminal(parsed.options, trace, screenLog.get(), rows)
                : runWithoutScreen(parsed.options, trace, subcommandLog.get(), rows,
                                   kvtool::runInfluxTags(parsed.options.publish, label));
        finishPublishing();
        return status;
    } catch (const kvtool::ProgramFailure& failure) {
        // One the screens or the subcommand did not end on; the terminal
        // has been restored by now.
        std::cerr << "kvtool36: " << failure.message << "\n";
    } catch (const std::exception& error) {
        // The terminal has been restored by now.
        std::cerr << "kvtool36: " << error.what() << "\n";
    } catch (...) {
        std::cerr << "kvtool36: unexpected failure\n";
    }
    finishPublishing();
    return FAILURE_EXIT_STATUS;
}
