// The console device of the subcommands: no screen and no keyboard. Its idle
// hook blocks in one ppoll on the serial port's wake descriptor, the wait's
// deadline and a self-pipe for SIGINT, SIGTERM and SIGHUP, so that a
// subcommand that waits for the module costs no CPU and Ctrl-C ends it
// through the one clean-up path.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "console/console_device.h"
#include "console/local_clock.h"

namespace kvtool {

class HeadlessTerminal final : public ConsoleDevice {
  public:
    // Installs the signal handlers; one at a time per process.
    HeadlessTerminal();
    ~HeadlessTerminal() override;
    HeadlessTerminal(const HeadlessTerminal&) = delete;
    HeadlessTerminal& operator=(const HeadlessTerminal&) = delete;

    // A descriptor whose readability ends a timed idle early.
    void watchDescriptor(int fd);

    // SIGHUP no longer ends the run: the next idle calls `onHangup` instead
    // (the data log reopens its file for log rotation).
    void handleHangup(std::function<void()> onHangup);

    std::string takeKey() override { return {}; }  // there is no keyboard
    ClockReading readClock() override { return clock_.read(); }
    // Throws EndProgram (128 + signal) once a terminating signal was seen.
    void idle(double maxSeconds) override;
    void present(const Screen&, bool) override {}
    void beep() override {}
    void tone(int, int) override {}

  private:
    std::vector<int> watched_;
    std::function<void()> onHangup_;
    LocalClock clock_;
};

}  // namespace kvtool
