#include "app/program.h"

#include "app/configuration_screens.h"
#include "app/error_report.h"
#include "app/serial_menu.h"
#include "core/control_flow.h"

namespace kvtool {

namespace {

void closePortIfOpen(Session& session) {
    session.module.close();
}

}  // namespace

void startProgram(Session& session) {
    initialiseSessionState(session.state);
    initialiseScreenState(session.screen);
    loadConfiguration(session);
    serialCommunicationMenu(session);
}

int runProgram(Session& session) {
    for (;;) {
        try {
            runWithErrorReport(session, [&session] { startProgram(session); });
        } catch (const RestartProgram&) {
            // Every operation in progress has unwound; nothing is sent.
            closePortIfOpen(session);
            session.state = SessionState{};
            session.screen = ScreenState{};
        } catch (const EndProgram& end) {
            closePortIfOpen(session);
            return end.exitStatus;
        } catch (...) {
            closePortIfOpen(session);
            throw;
        }
    }
}

}  // namespace kvtool
