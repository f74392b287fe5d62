// Loading and saving the operator's settings in KVTOOL36.CFG (the file format
// and its reading rules are in config/config_text.h).
#pragma once

#include "core/derived_settings.h"
#include "core/session.h"
#include "core/session_state.h"

namespace kvtool {

inline constexpr const char* CONFIG_READ_FAILURE_MESSAGE =
    "Unable to read KVTOOL36.CFG file, press any key to continue";
inline constexpr const char* CONFIG_SAVE_FAILURE_MESSAGE =
    "Unable to save KVTOOL36.CFG file, press any key to continue";

// Reads session.configPath into the state. When it cannot be read, shows the
// read-failure message, waits for a key (into keyText) and sets the defaults.
// Runs applyDerivedSettings in both cases; always returns.
void loadConfiguration(Session& session);

// Writes the state to session.configPath, replacing the file atomically. On a
// failure the previous file stays as it was and the save-failure message waits
// for a key (into keyText). Always returns.
void saveConfiguration(Session& session);

// The defaults that a failed read leaves behind: port, channel, buffer size,
// filter, gain, averaging factor, sample rate, word length and scan interval.
void applyReadFailureDefaults(SessionState& state);

}  // namespace kvtool
