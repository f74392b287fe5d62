// Test-only: the program's link in real time over the termios binding, with a
// console device that idles as the terminal does (one ppoll() on the port's
// wake-up descriptor until the rest is over or a byte arrives). For the binding's tests and the
// wait benchmark; include only from those.
#pragma once

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "console/console.h"
#include "console/console_device.h"
#include "console/screen_session.h"
#include "core/time_of_day.h"
#include "link/posix_serial.h"
#include "live/screen_events.h"

namespace kvtool::testing {

class RealTimeConsoleDevice : public ConsoleDevice {
  public:
    // The clock starts at `startOfDay` seconds since midnight and wraps at
    // midnight as a real one does.
    RealTimeConsoleDevice(int wakeDescriptor, double startOfDay)
        : wake_(wakeDescriptor), startOfDay_(startOfDay) {}

    std::string takeKey() override { return "Q"; }  // answers the error report's prompt
    ClockReading readClock() override {
        ClockReading reading;
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        reading.secondsSinceMidnight = std::fmod(startOfDay_ + elapsed, SECONDS_PER_DAY);
        return reading;
    }
    // One ppoll for the whole rest, as the terminal's idle hook does. A key
    // is always waiting, so a wait for one is over at once.
    void idle(double maxSeconds) override {
        if (std::isinf(maxSeconds)) return;
        pollfd readable{wake_, POLLIN, 0};
        const double limit = std::max(maxSeconds, 0.0);
        const double whole = std::floor(limit);
        const timespec timeout{static_cast<time_t>(whole),
                               static_cast<long>((limit - whole) * 1e9)};
        if (::ppoll(&readable, 1, &timeout, nullptr) == 1) ++wakeUps_;
    }
    void present(const Screen&, bool) override {}
    void beep() override {}
    void tone(int, int) override {}

    // Idle passes that the port's wake-up descriptor ended early: one for each
    // arrival while the program looks, every pass while it is left readable.
    long wakeUps() const { return wakeUps_; }

  private:
    int wake_;
    double startOfDay_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    long wakeUps_ = 0;
};

// A Session on "COM1:" mapped to `devicePath`, 9600 baud, a 512-byte buffer,
// averaging 1 at 10 Hz; the port is not opened yet.
struct RealTimeLinkWorld {
    static constexpr double TEN_IN_THE_MORNING = 10.0 * 3600.0;  // far from midnight

    explicit RealTimeLinkWorld(const std::string& devicePath,
                               double startOfDay = TEN_IN_THE_MORNING)
        : device(port.wakeDescriptor(), startOfDay),
          console(device),
          session{SessionState{}, console, port, {}} {
        screenEvents.attach(session);
        initialiseSessionState(session.state);
        session.state.portName = "COM1:";
        session.devices.com1 = devicePath;
        session.state.inputBufferSize = 512;
        session.state.averagingFactor = 1.0f;
        session.state.sampleRate = 10.0f;
    }

    SessionState& state() { return session.state; }
    ScreenState& screenState() { return session.screen; }

    PosixSerialPort port;
    RealTimeConsoleDevice device;
    Console console;
    ScreenEvents screenEvents;
    Session session;
};

}  // namespace kvtool::testing
