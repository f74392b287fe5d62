// For benchmarks: the module emulator on a pseudo-terminal in a process of
// its own, so that its pacing and the measured program never share a core's
// time slices or a sampler's counts.
#pragma once

#include <sys/types.h>

#include <string>

namespace kvtool::testing {

struct EmulatorProcess {
    pid_t pid = -1;
    int stopWrite = -1;  // closing it stops the emulator
    std::string device;  // the pseudo-terminal the program opens
};

// Forks the emulator and waits for its device path; exits the process with a
// message when it cannot start.
EmulatorProcess startEmulator();

// Stops the emulator and waits for its process.
void stopEmulator(EmulatorProcess& emulator);

}  // namespace kvtool::testing
