// A session of the screens: the line's part, the console they draw on, the
// module handle every exchange of theirs goes through, and the record only
// the screens keep (the key being acted on, the spinner, the live screen's
// row, spread and noise figures, the menus' labels).
#pragma once

#include <string>
#include <utility>

#include "core/session.h"
#include "module/module.h"

namespace kvtool {

class Console;

struct Session : LineSession {
    // Made on the screens' console, which is also the line's clock and waits:
    // its type, on a floor above, is known where a session is made.
    template <typename ScreenConsole>
    Session(SessionState state, ScreenConsole& console, SerialPort& port, PortMap devices = {},
            std::string configPath = "KVTOOL36.CFG", DataLog* dataLog = nullptr,
            ModuleEvents* events = nullptr)
        : LineSession(std::move(state), console, port, std::move(devices), std::move(configPath),
                      dataLog, events),
          console(console),
          module(static_cast<LineSession&>(*this)) {
        initialiseScreenState(screen);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The screens draw and read keys on the console.
    Console& console;
    // The screens' own record; the exchanges never see it.
    ScreenState screen;
    // Every exchange of the screens goes through the handle, which works on
    // this session's line and record: the screens show the module's record
    // as it stands and change it only through the handle's calls.
    Module module;
};

}  // namespace kvtool
