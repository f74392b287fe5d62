#include "cli/subcommands.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <ostream>

#include "cli/headless_events.h"
#include "cli/row_output.h"
#include "cli/run_clock.h"
#include "cli/subcommand_run.h"
#include "config/configuration.h"
#include "console/console.h"
#include "core/control_flow.h"
#include "core/derived_settings.h"
#include "core/exchange_failure.h"
#include "core/module_events.h"
#include "link/serial_port.h"

namespace kvtool {

namespace {

// The process's standard output, and no terminal: a reader of a file or a
// pipe takes rows in batches as well as one by one.
bool isStandardOutputFileOrPipe(const std::ostream& out) {
    return out.rdbuf() == std::cout.rdbuf() && ::isatty(STDOUT_FILENO) == 0;
}

struct Subcommand {
    std::string_view name;
    SubcommandFunction run;
};

// One line per subcommand.
constexpr Subcommand SUBCOMMANDS[] = {
    // clang-format off
    {"read", runReadCommand},
    {"scan", runScanCommand},
    {"info", runInfoCommand},
    {"dac", runDacCommand},
    {"output", runOutputCommand},
    {"calibrate", runCalibrateCommand},
    {"config", runConfigCommand},
    {"serve", runServeCommand},
    {"noise", runNoiseCommand},
    // clang-format on
};

// The world's line, which runs the world's hook before its first open.
class LineWithOpeningHook final : public ForwardingPort {
  public:
    LineWithOpeningHook(SerialPort& inner, std::function<void()> hook)
        : ForwardingPort(inner), hook_(std::move(hook)) {}
    bool open(const std::string& device, int baud, int bufferSize) override {
        if (hook_) {
            // Once, whatever it does: a refusal ends the run.
            const std::function<void()> hook = std::move(hook_);
            hook_ = nullptr;
            hook();
        }
        return ForwardingPort::open(device, baud, bufferSize);
    }

