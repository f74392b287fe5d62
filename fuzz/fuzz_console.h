// A console device for the fuzz targets: keys from the input, a clock that
// stands still, no sound. When the keys run out it types "0" and Enter, so
// that an entry that asks again always ends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "console/console_device.h"

namespace kvtool::fuzz {

class FuzzConsoleDevice : public ConsoleDevice {
  public:
    explicit FuzzConsoleDevice(std::string_view keys) : keys_(keys) {}

    std::string takeKey() override {
        if (next_ < keys_.size()) return std::string(1, keys_[next_++]);
        return (fallback_++ % 2 == 0) ? "0" : "\r";
    }
    ClockReading readClock() override { return {}; }
    void idle(double) override {}
    void present(const Screen&, bool) override {}
    void beep() override {}
    void tone(int, int) override {}

  private:
    std::string_view keys_;
    std::size_t next_ = 0;
    std::size_t fallback_ = 0;
};

// Stops the fuzzer with a crash report when a property of the program fails.
inline void require(bool holds) {
    if (!holds) __builtin_trap();
}

}  // namespace kvtool::fuzz
