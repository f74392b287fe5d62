// The context every operation works through: the one state record and the
// program's ports to the world.
#pragma once

#include <string>

#include "app/session_state.h"
#include "console/console.h"
#include "link/serial_port.h"

namespace kvtool {

// "COM1:" / "COM2:" -> device path (--com1 / --com2, /dev/ttyS0 and /dev/ttyS1
// by default).
struct PortMap {
    std::string com1 = "/dev/ttyS0";
    std::string com2 = "/dev/ttyS1";

    // The device for a port name; any name other than "COM2:" maps to COM1's.
    const std::string& deviceFor(const std::string& portName) const;
};

struct Session {
    SessionState state;
    Console& console;
    SerialPort& port;
    PortMap devices;
    std::string configPath = "KVTOOL36.CFG";  // in the current directory
};

}  // namespace kvtool
