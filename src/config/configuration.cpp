#include "config/configuration.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "config/config_file.h"
#include "config/config_text.h"
#include "files/atomic_replace.h"

namespace kvtool {

ConfigurationLoad loadConfigurationFile(const std::string& path, SessionState& state) {
    ConfigurationLoad load;
    int error = 0;
    ConfigReadFailure failure;
    if (const std::optional<std::string> content = readConfigurationFile(path, &error); !content) {
        load.file = error == ENOENT ? ConfigurationFile::Missing : ConfigurationFile::Unreadable;
        load.reason = error == NOT_A_REGULAR_FILE ? "it is not a regular file"
                      : error == ENOENT           ? "there is no such file"
                                                  : std::strerror(error);
    } else if (!readConfiguration(*content, state, &failure)) {
        load.file = ConfigurationFile::Invalid;
        load.reason = describeReadFailure(failure);
    }
    // The defaults go over whatever was stored before the failure. Fields they don't set keep the
    // file's values: a file cut off after line two still leaves its baudIndex in place.
    if (!load.read()) applyReadFailureDefaults(state);
    // Must stay last: the filter delay and mode bytes are computed from fields that the file or
    // the defaults have just set.
    applyDerivedSettings(state);
    return load;
}

std::string configurationDefaultsNote(const std::string& path, const ConfigurationLoad& load) {
    switch (load.file) {
        case ConfigurationFile::Read:
            return {};
        case ConfigurationFile::Missing:
            return "kvtool36: there is no " + path +
                   " yet: the program's defaults are used (the screens store one when you "
                   "save on leaving, kvtool36 config set NAME VALUE stores one setting)";
        case ConfigurationFile::Unreadable:
            return "kvtool36: unable to read " + path + ": " + load.reason +
                   ": the program's defaults are used";
        case ConfigurationFile::Invalid:
            return "kvtool36: " + path + " can't be used, " + load.reason +
                   ": the program's defaults are used";
    }
    // Each enumerator returns above, so only a value outside the enumeration gets here.
    return {};
}

std::string configurationRefusal(const std::string& path, const ConfigurationLoad& load) {
    switch (load.file) {
        case ConfigurationFile::Read:
            return {};
        case ConfigurationFile::Missing:
        // A missing file is refused like an unreadable one here, while configurationDefaultsNote
        // treats it as a normal first start.
        case ConfigurationFile::Unreadable:
            return "can't read the configuration file " + path + ": " + load.reason;
        case ConfigurationFile::Invalid:
            return "the configuration file " + path + " can't be used: " + load.reason;
    }
    return {};
}

bool saveConfigurationFile(const std::string& path, const SessionState& state) {
    return replaceFileAtomically(path, formatConfiguration(state));
}

}  // namespace kvtool
