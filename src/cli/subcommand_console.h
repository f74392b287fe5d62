// The console device a subcommand runs the program's exchanges with: it stands
// in front of the world's device (the headless terminal, or a test's virtual
// one) for the clock and the idle hook, and is the only keyboard. It gives a
// key only when the subcommand asks it to; a screen that waits for a key
// nobody will give (a question, a "press any key") ends the subcommand with
// OperatorNeeded, carrying what the screen said, instead of waiting for ever.
#pragma once

#include <functional>
#include <string>

#include "console/console_device.h"

namespace kvtool {

struct OperatorNeeded {
    std::string screenText;  // the screen's non-blank rows, trimmed, joined by "; "
};

class SubcommandConsoleDevice final : public ConsoleDevice {
  public:
    // `world` must outlive this device.
    explicit SubcommandConsoleDevice(ConsoleDevice& world) : world_(world) {}

    // Asked on every read of the keyboard: a key to give now, or empty text
    // (e.g. the key that stops a scan once enough scans are in). Without a
    // source there are no keys.
    void setKeySource(std::function<std::string()> source) { source_ = std::move(source); }

    // A read is waiting for a key (the console showed the screen for it);
    // false for a poll of the keyboard.
    bool keyAwaited() const { return keyAwaited_; }

    std::string takeKey() override;
    ClockReading readClock() override { return world_.readClock(); }
    void idle(double maxSeconds) override;
    void present(const Screen& screen, bool now) override;
    void beep() override {}
    void tone(int, int) override {}
    EventLoop* eventLoop() override { return world_.eventLoop(); }

  private:
    ConsoleDevice& world_;
    std::function<std::string()> source_;
    const Screen* screen_ = nullptr;
    bool keyAwaited_ = false;
};

// The screen's non-blank rows, trimmed, joined by "; ".
std::string screenSummary(const Screen& screen);

}  // namespace kvtool
