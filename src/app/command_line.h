// The program's options: which devices stand behind "COM1:" and "COM2:", the
// built-in emulator, a trace of the line, the data log and its publishers
// (MQTT, InfluxDB), the list of serial
// ports, help and version, the configuration file, and a subcommand that runs
// without the screen with its own arguments.
#pragma once

#include <string>
#include <vector>

#include "publish/publish_options.h"
#include "sim/signal_model.h"

namespace kvtool {

struct CommandLineOptions {
    std::string com1Device = "/dev/ttyS0";
    std::string com2Device = "/dev/ttyS1";
    bool simulate = false;
    // The built-in emulator's signal (--sine, --noise; with --simulate only).
    SignalModel simulatedSignal;
    bool signalGiven = false;
    std::string traceFile;   // empty: no trace
    std::string logFile;     // empty: no data log
    PublishOptions publish;  // --mqtt, --influx and theirs
    bool listPorts = false;
    bool help = false;
    bool version = false;
    std::string configPath = "KVTOOL36.CFG";
    bool configNamed = false;  // --config was given
    // The first word that is not an option; empty: the screens. The program's
    // options may stand before or after it; every other argument after it is
    // the subcommand's.
    std::string subcommand;
    std::vector<std::string> subcommandArguments;
};

struct ParsedCommandLine {
    CommandLineOptions options;
    std::string error;  // empty when the arguments were understood

    bool ok() const { return error.empty(); }
};

inline constexpr int USAGE_EXIT_STATUS = 2;

// arguments excludes the program name.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& arguments);

std::string usageText();
std::string versionText();

}  // namespace kvtool
