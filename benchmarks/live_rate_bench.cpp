// Live readings per second with the emulator behind a pseudo-terminal at 9600
// baud, 1028 Hz and averaging 1, set against the line-rate limit
// 1 / (7 x 10 / 9600 + 1 / sample rate), and the CPU the program uses while it
// reads. The emulator runs in a child process, so the figures hold only the
// program's threads (its main thread and the port's reader). The console
// device is headless and idles as the terminal does (one poll() on the port's
// wake-up descriptor until the wait's end); drawing is not counted
// (live_cost_bench runs the real terminal).
// Prints figures; asserts nothing.
//
//     build/bench/live_rate_bench [seconds]     (10 by default)
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string>

#include "app/error_report.h"
#include "config/configuration.h"
#include "console/console.h"
#include "core/exchange_failure.h"
#include "core/session.h"
#include "link/posix_serial.h"
#include "live/live_screen.h"
#include "live/screen_events.h"
#include "testing/emulator_process.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
using kvtool::testing::EmulatorProcess;
using kvtool::testing::startEmulator;
using kvtool::testing::stopEmulator;

constexpr int WARM_UP_READINGS = 50;  // sign-on and calibration are done by then
constexpr double DEFAULT_SECONDS = 10.0;
constexpr int BITS_PER_BYTE = 10;
constexpr int BYTES_PER_READING = 7;  // the frame 129, 0, 129 and four reply bytes

double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// What the measurement saw.
struct Window {
    SteadyClock::time_point start;
    SteadyClock::time_point end;
    double cpuStart = 0.0;
    double cpuEnd = 0.0;
    int readingsStart = 0;
    int readingsEnd = 0;
    bool started = false;
    bool done = false;
};

// The program's port, counting the conversion requests it sends: after the
// warm-up it opens the window, and closes it once the time has passed.
class CountingPort final : public kvtool::ForwardingPort {
  public:
    CountingPort(kvtool::SerialPort& port, double seconds)
        : ForwardingPort(port), seconds_(seconds) {}

    bool sendByte(std::uint8_t byte) override {
        look(byte);
        return ForwardingPort::sendByte(byte);
    }
    std::size_t sendBytes(std::span<const std::uint8_t> bytes) override {
        for (std::uint8_t byte : bytes) look(byte);
        return ForwardingPort::sendBytes(bytes);
    }

    const Window& window() const { return window_; }

  private:
    void look(std::uint8_t byte) {
        last_[0] = last_[1];
        last_[1] = last_[2];
        last_[2] = byte;
        if (last_[0] == 129 && last_[1] == 0 && last_[2] == 129) conversionRequested();
    }
    void conversionRequested() {
        ++requests_;
        if (window_.done) return;
        const auto now = SteadyClock::now();
        if (!window_.started && requests_ == WARM_UP_READINGS) {
            window_ = {now, now, processCpuSeconds(), 0.0, requests_, 0, true, false};
        } else if (window_.started &&
                   std::chrono::duration<double>(now - window_.start).count() >= seconds_) {
            window_.end = now;
            window_.cpuEnd = processCpuSeconds();
            window_.readingsEnd = requests_;
            window_.done = true;
        }
    }

    double seconds_;
    std::uint8_t last_[3] = {0, 0, 0};
    int requests_ = 0;
    Window window_;
};

