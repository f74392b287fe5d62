// Helpers for the subcommand bench tests: a subcommand run in a BenchWorld's
// virtual time with its standard output, standard error and status, and a
// configuration file written from a changed set of settings.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/subcommands.h"
#include "config/config_text.h"
#include "config/configuration.h"
#include "core/control_flow.h"
#include "core/derived_settings.h"
#include "datalog/data_log.h"
#include "screens_fixture.h"
#include "testing/bench_world.h"
#include "testing/virtual_console.h"

namespace kvtool::testing {

struct SubcommandResult {
    int status = -1;
    std::string out;
    std::string err;
};

// What a test puts in front of the world: another console device (e.g. one
// that delivers a signal) or another port (e.g. one that is unplugged).
struct SubcommandSetup {
    ConsoleDevice* device = nullptr;
    SerialPort* port = nullptr;
    DataLog* log = nullptr;    // the --log file
    bool configNamed = false;  // the configuration file was named with --config
    // Standard output taking rows in batches, as a file or pipe does; the
    // rows go to `out` as well when it is given (a stream that sees each write).
    bool batches = false;
    std::ostream* out = nullptr;
};

// A console device that delivers a terminating signal (the exit status the
// event loop gives it, 130 for SIGINT) once the virtual clock has passed
// `at`: in every wait from then on, as the real loop does, or in the first
// one only, for a world whose later waits go on.
class SignalAt : public ConsoleDevice {
  public:
    enum class Delivery { EveryWait, Once };

    SignalAt(VirtualConsoleDevice& inner, VirtualClock& clock, double at, int exitStatus = 130,
             Delivery delivery = Delivery::EveryWait)
        : inner_(inner), clock_(clock), at_(at), exitStatus_(exitStatus), delivery_(delivery) {}
    std::string takeKey() override { return inner_.takeKey(); }
    ClockReading readClock() override { return inner_.readClock(); }
    void idle(double maxSeconds) override {
        const bool spent = delivery_ == Delivery::Once && delivered_;
        if (!spent && clock_.now() >= at_) {
            delivered_ = true;
            throw EndProgram{exitStatus_};
        }
        inner_.idle(spent ? maxSeconds : std::min(maxSeconds, std::max(at_ - clock_.now(), 0.0)));
    }
    void present(const Screen& screen, bool now) override { inner_.present(screen, now); }
    void beep() override {}
    void tone(int, int) override {}

  private:
    VirtualConsoleDevice& inner_;
    VirtualClock& clock_;
    double at_;
    int exitStatus_;
    Delivery delivery_;
    bool delivered_ = false;
};

// Runs a subcommand in the world, its rows stamped with the virtual time.
inline SubcommandResult runSubcommandIn(BenchWorld& world, const std::string& name,
                                        const std::vector<std::string>& arguments,
                                        SubcommandSetup setup = {}) {
    std::ostringstream out;
    std::ostringstream err;
    SubcommandWorld subcommandWorld{setup.device != nullptr ? *setup.device : world.device(),
                                    setup.port != nullptr ? *setup.port : world.port,
                                    world.session.devices,
                                    world.session.configPath,
                                    setup.out != nullptr ? *setup.out : out,
                                    err};
    subcommandWorld.dataLog = setup.log;
    subcommandWorld.configNamed = setup.configNamed;
    subcommandWorld.outputTakesBatches = setup.batches;
    subcommandWorld.steadyClock = [&world] { return world.clock.now(); };
    subcommandWorld.wallClock = [&world] {
        return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::duration<double>(world.clock.now())));
    };
    SubcommandResult result;
    result.status = runSubcommand(subcommandWorld, name, arguments);
    if (setup.out == nullptr) result.out = out.str();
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

// The CSV rows after the header, each split into its fields (none of the
// rows here holds a quoted comma).
inline std::vector<std::vector<std::string>> csvRowsOf(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (;;) {
            const std::size_t comma = line.find(',', start);
            fields.push_back(line.substr(start, comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        rows.push_back(fields);
    }
    return rows;
}

// The CSV columns by name.
enum CsvColumn { TIME, SOURCE, SCAN, CHANNEL, CONTROL, COUNT, VOLTS, GAIN, MESSAGE = 12 };

// The rows of one source.
inline std::vector<std::vector<std::string>> rowsOfSource(
    const std::vector<std::vector<std::string>>& rows, const std::string& source) {
    std::vector<std::vector<std::string>> chosen;
    for (const auto& row : rows) {
        if (row.size() > SOURCE && row[SOURCE] == source) chosen.push_back(row);
    }
    return chosen;
}

inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace kvtool::testing
