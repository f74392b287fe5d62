// Program entry: the command line, the real world (terminal, serial port or
// the built-in emulator on a pseudo-terminal) and the top loop.
#include <csignal>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/program.h"
#include "console/console.h"
#include "console/terminal.h"
#include "core/session.h"
#include "link/posix_serial.h"
#include "sim/pty_host.h"

namespace {

constexpr int FAILURE_EXIT_STATUS = 1;

int runInTerminal(const kvtool::CommandLineOptions& options) {
    kvtool::PortMap devices;
    devices.com1 = options.com1Device;
    devices.com2 = options.com2Device;

    // Declared before the port and the terminal so that it outlives both: the
    // program lets the port go before the emulator stops.
    std::unique_ptr<kvtool::PtyHost> emulator;
    if (options.simulate) {
        emulator = std::make_unique<kvtool::PtyHost>();
        emulator->start();
        devices.com1 = emulator->devicePath();
        devices.com2 = emulator->devicePath();
    }

    kvtool::PosixSerialPort port;
    kvtool::Terminal terminal;
    terminal.watchDescriptor(port.wakeDescriptor());
    kvtool::Console console(terminal);
    kvtool::Session session{kvtool::SessionState{}, console, port, devices};
    return kvtool::runProgram(session);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const kvtool::ParsedCommandLine parsed = kvtool::parseCommandLine(arguments);
    if (!parsed.ok()) {
        std::cerr << "kvtool36: " << parsed.error << "\n" << kvtool::usageText();
        return kvtool::USAGE_EXIT_STATUS;
    }
    if (parsed.options.help) {
        std::cout << kvtool::usageText();
        return 0;
    }
    if (parsed.options.version) {
        std::cout << kvtool::versionText();
        return 0;
    }

    // A vanished peer must show up as a write error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return runInTerminal(parsed.options);
    } catch (const std::exception& error) {
        // The terminal has been restored by now.
        std::cerr << "kvtool36: " << error.what() << "\n";
    } catch (...) {
        std::cerr << "kvtool36: unexpected failure\n";
    }
    return FAILURE_EXIT_STATUS;
}
