// The console device a subcommand runs the module's exchanges with: the
// world's clock and idle hook (the headless terminal, or a test's virtual
// one), with the subcommand's deadline. There is no keyboard: no exchange of
// the protocol layer asks for a key.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "console/console_device.h"
#include "loop/line_clock.h"

namespace kvtool {

// The run's --duration has passed: thrown from the idle hook, wherever the
// run was waiting (a reading, the sign-on, the pause between reconnects).
struct DurationReached {};

// Output held back while the run is busy (rows written in batches): every
// wait that would outlast the moment it is due lets it out then, so that it
// never waits longer than its bound for a reader.
class HeldOutput {
  public:
    virtual ~HeldOutput() = default;
    // Seconds from now until what is held is due out; infinite while nothing
    // is held.
    virtual double secondsUntilDue() const = 0;
    // Writes what is held. Does not throw: a failure waits for the output's
    // next row.
    virtual void release() = 0;
};

// Seconds of the monotonic clock.
double steadySeconds();

// Also the line clock of the module handles a subcommand makes.
class RunClock final : public ConsoleDevice, public LineClock {
  public:
    using WallClock = std::function<std::chrono::system_clock::time_point()>;
    using SteadyClock = std::function<double()>;

    // `world` must outlive this device; `wallClock` measures the deadline,
    // `steadyClock` the waits and the age of held output.
    RunClock(ConsoleDevice& world, WallClock wallClock, SteadyClock steadyClock = steadySeconds)
        : world_(world), wallClock_(std::move(wallClock)), steadyClock_(std::move(steadyClock)) {}

    // The waits from now on let `output` out when it is due (null: none);
    // it must stay until it is taken away again.
    void holdOutput(HeldOutput* output) { heldOutput_ = output; }
    double steadyNow() const { return steadyClock_(); }

    // From now on, idling past `seconds` from now throws DurationReached.
    void setDeadline(double seconds);
    // While held, the deadline waits: a reading under way is finished.
    void holdDeadline(bool held) { held_ = held; }
    // Seconds since setDeadline, or since the device was made.
    double elapsed() const;

    std::string takeKey() override { return {}; }
    ClockReading readClock() override { return world_.readClock(); }
    void idle(double maxSeconds) override;
    void idleHoldingOffBytes(double maxSeconds, double holdOffSeconds) override;
    void present(const Screen&, bool) override {}
    void beep() override {}
    void tone(int, int) override {}
    EventLoop* eventLoop() override { return world_.eventLoop(); }

  private:
    // What is left of maxSeconds before the deadline; throws once it has passed.
    double boundedByDeadline(double maxSeconds) const;
    // Waits `seconds` with wait(seconds, alreadyWaited), in two parts when
    // held output falls due in between: it is let out at that moment.
    template <typename Wait>
    void waitLettingOutHeld(double seconds, Wait wait);

    ConsoleDevice& world_;
    WallClock wallClock_;
    SteadyClock steadyClock_;
    HeldOutput* heldOutput_ = nullptr;
    std::chrono::system_clock::time_point start_ = wallClock_();
    std::optional<double> deadline_;
    bool held_ = false;
};

}  // namespace kvtool
