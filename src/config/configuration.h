// Loading and saving the operator's settings in KVTOOL36.CFG (the file format
// and its reading rules are in config/config_text.h). The screens' load and
// save, which show a failure, are app/configuration_screens.h.
#pragma once

#include <string>

#include "core/derived_settings.h"
#include "core/program_failure.h"
#include "core/session_state.h"

namespace kvtool {

// How reading the configuration file went.
enum class ConfigurationFile {
    Read,
    Missing,     // there is no file at the path
    Unreadable,  // it cannot be opened or read, or is not a regular file
    Invalid,     // its text breaks the reading rules (config/config_text.h)
};

struct ConfigurationLoad {
    ConfigurationFile file = ConfigurationFile::Read;
    // Why it was not read: the system's words, or the line and field at
    // fault ("line 2, field 4 (input_buffer_size): 40000 is not 1 to 32767").
    std::string reason;

    bool read() const { return file == ConfigurationFile::Read; }
};

// A configuration file named on the command line (--config) that cannot be
// used: the program ends with status 2 and the message, before it starts.
struct ConfigurationRefused : ProgramFailure {};

// The load sequence of the screens and the subcommands alike: reads the file
// at `path` into the state (whose start values are set), sets the read-failure
// defaults when it cannot be read, then runs applyDerivedSettings.
ConfigurationLoad loadConfigurationFile(const std::string& path, SessionState& state);

// The subcommands' note on stderr when the file was not read and the
// defaults are used: that there is none yet and how to store one, or why it
// could not be used.
std::string configurationDefaultsNote(const std::string& path, const ConfigurationLoad& load);

// The message of a file named with --config that cannot be used.
std::string configurationRefusal(const std::string& path, const ConfigurationLoad& load);

// Writes the state to `path`, replacing the file atomically; false when it
// could not be written, and the previous file stays as it was.
bool saveConfigurationFile(const std::string& path, const SessionState& state);

// The defaults that a failed read leaves behind: port, channel, buffer size,
// filter, gain, averaging factor, sample rate, word length and scan interval.
void applyReadFailureDefaults(SessionState& state);

}  // namespace kvtool
