#include "app/exit_dialogue.h"

#include <string_view>

#include "app/configuration_screens.h"
#include "console/console.h"
#include "console/text_functions.h"
#include "core/control_flow.h"
#include "link/serial_port.h"

namespace kvtool {

namespace {

// Clears the screen, asks at row 12, column 20 and reads one key, upper-cased.
const std::string& ask(Session& session, std::string_view question) {
    Console& console = session.console;
    console.clearScreen();
    console.moveTo(12, 20);
    console.writeLine(question);
    session.screen.keyText = upperCase(console.readKey());
    return session.screen.keyText;
}

}  // namespace

void exitDialogue(Session& session) {
    for (;;) {
        const std::string& answer = ask(session, "SAVE CONFIGURATION DATA ? (Y/N) ");
        if (answer == "Y") {
            // A failed save shows its own message; the exit question follows.
            saveConfiguration(session);
            break;
        }
        if (answer == "N") break;
    }
    for (;;) {
        const std::string& answer = ask(session, "EXIT PROGRAM ? (Y/N) ");
        if (answer == "N") return;
        if (answer == "Y") {
            // The screen is left as it stands.
            session.module.close();
            throw EndProgram{0};
        }
    }
}

}  // namespace kvtool
