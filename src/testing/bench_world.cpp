#include "testing/bench_world.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <system_error>

#include "link/sign_on.h"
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
    state.portName = "COM1:";
    state.channel = 7;
    state.inputBufferSize = 512;
    state.filterIndex = 2;
    state.gain = 1;
    state.averagingFactor = 1.0f;
    state.sampleRate = 10.0f;
    state.wordLengthFlag = WORD_LENGTH_24_FLAG;
    state.polarityCode = POLARITY_BIPOLAR;
    state.scanInterval = 1.0;
    state.bytesPerConversion = 3;
    state.wordBits = 24;
    state.filterDelay = 0.036f;
    buildModeBytes(state);
}

}  // namespace

BenchWorld::BenchWorld(EmulatorOptions options)
    : device_(std::make_unique<VirtualConsoleDevice>(clock)),
      console(*device_),
      emulator(std::move(options)),
      port(clock, emulator),
      session{SessionState{}, console, port, PortMap{}, "KVTOOL36.CFG"} {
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