// Headless and in real time: Esc once the window has closed, the local time
// of day for the clock, and the terminal's way of idling.
class HeadlessDevice final : public kvtool::ConsoleDevice {
  public:
    HeadlessDevice(const CountingPort& port, int wakeDescriptor, double seconds)
        : port_(port),
          wake_(wakeDescriptor),
          giveUpAt_(SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                             std::chrono::duration<double>(seconds + 60.0))) {}

    std::string takeKey() override {
        if (port_.window().done && !escPressed_) {
            escPressed_ = true;
            return "\x1b";
        }
        // A run that never gets there has ended in the error report (or hangs):
        // Q answers the report's prompt.
        if (SteadyClock::now() > giveUpAt_) return "Q";
        return {};
    }
    kvtool::ClockReading readClock() override {
        const auto now = std::chrono::system_clock::now();
        const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
        std::tm local{};
        ::localtime_r(&seconds, &local);
        const double fraction =
            std::chrono::duration<double>(now - std::chrono::system_clock::from_time_t(seconds))
                .count();
        kvtool::ClockReading reading;
        reading.year = local.tm_year + 1900;
        reading.month = local.tm_mon + 1;
        reading.day = local.tm_mday;
        reading.secondsSinceMidnight =
            local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + fraction;
        return reading;
    }
    void idle(double maxSeconds) override {
        pollfd readable{wake_, POLLIN, 0};
        const double limit = std::isinf(maxSeconds) ? 0.05 : std::max(maxSeconds, 0.0);
        const double whole = std::floor(limit);
        const timespec timeout{static_cast<time_t>(whole),
                               static_cast<long>((limit - whole) * 1e9)};
        ::ppoll(&readable, 1, &timeout, nullptr);
    }
    void present(const kvtool::Screen&, bool) override {}
    void beep() override {}
    void tone(int, int) override {}

  private:
    const CountingPort& port_;
    int wake_;
    SteadyClock::time_point giveUpAt_;
    bool escPressed_ = false;
};

// The emulator in a child process; returns its device path and pid, and the
// descriptor whose closing tells it to stop.
}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : DEFAULT_SECONDS;
    if (!(seconds > 0.0)) {
        std::fprintf(stderr, "usage: live_rate_bench [seconds]\n");
        return 2;
    }
    EmulatorProcess emulator = startEmulator();

    int status = 0;
    try {
        kvtool::PosixSerialPort posix;
        CountingPort port(posix, seconds);
        HeadlessDevice device(port, posix.wakeDescriptor(), seconds);
        kvtool::Console console(device);
        kvtool::ScreenEvents screenEvents;
        kvtool::Session session{kvtool::SessionState{}, console, port, {}};
        session.events = &screenEvents;
        session.devices.com1 = emulator.device;
        kvtool::SessionState& state = session.state;
        kvtool::initialiseSessionState(state);
        kvtool::applyReadFailureDefaults(state);
        state.baudIndex = 0;         // 9600 baud
        state.sampleRate = 1027.0f;  // code 19: 1027.96 Hz
        state.averagingFactor = 1.0f;
        state.averagingExponent = 0;
        kvtool::applyDerivedSettings(state);
        session.screen.keyText = std::string(kvtool::KEY_ENTER);
        kvtool::liveReadingScreen(session);
        port.close();

        const Window& window = port.window();
        const double wall = std::chrono::duration<double>(window.end - window.start).count();
        const int readings = window.readingsEnd - window.readingsStart;
        const double rate = readings / wall;
        const double sampleRate = state.sampleRate;
        const double limit = 1.0 / (BYTES_PER_READING * BITS_PER_BYTE / 9600.0 + 1.0 / sampleRate);
        const double cpu = window.cpuEnd - window.cpuStart;
        std::printf("live readings over a pseudo-terminal: 9600 baud, %.2f Hz, averaging 1\n",
                    sampleRate);
        std::printf("  readings              %d in %.2f s\n", readings, wall);
        std::printf("  readings per second   %.1f\n", rate);
        std::printf("  line-rate limit       %.1f per second (1 / (7 x 10 / 9600 + 1 / %.2f))\n",
                    limit, sampleRate);
        std::printf("  ratio to the limit    %.3f (goal at least 0.97)\n", rate / limit);
        // The emulator echoes 129 as soon as the frame is in, while it
        // converts, so its own cycle is shorter than the serial sum above.
        const double byteSeconds = BITS_PER_BYTE / 9600.0;
        const double overlapped =
            1.0 / ((BYTES_PER_READING - 1) * byteSeconds + std::max(byteSeconds, 1.0 / sampleRate));
        std::printf(
            "  emulator's own limit  %.1f per second (echo during the conversion), "
            "ratio %.3f\n",
            overlapped, rate / overlapped);
        std::printf("  program CPU           %.2f %% of one core (%.3f s; goal under 5 %%)\n",
                    100.0 * cpu / wall, cpu);
    } catch (const kvtool::ExchangeFailure&) {
        std::fprintf(stderr, "the live screen ended in the error report\n");
        status = 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "live_rate_bench: %s\n", error.what());
        status = 1;
    }
    stopEmulator(emulator);
    return status;
}
