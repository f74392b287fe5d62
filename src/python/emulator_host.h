// The built-in emulator for Python: the module on a pseudo-terminal in this
// process, as kvtool36 --simulate runs it, with its signal and faults set
// up front and its record (exchanges, events, registers) readable while it
// runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/pty_host.h"

namespace kvtool {

struct EmulatorSetup {
    std::optional<double> noiseVolts;  // none: the emulator's own noise
    double sineHz = 0.0;
    double sineVolts = 0.0;
    std::optional<int> silentAfterExchanges;
    std::optional<int> vanishAfterExchanges;
    bool neverWakes = false;
    std::uint64_t seed = 36;
    int digitalInputs = 0x5A;
    int firmwareVersion = 12;
};

// What the emulated module holds now.
struct EmulatorRecord {
    int exchanges = 0;
    int protocolViolations = 0;
    bool signedOn = false;
    bool asleep = false;
    int baud = 0;
    int channel = 0;
    int extCode = 0;
    int outputCode = 0;
    int gain = 0;
    bool unipolar = false;
    int wordBits = 0;
    double sampleRate = 0.0;
    double averaging = 0.0;
    int filterIndex = 0;
    bool standby = false;
};

class EmulatorHost {
  public:
    // Starts the emulator; a bad value is std::invalid_argument.
    explicit EmulatorHost(const EmulatorSetup& setup);

    const std::string& device() const { return host_.devicePath(); }
    EmulatorRecord record();
    // The events since the last call, one line each ("12.345 text").
    std::vector<std::string> takeEvents();
    std::optional<std::uint16_t> dacCount(int selectCode);
    // From now on the module ignores everything (silent after the exchanges
    // it has taken): a module that stops answering.
    void fallSilent();
    void setChannelVolts(int channel, double volts);

  private:
    PtyHost host_;
};

}  // namespace kvtool
