// The fixture every whole-program test uses: a virtual clock, the scripted
// console device, the console, the KV36 emulator behind a simulated port and a
// Session with the start values and the settings a start without a
// configuration file gives (COM1:, 9600 baud, 512-byte buffer, channel 7,
// filter 2, gain 1, averaging 1, 10.00064 Hz, 24-bit words, bipolar).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/screen_session.h"
#include "live/screen_events.h"
#include "sim/kv36_emulator.h"
#include "testing/simulated_port.h"
#include "testing/virtual_clock.h"

namespace kvtool::testing {

class VirtualConsoleDevice;

class BenchWorld {
  public:
    explicit BenchWorld(EmulatorOptions options = {});
    ~BenchWorld();
    BenchWorld(const BenchWorld&) = delete;
    BenchWorld& operator=(const BenchWorld&) = delete;

    VirtualClock clock;

  private:
    std::unique_ptr<VirtualConsoleDevice> device_;

  public:
    Console console;
    Kv36Emulator emulator;
    SimulatedPort port;
    ScreenEvents screenEvents;
    Session session;

    VirtualConsoleDevice& device() { return *device_; }
    SessionState& state() { return session.state; }
    ScreenState& screenState() { return session.screen; }

    // The wire, for comparing with expected sequences.
    std::size_t mark() const { return port.wireMark(); }
    std::vector<std::uint8_t> hostBytes(std::size_t since = 0) const {
        return port.hostBytes(since);
    }
    std::vector<int> hostSpeeds(std::size_t since = 0) const { return port.hostSpeeds(since); }
    std::vector<std::uint8_t> moduleBytes(std::size_t since = 0) const {
        return port.moduleBytes(since);
    }

    // The screen: one row (1..25, 80 characters) or all 25.
    std::string row(int row) const;
    std::vector<std::string> rows() const;
};

}  // namespace kvtool::testing
