// What every subcommand shares: its arguments, the session it talks to the
// module through, the run's clock and deadline, its output streams, the
// configuration and the sign-on.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "cli/exit_status.h"
#include "cli/run_clock.h"
#include "core/program_failure.h"
#include "core/session.h"
#include "datalog/log_row.h"
#include "module/module.h"
#include "numbers/number_form.h"

namespace kvtool {

// A subcommand's arguments were not understood: status 2 with the usage text.
struct UsageError : ProgramFailure {};

// A setting or value the subcommand cannot use (outside the limits, a scan
// that does not fit): status 2 with the reason, without the usage text.
struct SettingRefused : ProgramFailure {};

struct SubcommandRun {
    LineSession& session;
    RunClock& clock;
    std::vector<std::string> arguments;
    std::ostream& out;
    std::ostream& err;
    bool outputHoldsRows = false;     // see SubcommandWorld
    InfluxTags influxTags{};          // see SubcommandWorld
    bool outputTakesBatches = false;  // see SubcommandWorld

    // The start values and the configuration file (the defaults, with a note
    // on stderr, when it cannot be read); never writes the file.
    void loadSettings();

    // The module handle on the run's line and clock, its events and the
    // data log in force now (a RowOutput made before it is its log).
    Module module();
    // loadSettings, then the handle's sign-on with them.
    SignOnResult signOn(Module& module);
};

using SubcommandFunction = int (*)(SubcommandRun& run);

// Options of the form "--name VALUE" or "--name=VALUE". Returns the value of
// arguments[index] when it is that option (taking the next argument as its
// value), nothing otherwise; a missing value is a UsageError.
std::optional<std::string> optionValue(const std::vector<std::string>& arguments,
                                       std::size_t& index, const std::string& name);

// A whole number in low..high, or a UsageError naming `what`.
int integerArgument(const std::string& text, int low, int high, const std::string& what);
// A finite decimal number, or a UsageError naming `what`.
double numberArgument(const std::string& text, const std::string& what);

// Without its leading and trailing blanks (the messages keep theirs for the
// screen's report).
std::string trimmedText(const std::string& text);

// Exactly `count` arguments, or a UsageError.
void expectArgumentCount(const SubcommandRun& run, std::size_t count, const std::string& usage);

// The subcommands.
int runInfoCommand(SubcommandRun& run);
int runDacCommand(SubcommandRun& run);
int runOutputCommand(SubcommandRun& run);
int runCalibrateCommand(SubcommandRun& run);
int runReadCommand(SubcommandRun& run);
int runScanCommand(SubcommandRun& run);
int runConfigCommand(SubcommandRun& run);
int runServeCommand(SubcommandRun& run);
int runNoiseCommand(SubcommandRun& run);

}  // namespace kvtool
