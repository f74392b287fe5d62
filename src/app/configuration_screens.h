// The screens' load and save of KVTOOL36.CFG: a file that cannot be read or
// written is shown with its message, and the program goes on after a key.
#pragma once

#include "console/screen_session.h"

namespace kvtool {

inline constexpr const char* CONFIG_READ_FAILURE_MESSAGE =
    "Unable to read KVTOOL36.CFG file, press any key to continue";
inline constexpr const char* CONFIG_SAVE_FAILURE_MESSAGE =
    "Unable to save KVTOOL36.CFG file, press any key to continue";

// loadConfigurationFile from session.configPath; when it cannot be read,
// shows the read-failure message and waits for a key (into keyText). Always
// returns.
void loadConfiguration(Session& session);

// Writes the state to session.configPath, replacing the file atomically. On a
// failure the previous file stays as it was and the save-failure message waits
// for a key (into keyText). Always returns.
void saveConfiguration(Session& session);

}  // namespace kvtool
