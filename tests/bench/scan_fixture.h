// Helpers for the bench tests of the scanning screens: a world whose readings
// carry no noise, the scanning configuration screen run on a module that is
// signed on as the live screen leaves it, and the screens' recurring texts.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "module/sign_on.h"
#include "scan/scan_configuration.h"
#include "screens_fixture.h"

namespace kvtool::testing {

inline const std::string CONFIGURATION_TITLE = "SCANNING  CONFIGURATION";
inline const std::string PROGRESS_FOOTER = "Press any key to end scan or Esc to quit immediately.";

// Readings exactly as the signal model gives them: scan channel c at code e
// carries 0.5 V x (c + 1) + 10 mV x e.
inline EmulatorOptions exactReadings() {
    EmulatorOptions options;
    options.signal.noiseCounts = 0.0;
    return options;
}

struct ScanSettingsCase {
    std::int16_t scanType = 1;
    std::array<std::int16_t, 6> channelCodes{16, 16, 16, 16, 16, 16};
    std::int16_t singleChannelCode = 0;
    double scanInterval = 2.0;
};

inline void useScanSettings(SessionState& state, const ScanSettingsCase& settings) {
    state.scanType = settings.scanType;
    state.channelCodes = settings.channelCodes;
    state.singleChannelCode = settings.singleChannelCode;
    state.scanInterval = settings.scanInterval;
}

// Signs the module on (frame D argument 1, as the live screen does) and runs
// the scanning configuration screen under the script.
inline void runScanningScreen(BenchWorld& world, const ScreenScript& script) {
    runScripted(world, script, [&] {
        signOn(world.session);
        scanConfigurationScreen(world.session);
    });
}

// The configuration screen drawn and waiting for its key.
inline ScreenTest configurationShown() {
    return shows(CONFIGURATION_TITLE, 1);
}

// The progress monitor with `text` on its scans-completed row (18).
inline ScreenTest scansCompletedShows(std::string text) {
    return shows("Scans completed            " + std::move(text), 18);
}

// The table showing scan `number` of `total`.
inline ScreenTest tableShows(int number, int total) {
    std::string numberField = std::to_string(number);
    numberField.insert(0, 6 - numberField.size(), ' ');
    return shows("SCAN " + numberField + "  of " + std::to_string(total) + " ", 25);
}

}  // namespace kvtool::testing
