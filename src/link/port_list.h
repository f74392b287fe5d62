// The serial devices of this machine, for --list-ports: /dev/ttyS* with a
// UART behind them, /dev/ttyUSB*, /dev/ttyACM*, and every link under
// /dev/serial/by-id and /dev/serial/by-path with the device it points to.
// Only directories are read; nothing is opened and nothing is run.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kvtool {

// Where to look; tests point both at a scratch directory.
struct PortListPlaces {
    std::filesystem::path dev = "/dev";
    // The kernel's view of the terminals: <sysTty>/ttyS0/type is 0 when no
    // UART stands behind /dev/ttyS0.
    std::filesystem::path sysTty = "/sys/class/tty";
};

struct SerialDeviceEntry {
    std::string path;       // /dev/ttyUSB0, /dev/serial/by-id/usb-...-port0
    std::string target;     // for a link: the device it leads to; else empty
    bool dangling = false;  // a link that leads nowhere (target: its text)
};

// The devices first (ttyS, ttyUSB, ttyACM, each in number order), then the
// by-id links, then the by-path links (in name order).
std::vector<SerialDeviceEntry> listSerialPorts(const PortListPlaces& places = {});

// One line per entry: "/dev/ttyUSB0", "/dev/serial/by-id/x -> /dev/ttyUSB0";
// a line saying so when there is none.
std::string portListText(const std::vector<SerialDeviceEntry>& entries);

}  // namespace kvtool
