// kv36sim's command line: the signal model, the faults and the host options.
#pragma once

#include <string>
#include <vector>

#include "sim/pty_host.h"

namespace kvtool {

struct SimCommandLine {
    PtyHostOptions host;
    bool verbose = false;
    bool help = false;
    bool version = false;
    std::string error;  // not empty: the command line was refused
};

SimCommandLine parseSimCommandLine(const std::vector<std::string>& arguments);

// The test signal's options, which kv36sim and kvtool36 --simulate share:
// "--sine HZ:VOLTS" and "--noise LEVEL", LEVEL a number of 24-bit counts or
// volts with their unit (5uV, 0.02mV, 1e-6V; µV too), the noise's standard
// deviation at gain 1, 10 Hz, the 4 Hz filter and no averaging (bipolar: a
// count is 10 V / 2^24). False when `option` is neither; `error` is set
// when the value is bad.
bool takeSignalOption(const std::string& option, const std::string& value, SignalModel& signal,
                      std::string& error);

// The signal options' lines of a usage text.
std::string signalOptionsUsage();

// The --help text.
std::string simUsage();

// The --version text: "kv36sim 0.1.0" and a line end.
std::string simVersion();

}  // namespace kvtool
