// Helpers for the subcommand bench tests: a subcommand run in a BenchWorld's
// virtual time with its standard output, standard error and status, and a
// configuration file written from a changed set of settings.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/subcommands.h"
#include "config/config_text.h"
#include "config/configuration.h"
#include "core/derived_settings.h"
#include "screens_fixture.h"
#include "testing/bench_world.h"
#include "testing/virtual_console.h"

namespace kvtool::testing {

struct SubcommandResult {
    int status = -1;
    std::string out;
    std::string err;
};

inline SubcommandResult runSubcommandIn(BenchWorld& world, const std::string& name,
                                        const std::vector<std::string>& arguments,
                                        ConsoleDevice* device = nullptr) {
    std::ostringstream out;
    std::ostringstream err;
    SubcommandWorld subcommandWorld{device != nullptr ? *device : world.device(),
                                    world.port,
                                    world.session.devices,
                                    world.session.configPath,
                                    out,
                                    err};
    SubcommandResult result;
    result.status = runSubcommand(subcommandWorld, name, arguments);
    result.out = out.str();
    result.err = err.str();
    return result;
}

// Writes the world's configuration file from the defaults changed by `change`.
inline void writeConfiguration(BenchWorld& world,
                               const std::function<void(SessionState&)>& change) {
    SessionState state;
    initialiseSessionState(state);
    applyReadFailureDefaults(state);
    change(state);
    applyDerivedSettings(state);
    std::ofstream(world.session.configPath, std::ios::binary) << formatConfiguration(state);
}

inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace kvtool::testing
