#include "python/emulator_host.h"

#include <cstdio>
#include <stdexcept>

#include "sim/sim_options.h"

namespace kvtool {

namespace {

PtyHostOptions hostOptions(const EmulatorSetup& setup) {
    PtyHostOptions options;
    EmulatorOptions& emulator = options.emulator;
    std::string why;
    if (setup.noiseVolts) {
        char text[64];
        std::snprintf(text, sizeof text, "%.17gV", *setup.noiseVolts);
        takeSignalOption("--noise", text, emulator.signal, why);
    }
    if (why.empty() && (setup.sineHz != 0.0 || setup.sineVolts != 0.0)) {
        char text[96];
        std::snprintf(text, sizeof text, "%.17g:%.17g", setup.sineHz, setup.sineVolts);
        takeSignalOption("--sine", text, emulator.signal, why);
    }
    if (!why.empty()) throw std::invalid_argument(why.substr(why.find(':') + 2));
    if (setup.digitalInputs < 0 || setup.digitalInputs > 255 || setup.firmwareVersion < 0 ||
        setup.firmwareVersion > 255) {
        throw std::invalid_argument("inputs and firmware must be from 0 to 255");
    }
    emulator.signal.digitalInputs = static_cast<std::uint8_t>(setup.digitalInputs);
    emulator.signal.firmwareVersion = static_cast<std::uint8_t>(setup.firmwareVersion);
    emulator.noiseSeed = setup.seed;
    emulator.faults.silentAfterExchanges = setup.silentAfterExchanges;
    emulator.faults.vanishAfterExchanges = setup.vanishAfterExchanges;
    if (setup.neverWakes) emulator.faults.neverAnswerReset();
    return options;
}

}  // namespace

EmulatorHost::EmulatorHost(const EmulatorSetup& setup) : host_(hostOptions(setup)) {
    host_.withEmulator([](Kv36Emulator& emulator) { emulator.enableLog(true); });
    host_.start();
}

EmulatorRecord EmulatorHost::record() {
    EmulatorRecord record;
    host_.withEmulator([&](Kv36Emulator& emulator) {
        const ConverterSetup& setup = emulator.setup();
        record = {emulator.exchanges(),
                  emulator.protocolViolations(),
                  emulator.signedOn(),
                  emulator.asleep(),
                  emulator.baud(),
                  emulator.channel(),
                  emulator.extCode(),
                  emulator.outputCode(),
                  setup.gain,
                  setup.unipolar,
                  setup.wordLength24 ? 24 : 16,
                  setup.sampleRate(),
                  setup.averagingFactor(),
                  setup.filterIndex,
                  setup.standby};
    });
    return record;
}

std::vector<std::string> EmulatorHost::takeEvents() {
    std::vector<std::string> lines;
    host_.withEmulator([&](Kv36Emulator& emulator) {
        for (const EmulatorEvent& event : emulator.takeLog()) {
            char time[32];
            std::snprintf(time, sizeof time, "%.6f ", event.time);
            lines.push_back(time + event.text);
        }
    });
    return lines;
}

std::optional<std::uint16_t> EmulatorHost::dacCount(int selectCode) {
    std::optional<std::uint16_t> count;
    host_.withEmulator([&](Kv36Emulator& emulator) { count = emulator.dacCount(selectCode); });
    return count;
}

void EmulatorHost::fallSilent() {
    host_.withEmulator([](Kv36Emulator& emulator) {
        emulator.faults().silentAfterExchanges = emulator.exchanges();
    });
}

void EmulatorHost::setChannelVolts(int channel, double volts) {
    if (channel < 0 || channel >= SIM_CHANNELS) throw std::invalid_argument("no such channel");
    host_.withEmulator(
        [&](Kv36Emulator& emulator) { emulator.signal().setChannelVolts(channel, volts); });
}

}  // namespace kvtool
