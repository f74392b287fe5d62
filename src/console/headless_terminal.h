// The console device of the subcommands: no screen and no keyboard. Its idle
// hook is the event loop's wait, on the serial line, the wait's deadline and
// the signals, so that a subcommand that waits for the module costs no CPU
// and Ctrl-C ends it through the one clean-up path.
#pragma once

#include <string>

#include "console/console_device.h"
#include "loop/event_loop.h"
#include "loop/local_clock.h"

namespace kvtool {

class HeadlessTerminal final : public ConsoleDevice {
  public:
    explicit HeadlessTerminal(EventLoop& loop) : loop_(loop) {}

    std::string takeKey() override { return {}; }  // there is no keyboard
    ClockReading readClock() override { return clock_.read(); }
    // Throws EndProgram (128 + signal) once a terminating signal was seen.
    void idle(double maxSeconds) override { loop_.wait(maxSeconds); }
    void present(const Screen&, bool) override {}
    void beep() override {}
    void tone(int, int) override {}
    EventLoop* eventLoop() override { return &loop_; }

  private:
    EventLoop& loop_;
    LocalClock clock_;
};

}  // namespace kvtool
