#include "config/configuration.h"

#include <optional>
#include <string>

#include "config/config_file.h"
#include "config/config_text.h"
#include "console/console.h"

namespace kvtool {

namespace {

void showFailureAndWaitForKey(Session& session, const char* message) {
    session.console.clearScreen();
    session.console.writeLine(message);
    session.state.keyText = session.console.readKey();
}

}  // namespace

void loadConfiguration(Session& session) {
    const std::optional<std::string> content = readConfigurationFile(session.configPath);
    if (!content || !readConfiguration(*content, session.state)) {
        showFailureAndWaitForKey(session, CONFIG_READ_FAILURE_MESSAGE);
        applyReadFailureDefaults(session.state);
    }
    applyDerivedSettings(session.state);
}

void saveConfiguration(Session& session) {
    if (!replaceFileAtomically(session.configPath, formatConfiguration(session.state))) {
        showFailureAndWaitForKey(session, CONFIG_SAVE_FAILURE_MESSAGE);
    }
}

}  // namespace kvtool
