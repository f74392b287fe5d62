#include "app/command_line.h"

#include "cli/subcommands.h"
#include "sim/sim_options.h"

namespace kvtool {

namespace {

// "--com1 PATH" and "--com1=PATH"; a following option is not taken as a path.
bool takePath(const std::vector<std::string>& arguments, std::size_t& index,
              const std::string& option, std::string& path, std::string& error,
              const char* what = "a device path") {
    const std::string& argument = arguments[index];
    // Relies on isOption having matched, so one character tells the two forms apart. The "=" form
    // takes whatever follows, even text that begins with "--"; as a separate word such text counts
    // as the next option.
    if (argument.size() > option.size() && argument[option.size()] == '=') {
        path = argument.substr(option.size() + 1);
    } else if (index + 1 < arguments.size() && arguments[index + 1].rfind("--", 0) != 0) {
        // Moves the caller's index onto the path, so that the loop does not read it again as a
        // subcommand.
        path = arguments[++index];
    } else {
        // The field may still hold a default such as /dev/ttyS0; without clearing it, a bare
        // "--com1" would pass the check below.
        path.clear();
    }
    if (path.empty()) {
        error = option + " needs " + what;
        return false;
    }
    return true;
}

// Demands the whole name or the name plus "=", so "--com12" does not match "--com1".
bool isOption(const std::string& argument, const std::string& option) {
    return argument == option || argument.rfind(option + "=", 0) == 0;
}

}  // namespace

ParsedCommandLine parseCommandLine(const std::vector<std::string>& arguments) {
    ParsedCommandLine parsed;
    CommandLineOptions& options = parsed.options;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        if (isOption(argument, "--com1")) {
            if (!takePath(arguments, index, "--com1", options.com1Device, parsed.error)) break;
        } else if (isOption(argument, "--com2")) {
            if (!takePath(arguments, index, "--com2", options.com2Device, parsed.error)) break;
        } else if (isOption(argument, "--trace")) {
            if (!takePath(arguments, index, "--trace", options.traceFile, parsed.error,
                          "a file path")) {
                break;
            }
        } else if (isOption(argument, "--config")) {
            if (!takePath(arguments, index, "--config", options.configPath, parsed.error,
                          "a file path")) {
                break;
            }
            options.configNamed = true;
        } else if (isOption(argument, "--log")) {
            if (!takePath(arguments, index, "--log", options.logFile, parsed.error,
                          "a file path")) {
                break;
            }
        } else if (takePublishOption(arguments, index, options.publish, parsed.error)) {
            if (!parsed.error.empty()) break;
        } else if (isOption(argument, "--sine") || isOption(argument, "--noise")) {
            const std::string option = argument.substr(0, argument.find('='));
            std::string value;
            if (!takePath(arguments, index, option, value, parsed.error,
                          option == "--sine" ? "HZ:VOLTS" : "a noise level")) {
                break;
            }
            takeSignalOption(option, value, options.simulatedSignal, parsed.error);
            if (!parsed.error.empty()) break;
            options.signalGiven = true;
        } else if (argument == "--simulate") {
            options.simulate = true;
        } else if (argument == "--list-ports") {
            options.listPorts = true;
        } else if (argument == "--help" || argument == "-h") {
            options.help = true;
        } else if (argument == "--version") {
            options.version = true;
        } else if (!options.subcommand.empty()) {
            options.subcommandArguments.push_back(argument);
        } else if (argument.rfind("-", 0) != 0) {
            // The usage lists plot among the subcommands, but it takes none of
            // the program's options and is dispatched before they are read.
            if (argument == "plot") {
                parsed.error =
                    "plot comes first, with no options before it: kvtool36 plot "
                    "LOG.csv --output FILE.svg";
                break;
            }
            if (!isSubcommand(argument)) {
                parsed.error = "unknown subcommand '" + argument + "'";
                break;
            }
            options.subcommand = argument;
        } else {
            parsed.error = "unknown option '" + argument + "'";
            break;
        }
    }
    if (parsed.ok() && options.signalGiven && !options.simulate) {
        parsed.error = "--sine and --noise set the built-in emulator's signal: add --simulate";
    }
    if (parsed.ok()) parsed.error = checkPublishOptions(options.publish);
    return parsed;
}

std::string usageText() {
    return "Usage: kvtool36 [--com1 PATH] [--com2 PATH] [--simulate] [--trace FILE]\n"
           "                [--log FILE] [--mqtt URL ...] [--influx URL ...]\n"
           "                [--list-ports] [--help] [--version]\n"
           "       kvtool36 [options] [--config FILE] SUBCOMMAND [ARGUMENTS]\n"
           "       kvtool36 plot LOG.csv --output FILE.svg\n"
           "\n"
           "  --com1 PATH   device behind the port name COM1: (default /dev/ttyS0)\n"
           "  --com2 PATH   device behind the port name COM2: (default /dev/ttyS1)\n"
           "  --simulate    run against the built-in module emulator on a pseudo-terminal\n"
           "                (both port names lead to it)\n"
           "  --sine HZ:VOLTS, --noise LEVEL\n"
           "                with --simulate: a test sine on channels 0..5 and the noise\n"
           "                (24-bit counts, or volts with their unit: 5uV) at gain 1, 10 Hz,\n"
           "                the 4 Hz filter\n"
           "  --trace FILE  write every byte on the line, with its time, speed and token,\n"
           "                and every open, close, speed change and port failure to FILE\n"
           "  --log FILE    add a CSV row to FILE for every live reading shown, every scan\n"
           "                value read and every calibration\n"
           "  --list-ports  list the serial devices of this machine and exit\n"
           "  --help        show this text and exit\n"
           "  --version     show the version and exit\n"
           "\n" +
           publishUsageText() + "\n" + subcommandUsageText();
}

// Starting from a std::string makes the + signs join text.
std::string versionText() {
    return std::string("kvtool36 ") + KV_VERSION + "\n";
}

}  // namespace kvtool
