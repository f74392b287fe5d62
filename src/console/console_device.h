// What the console needs from the world outside the program: the terminal (or a
// scripted stand-in), the clock and the speaker. The ncurses binding and the
// virtual-time test world both implement it.
#pragma once

#include <string>

#include "loop/line_clock.h"

namespace kvtool {

class EventLoop;
class Screen;

class ConsoleDevice {
  public:
    virtual ~ConsoleDevice() = default;

    // The next key pressed, or empty text when none is waiting; never blocks.
    // Keys with a character code are one character (Enter 13, Esc 27,
    // Backspace 8); others are character 0 followed by the PC scan code.
    virtual std::string takeKey() = 0;

    virtual ClockReading readClock() = 0;

    // The idle hook: every polling pass calls it. Returns after at most
    // maxSeconds, or earlier when a key, a serial byte or another event may
    // have arrived. WAIT_FOREVER waits for a key (or a signal). The terminal
    // throws EndProgram from here when a terminating signal was seen.
    virtual void idle(double maxSeconds) = 0;

    // The same for a loop that need not see every byte as it comes: for the
    // first holdOffSeconds only a key (or a signal) ends it early, after that
    // a serial byte does too. A device that cannot keep them apart idles as
    // idle() does.
    virtual void idleHoldingOffBytes(double maxSeconds, double /*holdOffSeconds*/) {
        idle(maxSeconds);
    }

    // Mirrors the screen grid; `now` asks for an immediate redraw (before the
    // program blocks for a key), otherwise the device may throttle.
    virtual void present(const Screen& screen, bool now) = 0;

    virtual void beep() = 0;
    virtual void tone(int frequency, int duration) = 0;

    // The process's one wait, where a front end adds its own descriptors and
    // signal events; none in a world of virtual time.
    virtual EventLoop* eventLoop() { return nullptr; }
};

}  // namespace kvtool
