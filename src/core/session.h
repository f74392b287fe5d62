// The context the line and the protocol layer work through: the module's
// record and the program's ports to the world. The screens' session, with
// their console and their own record, is console/screen_session.h.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "core/module_events.h"
#include "core/session_state.h"

namespace kvtool {

// The ports to the world are interfaces of the floors above; an exchange
// includes the one it uses.
class LineClock;
class SerialPort;
class DataLog;
class ModuleEvents;

// "COM1:" / "COM2:" -> device path (--com1 / --com2, /dev/ttyS0 and /dev/ttyS1
// by default).
struct PortMap {
    std::string com1 = "/dev/ttyS0";
    std::string com2 = "/dev/ttyS1";

    // The device for a port name; any name other than "COM2:" maps to COM1's.
    const std::string& deviceFor(const std::string& portName) const;
};

// The line's part of a session: the module's record, the clock and waits,
// the port, and what the exchanges report to. The link and the protocol
// layer work on this alone; a module handle works on one, its own or the
// screens'.
struct LineSession {
    LineSession(SessionState state, LineClock& clock, SerialPort& port, PortMap devices = {},
                std::string configPath = "KVTOOL36.CFG", DataLog* dataLog = nullptr,
                ModuleEvents* events = nullptr)
        : state(std::move(state)),
          clock(clock),
          port(port),
          devices(std::move(devices)),
          configPath(std::move(configPath)),
          dataLog(dataLog),
          events(events) {}

    SessionState state;
    // The exchanges with the module read the clock and wait on `clock` alone.
    LineClock& clock;
    SerialPort& port;
    PortMap devices;
    std::string configPath;  // KVTOOL36.CFG in the current directory unless named
    // The data log of --log; without one nothing is recorded.
    DataLog* dataLog = nullptr;
    // What the front end hears of the exchanges as they run (the screens draw
    // them); without one the exchanges run quietly.
    EventsSink events;
    // The wall clock that stamps the log's rows; tests fix it.
    std::function<std::chrono::system_clock::time_point()> wallClock = [] {
        return std::chrono::system_clock::now();
    };
    // configPath was named on the command line (--config): a file that
    // cannot be used is refused rather than replaced by the defaults.
    bool configNamed = false;
};

}  // namespace kvtool
