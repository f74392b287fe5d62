#include "app/configuration_screens.h"

#include "config/configuration.h"
#include "console/console.h"

namespace kvtool {

namespace {

void showFailureAndWaitForKey(Session& session, const char* message) {
    session.console.clearScreen();
    session.console.writeLine(message);
    session.screen.keyText = session.console.readKey();
}

}  // namespace

void loadConfiguration(Session& session) {
    if (!loadConfigurationFile(session.configPath, session.state).read()) {
        // The defaults are set by now.
        showFailureAndWaitForKey(session, CONFIG_READ_FAILURE_MESSAGE);
    }
}

void saveConfiguration(Session& session) {
    if (!saveConfigurationFile(session.configPath, session.state)) {
        showFailureAndWaitForKey(session, CONFIG_SAVE_FAILURE_MESSAGE);
    }
}

}  // namespace kvtool