  private:
    std::function<void()> hook_;
};

// The match is exact, case included. The pointer leads into the static table, so it stays valid
// for the whole run; null means the name is unknown.
const Subcommand* findSubcommand(std::string_view name) {
    for (const Subcommand& command : SUBCOMMANDS) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

}  // namespace

bool isSubcommand(std::string_view name) {
    return findSubcommand(name) != nullptr;
}

// Each name brings its own comma, so the closing "plot" completes the list. It is added by hand
// because the table has no entry for it: isSubcommand("plot") is false.
std::string subcommandNamesText() {
    std::string names;
    for (const Subcommand& command : SUBCOMMANDS) {
        names += std::string(command.name) + ", ";
    }
    return names + "plot";
}

std::string subcommandUsageText() {
    return "Subcommands (no screen; the settings of the configuration file):\n"
           "  read [--count N | --duration SECONDS] [--format csv|jsonl|influx] [--reconnect]\n"
           "       [--calibration-rows]\n"
           "                live readings, one row each, as they come; Ctrl-C ends\n"
           "  scan [--scans N] [--type single|normal|self-calibration]\n"
           "       [--channel K:FROM-TO | --channel K:off]... [--single CHANNEL:CODE]\n"
           "       [--interval SECONDS] [--format csv|jsonl|influx]\n"
           "                one scan run: the stored scan configuration, changed by the options\n"
           "  info          firmware version, digital inputs, checksum, settings in force\n"
           "  dac OUTPUT VOLTS [--clamp]\n"
           "                set DAC output 1 or 2 to a voltage within its limits\n"
           "  output CODE         set the digital output byte (0..255)\n"
           "  calibrate offset|full-scale|system [--format csv|jsonl|influx]\n"
           "  config show | config set NAME VALUE\n"
           "                the stored settings by name, or one of them set (no module)\n"
           "  plot LOG.csv --output FILE.svg\n"
           "                volts against time from a data log, one line per channel\n"
           "                and source, as an SVG file that any browser opens (no module)\n"
           "  plot --noise LOG.csv [--output FILE.svg|FILE.html] [--band LO:HI]\n"
           "       [--format text|markdown|csv]\n"
           "                the noise table of a data log, one row per channel (no module)\n"
           "  serve [--listen ADDR:PORT|none] [--token-file FILE]\n"
           "        [--scpi [ADDR:]PORT] [--scpi-allow PREFIX,...]\n"
           "                a live dashboard in the browser: readings, chart, noise,\n"
           "                settings; prints the address to open (default\n"
           "                http://127.0.0.1:8036/; off loopback a token is required);\n"
           "                --scpi also answers SCPI on a raw socket (default\n"
           "                127.0.0.1:5025; off loopback --scpi-allow names the clients)\n"
           "  noise [--rates HZ,...] [--averaging N,...] [--gains G,...]\n"
           "        [--count N | --seconds T] [--band LO:HI] [--format text|markdown|csv|json]\n"
           "        [--report FILE.svg|FILE.html]\n"
           "                the noise table: each setting applied in turn, its readings'\n"
           "                offset, RMS and peak-to-peak noise, effective and noise-free\n"
           "                resolution and density floor (default 10,50,199 Hz, averaging\n"
           "                1, gain 1, 256 readings); the settings found are put back\n"
           "  --config FILE the configuration file (default KVTOOL36.CFG here)\n"
           "Exit status: 0 done; 1 module or port failure, or no data; 2 usage, the\n"
           "configuration or a value outside its limits; 3 the data log or standard output\n"
           "could not be written; 128 + N ended by signal N (read: 0).\n";
}

// Strips spaces only; tabs stay. The early return is needed for a text of nothing but spaces,
// where substr at npos would throw.
std::string trimmedText(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

void SubcommandRun::loadSettings() {
    initialiseSessionState(session.state);
    const ConfigurationLoad load = loadConfigurationFile(session.configPath, session.state);
    if (load.read()) return;
    // Only a file named with --config has to be usable; its refusal ends in status 2. For the
    // default path the run goes on after a note.
    if (session.configNamed) {
        throw ConfigurationRefused{{configurationRefusal(session.configPath, load)}};
    }
    err << configurationDefaultsNote(session.configPath, load) << "\n";
}

Module SubcommandRun::module() {
    return Module(session.port, clock, eventsOf(session),
                  {session.devices, session.dataLog, session.wallClock});
}

SignOnResult SubcommandRun::signOn(Module& module) {
    loadSettings();
    module.useSettings(settingsOf(session.state));
    return module.signOn();
}

// `index` must be a valid position. It moves only for the two-argument form, onto the value, so a
// caller's loop that then steps by one passes both: {"--count", "5"} at index 0 gives "5" and
// leaves index at 1, while "--count=5" leaves it at 0.
std::optional<std::string> optionValue(const std::vector<std::string>& arguments,
                                       std::size_t& index, const std::string& name) {
    const std::string& argument = arguments[index];
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // "--count=" gives an empty value, not an error.
    if (argument.rfind(name + "=", 0) == 0) return argument.substr(name.size() + 1);
    if (argument != name) return std::nullopt;
    if (index + 1 >= arguments.size()) throw UsageError{name + " needs a value"};
    return arguments[++index];
}

double numberArgument(const std::string& text, const std::string& what) {
    char* end = nullptr;
    // strtod leaves errno alone on success, so an ERANGE from an earlier call would refuse a good
    // number.
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // The end pointer catches trailing text such as "5x", and ERANGE a number too large or too
    // small for a double. strtod also accepts "inf" and "nan", which isfinite refuses.
    if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE ||
        !std::isfinite(value)) {
        throw UsageError{what + " must be a number, not '" + text + "'"};
    }
    return value;
}

// Goes through a double, so "5.0" and "1e2" pass as 5 and 100. The range is checked before the
// cast, which would be undefined for a value outside int.
int integerArgument(const std::string& text, int low, int high, const std::string& what) {
    const double value = numberArgument(text, what);
    if (value != std::floor(value) || value < low || value > high) {
        throw UsageError{what + " must be a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not '" + text + "'"};
    }
    return static_cast<int>(value);
}

void expectArgumentCount(const SubcommandRun& run, std::size_t count, const std::string& usage) {
    if (run.arguments.size() != count) throw UsageError{"usage: kvtool36 " + usage};
}

int runSubcommand(SubcommandWorld& world, const std::string& name,
                  const std::vector<std::string>& arguments) {
    const Subcommand* command = findSubcommand(name);
    if (command == nullptr) {
        world.err << "kvtool36: unknown subcommand '" << name << "'\n" << subcommandUsageText();
        return SUBCOMMAND_USAGE;
    }
    RunClock clock(world.device, world.wallClock,
                   world.steadyClock ? world.steadyClock : RunClock::SteadyClock(steadySeconds));
    Console console(clock);
    HeadlessEvents events(world.err);
    LineWithOpeningHook line(world.port, world.beforeLineOpens);
    LineSession session{SessionState{}, console, line, world.devices, world.configPath};
    session.configNamed = world.configNamed;
    session.dataLog = world.dataLog;
    session.events = &events;
    session.wallClock = world.wallClock;
    const bool takesBatches =
        world.outputTakesBatches.value_or(isStandardOutputFileOrPipe(world.out));
    SubcommandRun run{session,          clock,       arguments,
                      world.out,        world.err,   world.outputHoldsRows,
                      world.influxTags, takesBatches};
    int status = SUBCOMMAND_DONE;
    std::optional<OutputFailure> outputFailure;
    try {
        status = command->run(run);
    } catch (const UsageError& error) {
        world.err << "kvtool36 " << name << ": " << error.message << "\n" << subcommandUsageText();
        status = SUBCOMMAND_USAGE;
    } catch (const RunRefused& refused) {
        world.err << "kvtool36: " << refused.message << "\n";
        status = refused.status;
    } catch (const ConfigurationRefused& refused) {
        world.err << "kvtool36: " << refused.message << "\n";
        status = SUBCOMMAND_USAGE;
    } catch (const SettingRefused& refusal) {
        world.err << "kvtool36 " << name << ": " << refusal.message << "\n";
        status = SUBCOMMAND_USAGE;
    } catch (const ExchangeFailure& failure) {
        // The error report's message and advice, without the screen.
        world.err << "kvtool36: " << trimmedText(failure.message) << "\n";
        for (const std::string& line : failure.advice)
            world.err << "  " << trimmedText(line) << "\n";
        status = SUBCOMMAND_FAILED;
    } catch (const OutputFailure& failure) {
        outputFailure = failure;
    } catch (const ProgramFailure& failure) {
        world.err << "kvtool36: " << failure.message << "\n";
        status = SUBCOMMAND_FAILED;
    } catch (const EndProgram& end) {
        status = end.exitStatus;
    }
    // What a subcommand prints outside the rows (info, dac, config show) is
    // written here, so the reason is that of its write; a stream that failed
    // earlier has lost its reason.
    errno = 0;
    if (!outputFailure && status == SUBCOMMAND_DONE) outputFailure = flushFailure(world.out);
    // A reader that has gone (`| head`) is the normal end of a pipe.
    if (outputFailure && !outputFailure->closedPipe) {
        world.err << "kvtool36: " << outputFailure->message << "\n";
        status = SUBCOMMAND_OUTPUT_FAILED;
    }
    world.out.flush();
    if (line.isOpen()) line.close();
    return status;
}

}  // namespace kvtool
