// The subcommands that run without the screen (kvtool36 read, scan, info,
// dac, output, calibrate): each signs on with the settings of the
// configuration file, does one job with the screens' own exchanges, prints to
// standard output and returns the program's exit status.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/exit_status.h"
#include "core/program_failure.h"
#include "core/session.h"
#include "datalog/log_row.h"

namespace kvtool {

class ConsoleDevice;

// What a subcommand runs in: the world's console device (its clock and idle
// hook; it is never asked for keys), the module's line, the port names'
// devices, the configuration file and the two output streams.
struct SubcommandWorld {
    ConsoleDevice& device;
    SerialPort& port;
    PortMap devices;
    std::string configPath = "KVTOOL36.CFG";
    std::ostream& out;
    std::ostream& err;
    // The --log file, which takes the same rows as standard output; none
    // without --log.
    DataLog* dataLog = nullptr;
    // Standard output is a file that already holds rows (appended to with
    // >>): CSV rows go on after its header line, without a second one.
    bool outputHoldsRows = false;
    // The tags of every line of --format influx besides the row's own (host,
    // port and the operator's), as the --influx points have them.
    InfluxTags influxTags{};
    // Whether standard output may take rows in batches (see RowOutput); by
    // default when it is the process's own standard output and that is a
    // file or a pipe, not a terminal.
    std::optional<bool> outputTakesBatches{};
    // The monotonic clock of the waits and of rows held back; tests give
    // their virtual one.
    std::function<double()> steadyClock{};
    // The configuration file was named with --config: one that cannot be used
    // ends the subcommand with status 2 instead of the defaults.
    bool configNamed = false;
    // Runs once, just before the line is first opened: the files a run
    // writes (the --log file, the trace) are created there, so that a run
    // refused before it reaches the line leaves no file behind. It throws to
    // refuse the run (RunRefused, the line still closed).
    std::function<void()> beforeLineOpens{};
    // The clock that stamps the rows; tests fix it.
    std::function<std::chrono::system_clock::time_point()> wallClock = [] {
        return std::chrono::system_clock::now();
    };
};

// A run the world refuses before the line is opened (beforeLineOpens): the
// message on standard error and the status.
struct RunRefused : ProgramFailure {
    int status = SUBCOMMAND_USAGE;
};

bool isSubcommand(std::string_view name);

// Runs one subcommand; the port is closed when it returns.
int runSubcommand(SubcommandWorld& world, const std::string& name,
                  const std::vector<std::string>& arguments);

// "read, scan, ... and plot": the subcommands, which need no terminal.
std::string subcommandNamesText();

// The subcommands' part of the usage text.
std::string subcommandUsageText();

}  // namespace kvtool
