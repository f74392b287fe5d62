// kv36sim: the KV36 module emulator on a pseudo-terminal, for other software.
// Prints the device path as the first line of standard output and runs until
// SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "sim/pty_host.h"
#include "sim/sim_options.h"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    kvtool::SimCommandLine command = kvtool::parseSimCommandLine(arguments);
    if (!command.error.empty()) {
        std::cerr << "kv36sim: " << command.error << "\n" << kvtool::simUsage();
        return 2;
    }
    if (command.help) {
        std::cout << kvtool::simUsage();
        return 0;
    }
    if (command.version) {
        std::cout << kvtool::simVersion();
        return 0;
    }
    if (command.verbose) {
        command.host.log = [](const std::string& line) {
            std::fprintf(stderr, "%s\n", line.c_str());
        };
    }

    // Block the ending signals before the host thread starts, so that only
    // sigwait below takes them.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    try {
        kvtool::PtyHost host(std::move(command.host));
        host.start();
        std::cout << host.devicePath() << std::endl;  // flushed at once
        int received = 0;
        sigwait(&ending, &received);
        host.stop();
        if (command.verbose) std::fprintf(stderr, "kv36sim: stopped by signal %d\n", received);
    } catch (const std::exception& error) {
        std::cerr << "kv36sim: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
