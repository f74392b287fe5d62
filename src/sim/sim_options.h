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

// The --help text.
std::string simUsage();

// The --version text: "kv36sim 0.1.0" and a line end.
std::string simVersion();

}  // namespace kvtool
