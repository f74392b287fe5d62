/*
 * Runs a PtyHost in a forked child tied to the parent by two pipes. One carries the device path
 * back as a line; the other carries no data and only tells the child, by being closed, to stop.
 */
#include "testing/emulator_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "sim/pty_host.h"

namespace kvtool::testing {

EmulatorProcess startEmulator() {
    int pathPipe[2];
    int stopPipe[2];
    if (::pipe(pathPipe) != 0 || ::pipe(stopPipe) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("fork");
        std::exit(1);
    }
    if (pid == 0) {
        ::close(pathPipe[0]);
        ::close(stopPipe[1]);
        int status = 0;
        try {
            PtyHost host;
            host.start();
            const std::string line = host.devicePath() + "\n";
            if (::write(pathPipe[1], line.data(), line.size()) < 0) std::_Exit(1);
            ::close(pathPipe[1]);
            char ignored;
            // Blocks until the write end is closed. The child closed its own copy above, as
            // holding it would keep end of file from coming.
            while (::read(stopPipe[0], &ignored, 1) > 0) {
            }
            host.stop();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "emulator: %s\n", error.what());
            status = 1;
        }
        // Skips exit handlers and stdio buffers inherited from the parent.
        std::_Exit(status);
    }
    ::close(pathPipe[1]);
    ::close(stopPipe[0]);
    EmulatorProcess emulator{pid, stopPipe[1], {}};
    char ch;
    while (::read(pathPipe[0], &ch, 1) == 1 && ch != '\n') emulator.device += ch;
    ::close(pathPipe[0]);
    // A child that fails before writing closes the pipe by exiting, which leaves the path empty.
    if (emulator.device.empty()) {
        std::fprintf(stderr, "the emulator did not start\n");
        std::exit(1);
    }
    return emulator;
}

void stopEmulator(EmulatorProcess& emulator) {
    ::close(emulator.stopWrite);
    ::waitpid(emulator.pid, nullptr, 0);
}

}  // namespace kvtool::testing
