#include "testing/bench_world.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <system_error>

#include "config/configuration.h"
#include "testing/virtual_console.h"

namespace kvtool::testing {

namespace {

// Each world has a configuration path of its own that does not exist yet, so
// no test reads or replaces the KVTOOL36.CFG of the directory it runs in.
std::string freshConfigPath() {
    static std::atomic<int> counter{0};
    const auto name =
        "kvtool36-bench-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".CFG";
    return (std::filesystem::temp_directory_path() / name).string();
}

// What a start without a configuration file leaves: the start values, the
// read-failure defaults and the derived settings.
void applyBenchSettings(SessionState& state) {
    initialiseSessionState(state);
    applyReadFailureDefaults(state);
    applyDerivedSettings(state);
}

}  // namespace

BenchWorld::BenchWorld(EmulatorOptions options)
    : device_(std::make_unique<VirtualConsoleDevice>(clock)),
      console(*device_),
      emulator(std::move(options)),
      port(clock, emulator),
      session{SessionState{}, console, port, PortMap{}, "KVTOOL36.CFG"} {
    screenEvents.attach(session);
    applyBenchSettings(session.state);
    session.configPath = freshConfigPath();
}

BenchWorld::~BenchWorld() {
    std::error_code ignored;
    std::filesystem::remove(session.configPath, ignored);
}

std::string BenchWorld::row(int row) const {
    return console.screen().rowText(row);
}

std::vector<std::string> BenchWorld::rows() const {
    std::vector<std::string> all;
    for (int r = 1; r <= SCREEN_ROWS; ++r) all.push_back(row(r));
    return all;
}

}  // namespace kvtool::testing
